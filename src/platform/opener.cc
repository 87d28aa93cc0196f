/*
 * Turns a path into a GIO file URI and passes it to the desktop, and separately judges from a name
 * and leading bytes whether opening would run something. open_on_desktop either launches the
 * default handler or asks the file manager over the session bus, and opens the parent folder when
 * that request fails. It does not consult runs_when_opened, so that check has to come before the
 * call. The calls block the calling thread.
 */
#include "platform/opener.h"

#include <gio/gio.h>

#include <memory>

namespace platform {
namespace {

// unique_ptr skips its deleter for a null pointer, so GIO results that may be null can be wrapped
// before they are tested.
template <class T>
struct GFree {
  void operator()(T* p) const { g_object_unref(p); }
};
struct GCharFree {
  void operator()(gchar* p) const { g_free(p); }
};
struct GErrorFree {
  void operator()(GError* p) const { g_error_free(p); }
};

std::unique_ptr<gchar, GCharFree> uri_of(const std::string& path) {
  std::unique_ptr<GFile, GFree<GFile>> file(g_file_new_for_path(path.c_str()));
  return std::unique_ptr<gchar, GCharFree>(g_file_get_uri(file.get()));
}

util::Expected<void> launch_default(const std::string& path) {
  auto uri = uri_of(path);
  GError* raw_error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.get(), nullptr, &raw_error)) return {};
  // GIO allocates the error only on failure, and the caller owns it.
  std::unique_ptr<GError, GErrorFree> error(raw_error);
  return util::fail(util::ErrorKind::io, error ? error->message : "no application");
}

bool show_in_file_manager(const std::string& path) {
  GError* raw_error = nullptr;
  std::unique_ptr<GDBusConnection, GFree<GDBusConnection>> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error));
  std::unique_ptr<GError, GErrorFree> error(raw_error);
  if (!bus) return false;
  auto uri = uri_of(path);
  // The ^as format reads strings up to the null terminator, so the trailing nullptr is required.
  const gchar* uris[] = {uri.get(), nullptr};
  raw_error = nullptr;
  // The call consumes the floating GVariant built for its arguments, so only the reply needs an
  // unref. An error, or no reply within 5000 ms, yields null.
  GVariant* reply = g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &raw_error);
  error.reset(raw_error);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

std::string parent_of(const std::string& path) {
  std::unique_ptr<GFile, GFree<GFile>> file(g_file_new_for_path(path.c_str()));
  std::unique_ptr<GFile, GFree<GFile>> parent(g_file_get_parent(file.get()));
  // The root has no parent and stands for itself; "/a/b.txt" gives "/a".
  if (!parent) return path;
  std::unique_ptr<gchar, GCharFree> parent_path(g_file_get_path(parent.get()));
  return parent_path ? std::string(parent_path.get()) : path;
}

}  // namespace

bool runs_when_opened(const std::string& name, std::string_view head) {
  // Types whose default handler runs the file, or installs or starts what it holds. Text types that can
  // be run are listed by name: every text type "can be executable" for GIO, and plain text must open.
  static constexpr const char* kRunners[] = {
      "application/x-desktop",
      "application/x-shellscript",
      "text/x-python",
      "text/x-python3",
      "application/x-perl",
      "text/x-perl",
      "application/x-ruby",
      "text/x-ruby",
      "application/x-java-archive",
      "application/x-ms-dos-executable",
      "application/x-msdownload",
      "application/x-msi",
      "application/x-ms-shortcut",
      "application/x-bat",
      "application/vnd.appimage",
      "application/x-iso9660-appimage",
      "application/vnd.debian.binary-package",
      "application/x-rpm",
      "application/vnd.flatpak",
      "application/vnd.flatpak.ref",
      "application/vnd.snap",
      "application/x-executable",
      "application/x-sharedlib",
      "application/x-pie-executable",
      "text/x-csh",
      "application/x-csh",
      "application/javascript",
      "application/x-powershell",
  };
  gboolean uncertain = false;
  std::unique_ptr<gchar, GCharFree> type(
      g_content_type_guess(name.c_str(), reinterpret_cast<const guchar*>(head.data()), head.size(), &uncertain));
  if (!type) return false;
  // A script type descending from text/plain passes this test and is caught by the table below,
  // where g_content_type_is_a also matches subtypes of each entry.
  if (g_content_type_can_be_executable(type.get()) && !g_content_type_is_a(type.get(), "text/plain")) return true;
  for (const char* runner : kRunners) {
    if (g_content_type_is_a(type.get(), runner)) return true;
  }
  return false;
}

util::Expected<void> open_on_desktop(const std::string& path, OpenHow how) {
  if (how == OpenHow::open) return launch_default(path);
  if (show_in_file_manager(path)) return {};
  return launch_default(parent_of(path));
}

}  // namespace platform
