/*
 * Keeps one flag in the context's data, set by key presses and cleared by clicks, and tests it
 * together with the toolkit's own focus ids to decide whether a widget shows its mark.
 */
#include "platform/gui/focus.hpp"

#include <imgui_internal.h>

namespace platform::gui {

void note_focus_origin(Context& ctx) {
  const ImGuiIO& io = ImGui::GetIO();
  bool keyboard = ctx.data().get<KeyboardFocusOrigin>() && ctx.data().get<KeyboardFocusOrigin>()->keyboard;
  for (ImGuiKey_ key : {ImGuiKey_Tab, ImGuiKey_LeftArrow, ImGuiKey_RightArrow, ImGuiKey_UpArrow, ImGuiKey_DownArrow})
    if (io.KeyMap[key] >= 0 && ImGui::IsKeyPressed(io.KeyMap[key])) keyboard = true;
  // Clicks are read after keys, so a frame with both counts as a pointer frame.
  for (bool clicked : io.MouseClicked)
    if (clicked) keyboard = false;
  ctx.data().insert(KeyboardFocusOrigin{keyboard});
}

bool keyboard_focus_on(const Context& ctx, ImGuiID id) {
  const auto* origin = ctx.data().get<KeyboardFocusOrigin>();
  if (!origin || !origin->keyboard || id == 0) return false;
  const ImGuiContext& g = *ImGui::GetCurrentContext();
  return (g.NavId == id && !g.NavDisableHighlight) || g.ActiveId == id;
}

}  // namespace platform::gui
