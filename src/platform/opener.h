// Hands a file or folder to the desktop: opened with the default application for its type (GIO), or
// revealed in the file manager through the freedesktop FileManager1 D-Bus interface, falling back to
// opening the folder that holds it. The desktop shell's Shell::open_path calls this.
#pragma once

#include <expected>
#include <string>

#include "platform/shell.h"

namespace platform {

std::expected<void, OpenFailure> open_on_desktop(const std::string& path, OpenHow how);

}  // namespace platform
