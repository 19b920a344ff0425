#include "renewbox-gui/settings.hpp"

#include <cstdlib>

#include "common/utf8.hpp"

namespace renewbox_gui {

bool mock_switch(std::optional<std::string_view> value) {
  if (!value || !common::utf8::is_valid(*value)) return false;
  const std::string_view word = common::utf8::trim_white_space(*value);
  return word == "1" || word == "on" || word == "yes" || word == "true";
}

renewbox::RenewboxSettings settings_from_environment() {
  const char* value = std::getenv("RENEWBOX_MOCK");
  renewbox::RenewboxSettings settings;
  settings.mock = mock_switch(value ? std::optional<std::string_view>(value) : std::nullopt);
  settings.helper_preference = renewbox::HelperPreference::Default;
  return settings;
}

}  // namespace renewbox_gui
