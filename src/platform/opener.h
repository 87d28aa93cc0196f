// Hands a file or folder to the desktop: opened with the default application for its type (GIO), or
// revealed in the file manager through the freedesktop FileManager1 D-Bus interface, falling back to
// opening the folder that holds it. The desktop shell's Shell::open_path calls this.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/shell.h"

namespace platform {

// Whether the desktop would run what it is handed rather than show it: judged by the content type that GIO
// gives the name and the first bytes of the file (programs, scripts, launchers, installers, images of
// disks with programs). Plain documents, pictures and folders are shown.
bool runs_when_opened(const std::string& name, std::string_view head);

util::Expected<void> open_on_desktop(const std::string& path, OpenHow how);

}  // namespace platform
