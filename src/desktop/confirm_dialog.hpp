#pragma once
// The yes-or-no dialog of the restart and delete confirmations: a title, a wrapped body text,
// the confirm button in the error red and "Cancel". Escape or a click on the backdrop cancels.

#include <string_view>

#include "desktop/modal.hpp"
#include "platform/gui/context.hpp"

namespace desktop {

enum class ConfirmResult { Cancel = 0, Confirm = 1, Undecided = 2 };

inline constexpr float kConfirmWidth = 340;

ConfirmResult confirm_dialog_ui(const platform::gui::Context& ctx, const char* id, std::string_view title,
                                std::string_view body, std::string_view confirm_label, const DialogKeys& keys);

}  // namespace desktop
