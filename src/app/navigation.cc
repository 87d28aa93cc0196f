/*
 * Sorts a page address into one of three outcomes by a chain of early returns, and hands addresses
 * to the system's handler, reporting when that fails. The order matters: the tests that keep a
 * page in the window come before the general rule, which would send each http or https address
 * outside.
 */
#include "app/navigation.h"

#include <algorithm>

#include "util/log.h"

namespace app::navigation {

Destination destination(bool stable, const AppHosts& hosts, const util::Url& app, const util::Url& page) {
  if (page.scheme == kOwnScheme) return page.host == kOwnHost ? Destination::App : Destination::Blocked;
  if (page.scheme == "about") return page.path == "blank" ? Destination::App : Destination::Blocked;
  auto page_origin = util::origin_of(page);
  auto app_origin = util::origin_of(app);
  if (page_origin && app_origin && *page_origin == *app_origin) return Destination::App;
  if (page_origin && *page_origin == hosts.production) return Destination::App;
  if (!stable) {
    bool dev_host = std::ranges::find(hosts.dev_only_hosts, page.host) != hosts.dev_only_hosts.end();
    // The host must match a listed one in full and carry no port of its own.
    if (page.scheme == "https" && dev_host && !page.port) return Destination::App;
    if (page.scheme == "http" && page.host == "localhost") return Destination::App;
  }
  if (page.scheme == "http" || page.scheme == "https" || page.scheme == "mailto") return Destination::Outside;
  return Destination::Blocked;
}

void open_outside(platform::Shell& shell, const util::Url& page) {
  // The text goes out as given, query included; only the log line drops the query.
  if (auto opened = shell.open_url(page.text); !opened) not_opened(shell, page.text, opened.error().sentence);
}

void not_opened(platform::Shell& shell, const std::string& address, const std::string& reason) {
  shell.runtime().log().write("could not open " + std::string(util::without_query(address)) +
                              " outside the app: " + reason);
  platform::MessageDialog notice{"Dalmet could not open an address",
                                 "It could not be handed to another program: " + reason +
                                     ".\n\nTo go on, open it in your browser by hand:\n" + address,
                                 "OK", "", platform::MessageKind::error};
  shell.show_message_dialog(std::move(notice), [](bool) {});
}

}  // namespace app::navigation
