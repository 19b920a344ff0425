#pragma once
// Which way the session reaches the handheld: through the privileged device helper or by
// calling the library in this process.

#include <cstdint>
#include <optional>
#include <string_view>

#include "pocklet-device/helper_preference.hpp"

namespace pocklet_sync {

// The sync program starts from Default; POCKLET_DEVICE_HELPER may override it (below).
using HelperPreference = pocklet_device::HelperPreference;

enum class Route : std::uint8_t { DeviceHelper, InProcess };

// POCKLET_DEVICE_HELPER, trimmed of white space: "1", "true", "yes", "on" choose the device
// helper; "0", "false", "no", "off" in-process (exact spelling, letter case included).
// Unset, not UTF-8 or anything else: the preference decides.
Route choose_route(HelperPreference preference, std::optional<std::string_view> env_value);
// The same with the variable read from the environment.
Route choose_route(HelperPreference preference);

}  // namespace pocklet_sync
