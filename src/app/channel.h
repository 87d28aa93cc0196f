// The build's release channel and the hosted app's address that belongs to it. Both are fixed when the
// program is built; the environment may replace the address at start (config::resolve_mode).
#pragma once

#include <string>
#include <string_view>

namespace app::channel {

enum class Channel { Dev, Stable };

std::string_view name(Channel channel);  // "Dev" or "Stable"

// The text "stable" selects Stable; any other channel setting is a Dev build.
Channel from_setting(std::string_view setting);

struct BuiltIn {
  std::string app_url;
  Channel channel;
};

BuiltIn read_channel();

}  // namespace app::channel
