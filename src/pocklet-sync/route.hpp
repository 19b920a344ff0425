#pragma once
// Which way the session reaches the handheld: through the privileged device helper or by
// calling the library in this process.

#include <cstdint>
#include <optional>
#include <string_view>

namespace pocklet_sync {

// The program's setting: 0 in-process, 1 device helper, 2 default (the device helper).
enum class HelperPreference : std::uint8_t { InProcess = 0, DeviceHelper = 1, Default = 2 };

enum class Route : std::uint8_t { DeviceHelper, InProcess };

// POCKLET_DEVICE_HELPER, trimmed of white space: "1", "true", "yes", "on" choose the device
// helper; "0", "false", "no", "off" in-process (exact spelling, letter case included).
// Unset, not UTF-8 or anything else: the preference decides.
Route choose_route(HelperPreference preference, std::optional<std::string_view> env_value);
// The same with the variable read from the environment.
Route choose_route(HelperPreference preference);

}  // namespace pocklet_sync
