// The native dialogs of the desktop program: the message dialog with a confirming and a cancelling
// button, and the folder picker. Both are shown without blocking the main loop and answer through `done`.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/shell.h"

namespace platform::gtk_dialogs {

// Without a title of its own the picker's window would be named after the program's identifier.
inline constexpr const char* kFolderPickerTitle = "Choose a folder to attach";

// Call on the main thread. `parent` is the GtkWindow* the dialog belongs to, or none; a dialog with a parent
// is modal to it and kept above it.
void show_message_dialog(void* parent, MessageDialog dialog, std::move_only_function<void(bool)> done);
// The picker opens in the user's home folder: an empty list of recent folders offers nothing to choose,
// and a typed path is read from the folder shown.
void pick_folder(std::move_only_function<void(std::optional<std::string>)> done);

}  // namespace platform::gtk_dialogs
