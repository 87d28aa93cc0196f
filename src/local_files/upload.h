// Sending one file of an attached folder to an address the hosted app gives: as it is, or into one of the
// app's data sources with its place in the folder, its size and its checksum. The body streams from the
// file, at most six uploads send at once in the whole process, and a temporary failure is tried again.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "local_files/access.h"
#include "local_files/folder_store.h"
#include "local_files/services.h"
#include "platform/fd.h"
#include "platform/shell.h"
#include "util/url.h"

namespace local_files::upload {

inline constexpr std::uint64_t kLargestUpload = 209'715'200;
inline constexpr int kAttempts = 4;
inline constexpr unsigned kInFlight = 6;
inline constexpr std::size_t kBodyChunk = 4096;
inline constexpr std::size_t kChecksumBuffer = 1'048'576;

// The waits and limits of sending; tests shorten them.
struct Timing {
  std::chrono::milliseconds backoff_unit{500};
  std::chrono::milliseconds backoff_cap{8000};
  std::chrono::milliseconds jitter{250};  // exclusive bound
  std::chrono::milliseconds attempt_limit{600'000};
};

struct CheckedFile {
  std::string path;  // as the caller gave it
  std::string name;  // final component as text
  folder_store::AttachedFolder folder;
  std::uint64_t size = 0;
  // The folder, open, with the file's place below it. The file is opened from here for the checksum and
  // for every attempt, so a link put in its place after the check cannot lead the read out of the folder.
  std::shared_ptr<const folder_store::Access> access;

  // The file as it is now, open for reading: "cannot read: ..." for anything but a regular file, and the
  // access-denied sentence when its place now leads out of the folder.
  util::Expected<platform::Fd> open() const;
};

struct UploadResult {
  std::string path;
  std::uint64_t bytes_sent = 0;
  std::uint16_t status = 0;
  std::optional<std::string> stored_as;

  nlohmann::ordered_json to_json() const;
};

// A parsed http or https address, read and written by the web's URL rules; the text it will be sent to is
// `text()`.
class Target {
 public:
  Target(Target&&) noexcept;
  Target& operator=(Target&&) noexcept;
  ~Target();
  std::string text() const;
  std::string scheme() const;
  std::string host() const;
  // Where the file goes, as the user is asked about it: scheme, host and port, the scheme's default port
  // written out ("https://example.com:443").
  std::string destination() const;
  // True for 127.0.0.0/8, ::1 and localhost: the only places plain http may carry a token.
  bool loopback() const;
  // Appends the relative path's pieces as encoded path segments, after dropping one trailing empty
  // segment.
  util::Expected<void> append_path(std::string_view relative);
  // Appends "name=value" in form encoding after any query the address has.
  util::Expected<void> append_query(std::string_view name, std::string_view value);

 private:
  explicit Target(util::Url url);
  friend util::Expected<Target> parse_target(std::string_view address);
  std::size_t path_end() const;
  util::Expected<void> replace_text(const std::string& text, const char* failure);
  util::Url url_;
};

util::Expected<Target> parse_target(std::string_view address);

std::string stored_path(std::string_view file, std::string_view folder);
// One path segment with every byte outside the safe set as %XX.
std::string encode_segment(std::string_view piece);
// The standard phrase of an HTTP status, or "<unknown status code>".
std::string_view reason_phrase(unsigned status);
std::chrono::milliseconds backoff(int attempt, const Timing& timing = {});

// Base64 of the CRC-32C of the whole file open as `fd`, read from its start, big-endian: always 8 characters.
util::Expected<std::string> crc32c_of(int fd);

// The access check, the file's checks and the question, which names the file and its destination.
platform::Task<util::Expected<CheckedFile>> checked_file(const local_files::Services& services, std::string scope,
                                                         std::string path, std::string destination);

// Sends the file with every retry, writing each attempt to `log`; answers the accepted status. `expected_crc`,
// when given, is checked against what was actually read before the body's last byte leaves.
platform::Task<util::Expected<std::uint16_t>> send(const Target& target, const CheckedFile& file, std::string mime,
                                                   std::optional<std::string> token,
                                                   std::optional<std::uint32_t> expected_crc, Timing timing,
                                                   util::Log log);

platform::Task<util::Expected<UploadResult>> cmd_upload_file(const local_files::Services& services, std::string scope,
                                                             std::string path, std::string url, std::string mime);
platform::Task<util::Expected<UploadResult>> cmd_upload_to_source(const local_files::Services& services,
                                                                  std::string scope, std::string path,
                                                                  std::string source_url, std::string token,
                                                                  std::string mime);

// The same commands with their waits given, for tests.
platform::Task<util::Expected<UploadResult>> upload_file(const local_files::Services& services, std::string scope,
                                                         std::string path, std::string url, std::string mime,
                                                         Timing timing);
platform::Task<util::Expected<UploadResult>> upload_to_source(const local_files::Services& services, std::string scope,
                                                              std::string path, std::string source_url,
                                                              std::string token, std::string mime, Timing timing);

}  // namespace local_files::upload
