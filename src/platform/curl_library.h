// libcurl is loaded when the program first sends or fetches something (platform/lazy_functions.h). Callers
// load it first with `load`, so a library that cannot be loaded answers that one request with a sentence
// instead of ending the process at its first call.
#pragma once

#include "util/error.h"

namespace platform::curl_library {

// Loads the library; any thread, any number of times.
util::Expected<void> load();

}  // namespace platform::curl_library
