#include "platform/gtk_dialogs.h"

#include <gtk/gtk.h>

#include <memory>

namespace platform::gtk_dialogs {
namespace {

enum Response { kConfirm = 1, kCancel = 2 };

template <class F>
struct Pending {
  F done;
};

template <class F>
void release_pending(gpointer data, GClosure*) {
  std::unique_ptr<Pending<F>> owned(static_cast<Pending<F>*>(data));
}

}  // namespace

void show_message_dialog(void* parent, MessageDialog dialog, std::move_only_function<void(bool)> done) {
  using Done = std::move_only_function<void(bool)>;
  GtkMessageType type = dialog.kind == MessageKind::error  ? GTK_MESSAGE_ERROR
                        : dialog.kind == MessageKind::info ? GTK_MESSAGE_INFO
                                                           : GTK_MESSAGE_QUESTION;
  // The question is in the body as well as in the title: without a window manager, or on a small
  // screen, the title bar is not seen, and the body alone must say what is asked.
  GtkWidget* widget = gtk_message_dialog_new(static_cast<GtkWindow*>(parent),
                                             GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
                                             GTK_BUTTONS_NONE, "%s", dialog.title.c_str());
  if (parent) gtk_window_set_position(GTK_WINDOW(widget), GTK_WIN_POS_CENTER_ON_PARENT);
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(widget), "%s", dialog.message.c_str());
  gtk_window_set_title(GTK_WINDOW(widget), dialog.title.c_str());
  if (!dialog.cancel_label.empty()) gtk_dialog_add_button(GTK_DIALOG(widget), dialog.cancel_label.c_str(), kCancel);
  gtk_dialog_add_button(GTK_DIALOG(widget), dialog.confirm_label.c_str(), kConfirm);
  // A stray Enter must not allow anything: the cancelling button is the default where there is one.
  int safe = dialog.cancel_label.empty() ? kConfirm : kCancel;
  gtk_dialog_set_default_response(GTK_DIALOG(widget), safe);
  // What a dialog says can be copied, such as an address to open by hand; the focus stays on the safe
  // button, not on the text.
  GtkWidget* texts = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(widget));
  GList* labels = gtk_container_get_children(GTK_CONTAINER(texts));
  for (GList* label = labels; label; label = label->next) {
    if (GTK_IS_LABEL(label->data)) gtk_label_set_selectable(GTK_LABEL(label->data), TRUE);
  }
  g_list_free(labels);
  gtk_widget_grab_focus(gtk_dialog_get_widget_for_response(GTK_DIALOG(widget), safe));
  auto pending = std::make_unique<Pending<Done>>(Pending<Done>{std::move(done)});
  g_signal_connect_data(widget, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
                          auto* state = static_cast<Pending<Done>*>(data);
                          auto answer = std::move(state->done);
                          gtk_widget_destroy(GTK_WIDGET(self));
                          if (answer) answer(response == kConfirm);
                        }),
                        pending.release(), &release_pending<Done>, GConnectFlags(0));
  gtk_widget_show_all(widget);
  gtk_window_present(GTK_WINDOW(widget));
}

void pick_folder(std::move_only_function<void(std::optional<std::string>)> done) {
  using Done = std::move_only_function<void(std::optional<std::string>)>;
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(kFolderPickerTitle, nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  if (const char* home = g_get_home_dir()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), home);
  auto pending = std::make_unique<Pending<Done>>(Pending<Done>{std::move(done)});
  g_signal_connect_data(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* self, gint response, gpointer data) {
                          auto* state = static_cast<Pending<Done>*>(data);
                          auto answer = std::move(state->done);
                          std::optional<std::string> path;
                          if (response == GTK_RESPONSE_ACCEPT) {
                            if (char* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(self))) {
                              path = chosen;
                              g_free(chosen);
                            }
                          }
                          g_object_unref(self);
                          if (answer) answer(std::move(path));
                        }),
                        pending.release(), &release_pending<Done>, GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace platform::gtk_dialogs
