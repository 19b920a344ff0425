#pragma once
// Which window of the toolkit scrolled since the last frame, and by how many pixels. The kept
// UI layer (ui_layer.hpp) then moves that window's picture instead of drawing all of it anew.
// It is only a hint: the layer checks, triangle by triangle, what really moved.

#include "platform/gui/ui_damage.hpp"

#include <imgui.h>

#include <optional>
#include <vector>

namespace platform::gui {

class ScrollWatch {
 public:
  // After the toolkit's Render, with the framebuffer's size: the one window whose scroll moved
  // while it kept its place and size, or nothing (none scrolled, or several did).
  std::optional<Scrolled> take(const ImDrawData& data, int width_px, int height_px);

 private:
  struct Seen {
    ImGuiID id;
    ImVec2 pos, size, scroll;
  };
  std::vector<Seen> last_, now_;
};

}  // namespace platform::gui
