#include "platform/gtk_shell.h"

#include <gtk/gtk.h>

#include "platform/gtk_dialogs.h"
#include "platform/opener.h"

namespace platform {
namespace {

using Job = std::move_only_function<void()>;

gboolean run_job(gpointer data) {
  (*static_cast<Job*>(data))();
  return G_SOURCE_REMOVE;
}

void release_job(gpointer data) { std::unique_ptr<Job> owned(static_cast<Job*>(data)); }

std::string take_message(GError* error) {
  std::string text = error ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

}  // namespace

bool GtkShell::init_display(const std::string& program_name) {
  g_set_prgname(program_name.c_str());
  return gtk_init_check(nullptr, nullptr);
}

GtkShell::GtkShell(Runtime& runtime) : Shell(runtime) {}

GtkShell::~GtkShell() = default;

std::expected<void, std::string> GtkShell::create_main_window(const WindowSettings& settings, EngineSettings engine,
                                                              EngineHooks hooks) {
  if (window_) return std::unexpected("the main window exists already");
  engine_ = make_webkitgtk_engine(std::move(engine), std::move(hooks));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!window) return std::unexpected("cannot create a window");
  gtk_widget_set_name(window, settings.label.c_str());
  gtk_window_set_title(GTK_WINDOW(window), settings.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), settings.width, settings.height);
  auto* view = static_cast<GtkWidget*>(engine_->widget());
  gtk_widget_set_size_request(view, settings.min_width, settings.min_height);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { gtk_main_quit(); }), nullptr);
  gtk_widget_show_all(window);
  window_ = window;
  has_window_ = true;
  engine_->navigate(settings.first_url);
  return {};
}

void GtkShell::run() { gtk_main(); }

std::expected<void, std::string> GtkShell::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  if (!has_window_) return std::unexpected("no main window");
  run_on_main([this, name = std::string(event), payload] {
    if (engine_) engine_->emit(name, payload);
  });
  return {};
}

void GtkShell::show_message_dialog(MessageDialog dialog, std::move_only_function<void(bool)> done) {
  run_on_main([dialog = std::move(dialog), done = std::move(done)]() mutable {
    gtk_dialogs::show_message_dialog(std::move(dialog), std::move(done));
  });
}

void GtkShell::pick_folder(std::move_only_function<void(std::optional<std::string>)> done) {
  run_on_main([done = std::move(done)]() mutable { gtk_dialogs::pick_folder(std::move(done)); });
}

std::expected<void, OpenFailure> GtkShell::open_path(const std::string& path, OpenHow how) {
  return open_on_desktop(path, how);
}

std::expected<void, OpenFailure> GtkShell::open_url(const std::string& url) {
  // The system's opener chooses the browser or mail program; the address is one argument, never shell text.
  const char* argv[] = {"xdg-open", url.c_str(), nullptr};
  GError* error = nullptr;
  bool started = g_spawn_async(nullptr, const_cast<char**>(argv), nullptr,
                               GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDIN_FROM_DEV_NULL), nullptr, nullptr,
                               nullptr, &error);
  if (!started) return std::unexpected(OpenFailure{OpenFailure::Kind::cannot_start, take_message(error)});
  return {};
}

void GtkShell::run_on_main(std::move_only_function<void()> job) {
  auto owned = std::make_unique<Job>(std::move(job));
  g_idle_add_full(G_PRIORITY_DEFAULT, &run_job, owned.release(), &release_job);
}

}  // namespace platform
