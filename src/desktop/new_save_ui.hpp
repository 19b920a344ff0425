#pragma once
// The new-save form drawn: seven character cards, the name field, "Create & Play" (and
// "Cancel" in the dialog), and the advanced section with the firmware version and custom image
// paths. The values live in a NewSaveForm the caller keeps between frames.

#include <imgui.h>

#include "desktop/new_save_form.hpp"
#include "platform/gui/context.hpp"

namespace desktop {

inline constexpr float kCharacterCardWidth = 72;
inline constexpr float kCharacterCardHeight = 78;

// A text field's edit callback that cuts the text back to a save name's 40 characters.
int limit_name_length(ImGuiInputTextCallbackData* data);

// Drawn at the cursor within `width` points (the card row uses at most 564 of them).
NewSaveOutcome new_save_form_ui(const platform::gui::Context& ctx, NewSaveForm& form, bool in_dialog, float width);

}  // namespace desktop
