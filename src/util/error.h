// How an operation fails: a kind that callers and the bridge decide on, and the sentence that travels
// unchanged to the page. Code that still answers a bare sentence keeps compiling: an Error is made from a
// sentence, reads as one, and joins text like one, so modules move to kinds one at a time.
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
  // A bare sentence, from code that does not name a kind yet, counts as an I/O failure.
  Error(std::string sentence) : sentence(std::move(sentence)) {}  // NOLINT: implicit on purpose
  Error(const char* sentence) : sentence(sentence) {}             // NOLINT: implicit on purpose

  // An operating-system error: the kind from its number, the sentence "<lead-in><description> (os error N)".
  static Error from_errno(int error_number, std::string_view lead_in = {});

  // Reads as its sentence wherever text is expected.
  operator const std::string&() const& { return sentence; }  // NOLINT: implicit on purpose
  operator std::string() && { return std::move(sentence); }  // NOLINT: implicit on purpose
  const char* c_str() const { return sentence.c_str(); }
  bool empty() const { return sentence.empty(); }
  bool starts_with(std::string_view prefix) const { return sentence.starts_with(prefix); }
  bool ends_with(std::string_view suffix) const { return sentence.ends_with(suffix); }
  std::size_t find(std::string_view text, std::size_t from = 0) const { return sentence.find(text, from); }

  // The same failure with a lead-in before its sentence: "refresh failed: " + the sentence.
  Error with_lead_in(std::string_view lead_in) const& { return Error(kind, std::string(lead_in) + sentence); }
};

// Two failures are equal when they say the same; a failure equals a text when its sentence does.
inline bool operator==(const Error& a, const Error& b) { return a.sentence == b.sentence; }
inline bool operator==(const Error& a, std::string_view b) { return std::string_view(a.sentence) == b; }
inline bool operator==(const Error& a, const char* b) { return std::string_view(a.sentence) == b; }
inline bool operator==(const Error& a, const std::string& b) { return std::string_view(a.sentence) == b; }

inline std::string operator+(const char* a, const Error& b) { return a + b.sentence; }
inline std::string operator+(const std::string& a, const Error& b) { return a + b.sentence; }
inline std::string operator+(std::string&& a, const Error& b) { return std::move(a) + b.sentence; }
inline std::string operator+(const Error& a, const char* b) { return a.sentence + b; }
inline std::string operator+(const Error& a, const std::string& b) { return a.sentence + b; }

inline std::ostream& operator<<(std::ostream& out, const Error& error) { return out << error.sentence; }

template <class T>
using Expected = std::expected<T, Error>;

// A failure of the given kind, for `return fail(ErrorKind::denied, "...")`.
inline std::unexpected<Error> fail(ErrorKind kind, std::string sentence) {
  return std::unexpected(Error(kind, std::move(sentence)));
}

}  // namespace util
