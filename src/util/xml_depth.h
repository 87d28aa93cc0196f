// How deeply the XML of a user's file may nest, for every reader of it. Each element still open costs the
// parser memory, and a document of a few kilobytes can open millions of them; real office parts nest a
// few dozen levels. Deeper XML is refused as unreadable rather than followed.
#pragma once

#include <cstddef>
#include <string>

namespace util {

inline constexpr std::size_t kLargestXmlDepth = 4096;

// "its elements nest deeper than 4096 levels"
inline std::string xml_too_deep_text() {
  return "its elements nest deeper than " + std::to_string(kLargestXmlDepth) + " levels";
}

}  // namespace util
