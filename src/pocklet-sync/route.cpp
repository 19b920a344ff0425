#include "pocklet-sync/route.hpp"

#include <cstdlib>

#include "common/utf8.hpp"

namespace pocklet_sync {

Route choose_route(HelperPreference preference, std::optional<std::string_view> env_value) {
  if (env_value && common::utf8::is_valid(*env_value)) {
    const std::string_view value = common::utf8::trim_white_space(*env_value);
    if (value == "1" || value == "true" || value == "yes" || value == "on") return Route::DeviceHelper;
    if (value == "0" || value == "false" || value == "no" || value == "off") return Route::InProcess;
  }
  return preference == HelperPreference::InProcess ? Route::InProcess : Route::DeviceHelper;
}

Route choose_route(HelperPreference preference) {
  const char* value = std::getenv("POCKLET_DEVICE_HELPER");
  return choose_route(preference, value ? std::optional<std::string_view>(value) : std::nullopt);
}

}  // namespace pocklet_sync
