// Read-only access to the ZIP packages that hold xlsx, xlsm, xlsb and ods workbooks, over bytes in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "package/zip_package.h"
#include "platform/fd.h"
#include "util/error.h"

struct zip;
struct zip_file;

namespace spreadsheet {

class ZipArchive {
 public:
  static std::expected<ZipArchive, std::string> open(std::string bytes);
  // Reads entries from the open file as they are needed instead of holding the whole file in memory.
  static util::Expected<ZipArchive> open_file(platform::Fd file);

  // A streamed entry inflates at most `cap` bytes: a small part of mostly white space, which makes no
  // cells and so meets no cell budget, would otherwise keep a reader (and whatever lock its caller holds)
  // busy for as long as gigabytes take to parse.
  class Entry {
   public:
    // Reads up to `size` bytes; 0 at the end of the entry.
    std::expected<std::size_t, std::string> read(char* out, std::size_t size);

   private:
    friend class ZipArchive;
    struct Close {
      void operator()(zip_file* file) const;
    };
    std::unique_ptr<zip_file, Close> file_;
    std::string name_;
    std::uint64_t left_ = 0;
  };

  // Entry names are matched exactly, then without regard to case (writers differ in case).
  bool contains(std::string_view name) const;
  std::expected<Entry, std::string> open_entry(std::string_view name,
                                               std::uint64_t cap = package::kMaxPartBytes) const;
  // The whole entry, refused when it inflates to more than `limit` bytes.
  std::expected<std::string, std::string> read_all(std::string_view name, std::size_t limit) const;

 private:
  struct Discard {
    void operator()(zip* archive) const;
  };
  long long locate(std::string_view name) const;
  std::unique_ptr<std::string> bytes_;  // declared before the archive, which reads from it
  std::unique_ptr<zip, Discard> archive_;
};

}  // namespace spreadsheet
