// How an operation fails: a kind that callers and the bridge decide on, and the sentence that travels
// unchanged to the page. Every failure is made with its kind, and text is read from `sentence` by name, so a
// failure never turns into a bare sentence (and so into an I/O failure) on the way.
#pragma once

#include <cerrno>
#include <expected>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace util {

enum class ErrorKind {
  not_found,         // the file, folder, question or table named does not exist
  denied,            // outside the attached folders, refused by the user, or by the system's permissions
  invalid_argument,  // the request itself is wrong (a blank scope, a malformed path or range)
  too_large,         // over a size, count or depth budget
  io,                // reading, writing or walking failed
  unavailable,       // a service is missing or out of resources (no store, too many open files)
  cancelled,         // the user or a time limit ended the work
};

std::string_view kind_name(ErrorKind kind);

// The kind that an operating-system error number stands for.
ErrorKind kind_of_errno(int error_number);

// "<description> (os error N)", the form of operating-system errors inside sentences.
std::string os_error_text(int error_number);

struct Error {
  ErrorKind kind = ErrorKind::io;
  std::string sentence;

  Error() = default;
  Error(ErrorKind kind, std::string sentence) : kind(kind), sentence(std::move(sentence)) {}

  // An operating-system error: the kind from its number, the sentence "<lead-in><description> (os error N)".
  static Error from_errno(int error_number, std::string_view lead_in = {});

  // The same failure with a lead-in before its sentence: "refresh failed: " + the sentence.
  Error with_lead_in(std::string_view lead_in) const& { return Error(kind, std::string(lead_in) + sentence); }

  // Two failures are the same when their kind and their sentence are.
  friend bool operator==(const Error&, const Error&) = default;
};

inline std::ostream& operator<<(std::ostream& out, const Error& error) { return out << error.sentence; }

template <class T>
using Expected = std::expected<T, Error>;

// A failure of the given kind, for `return fail(ErrorKind::denied, "...")`.
inline std::unexpected<Error> fail(ErrorKind kind, std::string sentence) {
  return std::unexpected(Error(kind, std::move(sentence)));
}

}  // namespace util

// What a failing `.value()` throws: its `what()` is the failure's sentence, so that whoever catches it (a test
// framework, a crash handler) says why the operation failed rather than only that it did.
template <>
class std::bad_expected_access<util::Error> : public std::bad_expected_access<void> {
 public:
  explicit bad_expected_access(util::Error error) : error_(std::move(error)) {}
  const char* what() const noexcept override { return error_.sentence.c_str(); }
  util::Error& error() & noexcept { return error_; }
  const util::Error& error() const& noexcept { return error_; }
  util::Error&& error() && noexcept { return std::move(error_); }
  const util::Error&& error() const&& noexcept { return std::move(error_); }

 private:
  util::Error error_;
};
