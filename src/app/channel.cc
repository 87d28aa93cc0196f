/*
 * Picks the hosted app's address from the compile-time channel setting: a build with
 * DALMET_CHANNEL "beta" counts as Dev and gets DALMET_DEV_URL.
 */
#include "app/channel.h"

#include "app/build_settings.h"

namespace app::channel {

std::string_view name(Channel channel) { return channel == Channel::Stable ? "Stable" : "Dev"; }

Channel from_setting(std::string_view setting) { return setting == "stable" ? Channel::Stable : Channel::Dev; }

BuiltIn read_channel() {
  Channel channel = from_setting(DALMET_CHANNEL);
  return {channel == Channel::Stable ? DALMET_PRODUCTION_URL : DALMET_DEV_URL, channel};
}

}  // namespace app::channel
