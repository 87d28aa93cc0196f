// Libraries the first page never needs (DuckDB, text recognition, PDF text) are loaded when first used,
// so that the program starts with only what its window and its first commands use. This is the one way
// the program loads them: each is a file in the program's own folder, opened by that fixed place and
// never through a search path (no LD_LIBRARY_PATH, no working folder, no relative name), because whoever
// sets the environment must not choose the code we run.
//
// The folder is held open from its first use, so that an update that swaps the program's folder while the
// program runs never pairs this program with the next version's libraries; the desktop program holds it
// at start. Any thread may load; a library is loaded once per process and never unloaded.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace platform::modules {

// Holds the running program's folder open; later calls do nothing. Fails when the folder cannot be found.
util::Expected<void> hold_program_folder();

// The library `file_name` (a plain file name) from the program's folder, loaded on the first call. Fails
// (unavailable) with "{file_name} is missing from the program's folder ({folder}); install Dalmet again" when
// it is not there, and with the loader's reason when it cannot be loaded. A system library that the build found is
// named by its absolute path instead, and loaded from there.
util::Expected<void*> library(std::string_view file_name);

// The address of `symbol` in a library that `library` loaded; fails with a sentence naming both.
util::Expected<void*> symbol(void* library, std::string_view file_name, const char* symbol);

}  // namespace platform::modules
