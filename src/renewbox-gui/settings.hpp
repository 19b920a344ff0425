#pragma once
// The updater's one environment switch, RENEWBOX_MOCK, and the settings the entry hands on.

#include <optional>
#include <string_view>

#include "renewbox/session.hpp"

namespace renewbox_gui {

// True for "1", "on", "yes" or "true" after trimming white space (exact, case-sensitive);
// false for every other value, an unset variable and one that is not valid UTF-8.
bool mock_switch(std::optional<std::string_view> value);

// The settings from the environment: mock from RENEWBOX_MOCK, the helper preference Default.
renewbox::RenewboxSettings settings_from_environment();

}  // namespace renewbox_gui
