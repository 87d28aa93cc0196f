/*
 * Runs the desktop program's GTK side: the main window with its web engine and menu bar, the
 * dialogs, and the handing of addresses to the desktop. Window calls, events and dialogs are
 * queued by run_on_main and carried out by the main loop, so window, engine and dialog queue are
 * used there. The order is init_display, then set_menu_bar, then create_main_window, which builds
 * the bar from the stored menu, then run. Destroying the window ends the loop, and with it run.
 */
#include "platform/gtk_shell.h"

#include <gtk/gtk.h>
#include <sys/wait.h>
#include <webkit2/webkit2.h>

#include <vector>

#include "platform/gtk_cookies.h"
#include "platform/gtk_dialogs.h"
#include "platform/main_window.h"
#include "platform/opener.h"

namespace platform {
namespace {

using Job = std::move_only_function<void()>;

gboolean run_job(gpointer data) {
  (*static_cast<Job*>(data))();
  // The job runs once; removing the source makes GLib call release_job, which frees it.
  return G_SOURCE_REMOVE;
}

// Kept apart from run_job so that a job is freed even when its source is removed before it ran.
void release_job(gpointer data) { std::unique_ptr<Job> owned(static_cast<Job*>(data)); }

// Takes over the error and frees it, so the caller must not use it afterwards. A null error gives
// "unknown error".
std::string take_message(GError* error) {
  std::string text = error ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

// Returns a reference that the caller must drop, or null when the bytes are empty or cannot be
// decoded.
GdkPixbuf* pixbuf_of_png(std::string_view png) {
  if (png.empty()) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  bool read = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr);
  // The loader has to be closed before its last reference goes, even after a failed write, so the
  // close comes first in the condition and is not skipped.
  read = gdk_pixbuf_loader_close(loader, nullptr) && read;
  GdkPixbuf* pixbuf = read ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  // The picture belongs to the loader; without a reference of its own it would go with the loader
  // below.
  if (pixbuf) g_object_ref(pixbuf);
  g_object_unref(loader);
  return pixbuf;
}

// A menu title with its first letter as the access key (Alt+E opens Edit); an underscore of the title itself
// is doubled so that it stays text.
std::string with_access_key(const std::string& title) {
  // "Edit" becomes "_Edit", and "Log_file" becomes "_Log__file", shown as Log_file with L as the
  // key.
  std::string out = "_";
  for (char c : title) {
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

// The keys that also choose an item: a plus sign needs Shift on most keyboards, so Ctrl+= zooms in as well,
// and the keypad's plus and minus do what the main keys do.
std::vector<std::string> alternate_accelerators(const std::string& accelerator) {
  auto ends_with = [&accelerator](std::string_view key) {
    // The character before the key must close a modifier. In "<Control>plus" that is the '>' at
    // index 13 - 4 - 1 = 8, so the result is "<Control>equal" and "<Control>KP_Add"; a bare "plus"
    // has no alternates.
    return accelerator.size() > key.size() && accelerator.ends_with(key) &&
           accelerator[accelerator.size() - key.size() - 1] == '>';
  };
  std::string modifiers = accelerator.substr(0, accelerator.rfind('>') + 1);
  if (ends_with("plus")) return {modifiers + "equal", modifiers + "KP_Add"};
  if (ends_with("minus")) return {modifiers + "KP_Subtract"};
  return {};
}

// What an opener's exit status says, in words for the user.
std::string opener_failure(int status) {
  // An empty text means success, which the caller takes as nothing to report.
  if (g_spawn_check_wait_status(status, nullptr)) return "";
  // A process ended by a signal has no exit status; -1 leads it past the numbered cases to the
  // last sentence.
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // xdg-open's own statuses: 3 when no program for the address is set up, 4 when the one it ran failed.
  if (code == 3) return "no program to open it with is set up on this computer (xdg-open ended with status 3)";
  if (code == 4) return "the program meant to open it failed (xdg-open ended with status 4)";
  if (code >= 0) return "xdg-open could not open it (it ended with status " + std::to_string(code) + ")";
  return "xdg-open could not open it (it was stopped)";
}

// "CmdOrCtrl+Shift+R" in GTK's notation, "<Control><Shift>r"; Command is the Control key here.
std::string gtk_accelerator(const std::string& accelerator) {
  // Splits at each plus sign, so the plus key itself has to be written as the word:
  // "CmdOrCtrl+Plus" gives "<Control>plus". Single characters become lower case, and other names,
  // such as F11, pass unchanged. An empty text stays empty.
  std::string out;
  std::size_t start = 0;
  while (start < accelerator.size()) {
    auto end = accelerator.find('+', start);
    if (end == std::string::npos) end = accelerator.size();
    std::string key = accelerator.substr(start, end - start);
    if (key == "CmdOrCtrl" || key == "Ctrl") out += "<Control>";
    else if (key == "Shift")
      out += "<Shift>";
    else if (key == "Alt")
      out += "<Alt>";
    else if (key == "Plus")
      out += "plus";
    else if (key == "Minus")
      out += "minus";
    else if (key.size() == 1)
      out += g_ascii_tolower(key[0]);
    else
      out += key;
    // Steps over the plus sign; after the last part it lands beyond the end and stops the loop.
    start = end + 1;
  }
  return out;
}

// The label stands in only when the menu item brings none, whereas the accelerator replaces the
// item's own, even when it is empty.
struct RoleLabel {
  MenuRole role;
  const char* label;
  const char* accelerator;
};

// The labels and shortcuts that the shell gives its own items.
constexpr RoleLabel kRoles[] = {
    {MenuRole::about, "About", ""},
    {MenuRole::quit, "Quit", "<Control>q"},
    {MenuRole::undo, "Undo", "<Control>z"},
    {MenuRole::redo, "Redo", "<Control><Shift>z"},
    {MenuRole::cut, "Cut", "<Control>x"},
    {MenuRole::copy, "Copy", "<Control>c"},
    {MenuRole::paste, "Paste", "<Control>v"},
    {MenuRole::select_all, "Select All", "<Control>a"},
    {MenuRole::full_screen, "Toggle Full Screen", "F11"},
    {MenuRole::minimize, "Minimize", "<Control>m"},
};

// One for each item that can be chosen, owned by its signal connection and freed with it. It keeps
// a copy of the item, whose mark is still the one the program reads and sets.
struct MenuAction {
  GtkShell* shell;
  MenuItem item;
  bool showing_mark = false;  // the mark is being set to what the handler decided, not chosen by the user
};

// Points at the shell's handler instead of copying it, so a handler set while the opener is still
// running is the one that hears of the failure. The shell must therefore outlive the watch.
struct OpenerWatch {
  std::string url;
  std::function<void(const std::string&, const std::string&)>* failed;
};

// The shell outlives every task: the program ends without tearing it down. Before the window exists, and
// after it is gone, its calls do nothing.
class GtkMainWindow final : public MainWindow {
 public:
  explicit GtkMainWindow(GtkShell& shell) : shell_(shell) {}

  void navigate(std::string url) override {
    // The engine is looked up when the job runs, not when it is queued, so a call made before the
    // window exists still works if the window is there by then.
    shell_.run_on_main([&shell = shell_, url = std::move(url)] {
      if (auto* engine = shell.main_engine()) engine->navigate(url);
    });
  }

  void present() override {
    shell_.run_on_main([&shell = shell_] { shell.present_main_window(); });
  }

  void call_function(std::string body, std::vector<std::pair<std::string, std::string>> arguments) override {
    shell_.run_on_main([&shell = shell_, body = std::move(body), arguments = std::move(arguments)] {
      if (auto* engine = shell.main_engine()) engine->call_function(body, arguments);
    });
  }

  void add_cookies(std::vector<WebCookie> cookies, std::move_only_function<void(util::Expected<void>)> done) override {
    shell_.run_on_main([&shell = shell_, cookies = std::move(cookies), done = std::move(done)]() mutable {
      auto* engine = shell.main_engine();
      // The caller waits for an answer, so a missing engine is reported through done instead of
      // being passed over in silence.
      if (!engine)
        return done(util::fail(util::ErrorKind::unavailable, "with_webview: the main window has no web view"));
      platform::add_cookies(engine->widget(), std::move(cookies), std::move(done));
    });
  }

 private:
  GtkShell& shell_;
};

}  // namespace

bool GtkShell::init_display(const ProgramIdentity& identity) {
  // The identifier names the desktop entry, so the desktop matches the window to it; the name is what
  // people see and hear.
  g_set_prgname(identity.id.c_str());
  g_set_application_name(identity.name.c_str());
  // False means GTK could not start, for example without a display; no window may be created then.
  if (!gtk_init_check(nullptr, nullptr)) return false;
  // Comes after the initialisation, which gives the class a default made from the program name and
  // would otherwise have the last word.
  gdk_set_program_class(identity.name.c_str());
  if (GdkPixbuf* icon = pixbuf_of_png(identity.icon_png)) {
    gtk_window_set_default_icon(icon);
    // GTK keeps its own reference to the icon, so this one is dropped.
    g_object_unref(icon);
  } else {
    gtk_window_set_default_icon_name(identity.id.c_str());
  }
  return true;
}

// The main window receives the shell while it is still being built; it only stores the reference
// and calls nothing through it yet.
GtkShell::GtkShell(Runtime& runtime, ProgramIdentity identity)
    : Shell(runtime), identity_(std::move(identity)), main_window_(std::make_shared<GtkMainWindow>(*this)) {}

GtkShell::~GtkShell() = default;

util::Expected<void> GtkShell::create_main_window(const WindowSettings& settings, EngineSettings engine,
                                                  EngineHooks hooks) {
  // The shell has room for one window and one engine, and a second call would replace the engine
  // under the first window.
  if (window_) return util::fail(util::ErrorKind::invalid_argument, "the main window exists already");
  engine_ = make_webkitgtk_engine(std::move(engine), std::move(hooks));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!window) return util::fail(util::ErrorKind::unavailable, "cannot create a window");
  gtk_widget_set_name(window, settings.label.c_str());
  gtk_window_set_title(GTK_WINDOW(window), settings.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), settings.width, settings.height);
  // Stored before the menu bar is built, because build_menu_bar attaches the shortcuts to window_.
  window_ = window;
  auto* view = static_cast<GtkWidget*>(engine_->widget());
  // The minimum is set on the view, not the window, so the menu bar's height comes on top of it.
  gtk_widget_set_size_request(view, settings.min_width, settings.min_height);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  if (!menu_.submenus.empty())
    gtk_box_pack_start(GTK_BOX(box), static_cast<GtkWidget*>(build_menu_bar()), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), view, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  g_signal_connect(window, "window-state-event", G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* event, gpointer data) {
                     // Follows the state the window really has, so the menu's toggle stays right
                     // when full screen is entered or left by other means, such as the window
                     // manager.
                     static_cast<GtkShell*>(data)->full_screen_ =
                         (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
                     // FALSE lets the other handlers of the event run too.
                     return FALSE;
                   }),
                   this);
  // Closing the window and choosing Quit both end here, which makes run return.
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { gtk_main_quit(); }), nullptr);
  gtk_widget_show_all(window);
  // Set once the window is complete; until then emit refuses events.
  has_window_ = true;
  engine_->navigate(settings.first_url);
  return {};
}

void GtkShell::present_main_window(const std::string& startup_id) {
  if (!window_) return;
  auto* window = GTK_WINDOW(window_);
  gtk_window_deiconify(window);
  gtk_widget_show(GTK_WIDGET(window));
  // The id carries the time of the user's action, which the window manager's focus rules ask for.
  if (!startup_id.empty()) gtk_window_set_startup_id(window, startup_id.c_str());
  else
    gtk_window_present(window);
}

void GtkShell::on_open_url_failed(std::function<void(const std::string& url, const std::string& reason)> handler) {
  open_url_failed_ = std::move(handler);
}

void GtkShell::run() { gtk_main(); }

// Only stores the menu. The bar is built once, in create_main_window, so a menu set later is not
// shown, although a new handler takes effect at once because the items read it when they are
// chosen.
void GtkShell::set_menu_bar(MenuBar bar, std::function<void(const std::string& id)> on_item) {
  menu_ = std::move(bar);
  on_menu_item_ = std::move(on_item);
}

// Needs window_ to be set. The caller has to pack the returned bar into the window, which then
// owns it with its menus and items.
void* GtkShell::build_menu_bar() {
  GtkAccelGroup* accelerators = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(window_), accelerators);
  GtkWidget* bar = gtk_menu_bar_new();
  for (const auto& submenu : menu_.submenus) {
    GtkWidget* title = gtk_menu_item_new_with_mnemonic(with_access_key(submenu.title).c_str());
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(menu), accelerators);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(title), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), title);
    for (const auto& item : submenu.items) {
      std::string label = item.label, accelerator = gtk_accelerator(item.accelerator);
      if (item.kind == MenuItem::Kind::predefined) {
        for (const auto& r : kRoles) {
          if (r.role != item.role) continue;
          if (label.empty()) label = r.label;
          accelerator = r.accelerator;
        }
      }
      GtkWidget* widget = nullptr;
      switch (item.kind) {
        case MenuItem::Kind::separator: widget = gtk_separator_menu_item_new(); break;
        case MenuItem::Kind::check:
          widget = gtk_check_menu_item_new_with_label(label.c_str());
          // The mark is set before the handler is connected below, because setting it activates
          // the item and would look like a choice by the user.
          gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.mark && item.mark->checked.load());
          break;
        default: widget = gtk_menu_item_new_with_label(label.c_str()); break;
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
      // A separator cannot be chosen, so it gets neither shortcut nor handler.
      if (item.kind == MenuItem::Kind::separator) continue;
      guint key = 0;
      GdkModifierType modifiers{};
      if (!accelerator.empty()) gtk_accelerator_parse(accelerator.c_str(), &key, &modifiers);
      // A key of 0 means there was no shortcut or it could not be parsed. The visible flag shows
      // this shortcut beside the label; the alternates below work without being shown.
      if (key != 0) gtk_widget_add_accelerator(widget, "activate", accelerators, key, modifiers, GTK_ACCEL_VISIBLE);
      for (const auto& alternate : alternate_accelerators(accelerator)) {
        gtk_accelerator_parse(alternate.c_str(), &key, &modifiers);
        if (key != 0) gtk_widget_add_accelerator(widget, "activate", accelerators, key, modifiers, GtkAccelFlags(0));
      }
      // Ownership passes to the signal connection, whose last argument deletes the action when the
      // item goes.
      auto action = std::make_unique<MenuAction>(MenuAction{this, item});
      g_signal_connect_data(
          widget, "activate", G_CALLBACK(+[](GtkMenuItem* self, gpointer data) {
            auto* action = static_cast<MenuAction*>(data);
            const MenuItem& item = action->item;
            // Setting the mark from code activates the item again; without this return the handler
            // would be called a second time for one choice.
            if (action->showing_mark) return;
            if (item.kind == MenuItem::Kind::predefined) {
              action->shell->predefined(item.role);
              return;
            }
            // GTK has flipped the mark already; the handler reads the user's new choice.
            if (item.mark) item.mark->checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(self));
            if (action->shell->on_menu_item_) action->shell->on_menu_item_(item.id);
            // The handler may have put the mark back (a choice that could not be kept): the item shows it.
            if (item.mark && gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(self)) != item.mark->checked.load()) {
              // If the user ticks an item and the handler sets checked back to false, GTK still
              // shows the tick. Clearing it activates the item once more, and the flag makes that
              // nested call return early.
              action->showing_mark = true;
              gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(self), item.mark->checked.load());
              action->showing_mark = false;
            }
          }),
          action.release(), +[](gpointer data, GClosure*) { delete static_cast<MenuAction*>(data); }, GConnectFlags(0));
    }
  }
  return bar;
}

// Carries out the items the shell handles itself, which do not reach the program's menu handler.
// Editing commands go to the web view, which applies them to whatever has the focus there, and do
// nothing without an engine.
void GtkShell::predefined(MenuRole role) {
  auto* window = GTK_WINDOW(window_);
  auto* view = engine_ ? WEBKIT_WEB_VIEW(engine_->widget()) : nullptr;
  auto edit = [view](const char* command) {
    if (view) webkit_web_view_execute_editing_command(view, command);
  };
  switch (role) {
    case MenuRole::about: {
      // The name and the version, so that a user who has just updated can see which one runs; the logo is
      // the program's icon.
      GtkWidget* about = gtk_about_dialog_new();
      gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(about), gtk_window_get_title(window));
      gtk_about_dialog_set_version(GTK_ABOUT_DIALOG(about), identity_.version.c_str());
      gtk_window_set_transient_for(GTK_WINDOW(about), window);
      g_signal_connect(about, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
      gtk_widget_show_all(about);
      break;
    }
    // Destroying the window fires its "destroy" handler, which ends the main loop.
    case MenuRole::quit: gtk_widget_destroy(GTK_WIDGET(window)); break;
    case MenuRole::undo: edit(WEBKIT_EDITING_COMMAND_UNDO); break;
    case MenuRole::redo: edit(WEBKIT_EDITING_COMMAND_REDO); break;
    case MenuRole::cut: edit(WEBKIT_EDITING_COMMAND_CUT); break;
    case MenuRole::copy: edit(WEBKIT_EDITING_COMMAND_COPY); break;
    case MenuRole::paste: edit(WEBKIT_EDITING_COMMAND_PASTE); break;
    case MenuRole::select_all: edit(WEBKIT_EDITING_COMMAND_SELECT_ALL); break;
    case MenuRole::full_screen:
      // full_screen_ is not changed here; the window's state event updates it once the change has
      // happened.
      if (full_screen_) gtk_window_unfullscreen(window);
      else
        gtk_window_fullscreen(window);
      break;
    case MenuRole::minimize: gtk_window_iconify(window); break;
  }
}

// Success means that the event was queued, not that the page has received it. Name and payload are
// copied, since the caller's may be gone when the job runs.
util::Expected<void> GtkShell::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  if (!has_window_) return util::fail(util::ErrorKind::unavailable, "no main window");
  run_on_main([this, name = std::string(event), payload] {
    if (engine_) engine_->emit(name, payload);
  });
  return {};
}

void GtkShell::show_message_dialog(MessageDialog dialog, std::move_only_function<void(bool)> done) {
  run_on_main([this, dialog = std::move(dialog), done = std::move(done)]() mutable {
    // Queue and flag are touched on the main thread only and so need no lock. While a dialog is up
    // the new one just waits its turn.
    dialogs_.push_back({std::move(dialog), std::move(done)});
    if (!dialog_shown_) show_next_dialog();
  });
}

// Shows the waiting dialogs one at a time, in the order they came. Each answer calls this again,
// and dialog_shown_ stays true until the queue is empty, so no second dialog opens beside the
// first.
void GtkShell::show_next_dialog() {
  if (dialogs_.empty()) {
    dialog_shown_ = false;
    return;
  }
  dialog_shown_ = true;
  QueuedDialog next = std::move(dialogs_.front());
  // Taken out before it is shown, so the next call finds the following dialog at the front.
  dialogs_.pop_front();
  gtk_dialogs::show_message_dialog(window_, std::move(next.dialog),
                                   [this, done = std::move(next.done)](bool answer) mutable {
                                     // The caller hears the answer before the next dialog opens. A
                                     // dialog it asks for in done is queued through the main loop
                                     // and comes after those already waiting.
                                     if (done) done(answer);
                                     show_next_dialog();
                                   });
}

void GtkShell::pick_folder(std::move_only_function<void(std::optional<std::string>)> done) {
  // The picker does not join the queue of message dialogs, so it can open while one of them is
  // shown.
  run_on_main([done = std::move(done)]() mutable { gtk_dialogs::pick_folder(std::move(done)); });
}

util::Expected<void> GtkShell::open_path(const std::string& path, OpenHow how) { return open_on_desktop(path, how); }

util::Expected<void> GtkShell::open_url(const std::string& url) {
  // The system's opener chooses the browser or mail program; the address is one argument, never shell text.
  const char* argv[] = {"xdg-open", url.c_str(), nullptr};
  GError* error = nullptr;
  GPid opener = 0;
  // Leaving the child unreaped is what lets the watch below collect its exit status. The program
  // is searched for in PATH.
  bool started =
      g_spawn_async(nullptr, const_cast<char**>(argv), nullptr,
                    GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDIN_FROM_DEV_NULL | G_SPAWN_DO_NOT_REAP_CHILD), nullptr,
                    nullptr, &opener, &error);
  if (!started) {
    // A missing xdg-open is told apart from other failures because the user can cure it by
    // installing the package named here.
    if (g_error_matches(error, G_SPAWN_ERROR, G_SPAWN_ERROR_NOENT)) {
      g_clear_error(&error);
      return util::fail(util::ErrorKind::unavailable,
                        "no program for opening web addresses is installed (xdg-open, of the package xdg-utils)");
    }
    return util::fail(util::ErrorKind::unavailable, "xdg-open could not be started: " + take_message(error));
  }
  // The opener may run the browser itself and end only with it, so its verdict is not waited for here: a
  // failure it reports later goes to the handler.
  g_child_watch_add_full(
      G_PRIORITY_DEFAULT, opener,
      +[](GPid pid, gint status, gpointer data) {
        auto* watch = static_cast<OpenerWatch*>(data);
        g_spawn_close_pid(pid);
        // Runs from the main loop once the opener has ended, possibly long after open_url returned
        // success. Nothing is reported when it succeeded or no handler is set.
        if (auto reason = opener_failure(status); !reason.empty() && *watch->failed)
          (*watch->failed)(watch->url, reason);
      },
      new OpenerWatch{url, &open_url_failed_}, +[](gpointer data) { delete static_cast<OpenerWatch*>(data); });
  return {};
}

// May be called from any thread. The job is never run inside this call, even on the main thread,
// so callers cannot rely on its effect when this returns.
void GtkShell::run_on_main(std::move_only_function<void()> job) {
  auto owned = std::make_unique<Job>(std::move(job));
  // The default priority, higher than GLib's usual idle one, keeps jobs from waiting behind
  // redrawing.
  g_idle_add_full(G_PRIORITY_DEFAULT, &run_job, owned.release(), &release_job);
}

}  // namespace platform
