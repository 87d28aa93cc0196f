// Random identifiers for questions, edits and sessions.
#pragma once

#include <string>

namespace util {

// A random (version 4) UUID in its 36-character lower-case hyphenated form.
std::string uuid_v4();

}  // namespace util
