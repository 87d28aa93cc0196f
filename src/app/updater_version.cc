/*
 * Turns version text into a Version and back, and ranks two of them. Parsing peels the text from
 * the right: build metadata is cut off at the first "+", the pre-release at the first "-" of what
 * remains, and the three numbers are read last, so the first bad piece in that order decides the
 * error. The ordering relies on what parsing has checked, such as identifiers that are not empty
 * and hold only ASCII letters, digits and hyphens.
 */
#include "app/updater_version.h"

#include <algorithm>
#include <charconv>

namespace app::updater {
namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// The digits are checked before the conversion, so overflow is the one failure left for
// from_chars: 18446744073709551615 is read, 18446744073709551616 is refused. The second argument
// only names the part in the message.
util::Expected<std::uint64_t> number(std::string_view s, std::string_view what) {
  if (!is_digits(s))
    return util::fail(util::ErrorKind::invalid_argument,
                      "invalid " + std::string(what) + " version number `" + std::string(s) + "`");
  // A lone "0" passes, "01" does not.
  if (s.size() > 1 && s[0] == '0')
    return util::fail(util::ErrorKind::invalid_argument,
                      "invalid leading zero in " + std::string(what) + " version number");
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (error != std::errc() || end != s.data() + s.size()) {
    return util::fail(util::ErrorKind::invalid_argument,
                      "value of " + std::string(what) + " version number exceeds u64::MAX");
  }
  return value;
}

util::Expected<std::vector<std::string>> identifiers(std::string_view s, bool pre_release) {
  std::vector<std::string> out;
  std::string_view what = pre_release ? "pre-release" : "build metadata";
  while (true) {
    auto dot = s.find('.');
    // With no dot left, find gives npos and substr takes the whole rest as the last identifier.
    // Both "a..b" and "a." produce an empty part, which is_identifier refuses.
    std::string_view part = s.substr(0, dot);
    if (!is_identifier(part))
      return util::fail(util::ErrorKind::invalid_argument,
                        "invalid " + std::string(what) + " identifier `" + std::string(part) + "`");
    // Only an identifier made of digits alone is refused for its leading zero: "01" fails, "0" and
    // "01a" pass.
    if (pre_release && part.size() > 1 && part[0] == '0' && is_digits(part)) {
      return util::fail(util::ErrorKind::invalid_argument, "invalid leading zero in pre-release identifier");
    }
    out.emplace_back(part);
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

// Numeric identifiers rank below alphanumeric ones and compare as numbers; build metadata may carry
// leading zeros, which do not change the number.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  bool a_num = is_digits(a), b_num = is_digits(b);
  if (a_num && b_num) {
    // Without leading zeros the longer number is the larger, and equal lengths compare digit by
    // digit, so numbers too long for 64 bits are ranked without converting them. "007" becomes "7"
    // and ranks below "10"; for "000" find gives npos, and min clamps that to the size, leaving an
    // empty string.
    a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
    b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  if (a_num != b_num) return a_num ? std::strong_ordering::less : std::strong_ordering::greater;
  // Byte order puts uppercase before lowercase, so "RC" ranks below "alpha".
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (auto c = compare_identifier(a[i], b[i]); c != 0) return c;
  }
  // When one list is the start of the other, the shorter ranks lower: "alpha" comes before
  // "alpha.1".
  return a.size() <=> b.size();
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  // Parsed identifiers are never empty, so an empty result here means that no part has been
  // written yet.
  for (const auto& p : parts) out += (out.empty() ? "" : ".") + p;
  return out;
}

}  // namespace

util::Expected<Version> Version::parse(std::string_view text) {
  // Text made only of "v" gives npos, clamped to the size, and ends up in the empty case below.
  text.remove_prefix(std::min(text.find_first_not_of('v'), text.size()));
  if (text.empty()) return util::fail(util::ErrorKind::invalid_argument, "empty string, expected a semver version");
  Version v;
  std::string_view core = text;
  // The plus has to be sought before the dash, because metadata may contain hyphens: cut at the
  // dash first, "1.2.3+a-b" would leave "1.2.3+a" as the core.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    auto build = identifiers(core.substr(plus + 1), false);
    if (!build) return std::unexpected(build.error());
    v.build = std::move(*build);
    core = core.substr(0, plus);
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    auto pre = identifiers(core.substr(dash + 1), true);
    if (!pre) return std::unexpected(pre.error());
    v.pre_release = std::move(*pre);
    core = core.substr(0, dash);
  }
  std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  const char* names[] = {"major", "minor", "patch"};
  for (int i = 0; i < 3; ++i) {
    auto dot = core.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) {
      return util::fail(util::ErrorKind::invalid_argument,
                        "unexpected version shape `" + std::string(text) + "`, expected major.minor.patch");
    }
    auto value = number(core.substr(0, dot), names[i]);
    if (!value) return std::unexpected(value.error());
    *fields[i] = *value;
    core = dot == std::string_view::npos ? std::string_view() : core.substr(dot + 1);
  }
  return v;
}

std::string Version::text() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre_release.empty()) out += "-" + join(pre_release);
  if (!build.empty()) out += "+" + join(build);
  return out;
}

std::strong_ordering Version::operator<=>(const Version& other) const {
  if (auto c = major <=> other.major; c != 0) return c;
  if (auto c = minor <=> other.minor; c != 0) return c;
  if (auto c = patch <=> other.patch; c != 0) return c;
  // A pre-release ranks below its release.
  if (pre_release.empty() != other.pre_release.empty()) {
    return pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  // Here both sides have a pre-release or both lack one; two empty lists compare equal and leave
  // the decision to the metadata.
  if (auto c = compare_identifiers(pre_release, other.pre_release); c != 0) return c;
  // Metadata: none ranks below some.
  if (build.empty() != other.build.empty()) {
    return build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  return compare_identifiers(build, other.build);
}

}  // namespace app::updater
