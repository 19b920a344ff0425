/*
 * Finds a scroll by comparing each shown window's scroll offset with the one kept from the
 * previous call, then gives the window's visible part in framebuffer pixels and the shift in
 * points.
 */
#include "platform/gui/ui_scroll.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

namespace platform::gui {

std::optional<Scrolled> ScrollWatch::take(const ImDrawData& data, int width_px, int height_px) {
  const ImGuiContext& g = *ImGui::GetCurrentContext();
  now_.clear();
  std::optional<Scrolled> found;
  int moved = 0;
  for (const ImGuiWindow* window : g.Windows) {
    // A window left out here is not remembered either, so on its return it has no earlier scroll
    // to differ from.
    if (!window->Active || window->Hidden) continue;
    now_.push_back({window->ID, window->Pos, window->Size, window->Scroll});
    const auto before = std::find_if(last_.begin(), last_.end(), [&](const Seen& s) { return s.id == window->ID; });
    if (before == last_.end() || (before->scroll.x == window->Scroll.x && before->scroll.y == window->Scroll.y)) continue;
    // Counted before the place and size check: a window that scrolled and also moved still rules
    // out a result for another.
    ++moved;
    if (before->pos.x != window->Pos.x || before->pos.y != window->Pos.y || before->size.x != window->Size.x ||
        before->size.y != window->Size.y)
      continue;
    // The window's visible rectangle, rounded inwards to whole pixels.
    const ImRect& r = window->OuterRectClipped;
    // At scale 1.5 and origin 0, edges 10.5 and 100.5 become 15.75 and 150.75, so 16 and 150:
    // partly covered pixels stay out.
    const auto px = [&](float x, bool up) {
      const float v = (x - data.DisplayPos.x) * data.FramebufferScale.x;
      return static_cast<int>(std::clamp(up ? std::ceil(v) : std::floor(v), 0.0f, static_cast<float>(width_px)));
    };
    const auto py = [&](float y, bool up) {
      const float v = (y - data.DisplayPos.y) * data.FramebufferScale.y;
      return static_cast<int>(std::clamp(up ? std::ceil(v) : std::floor(v), 0.0f, static_cast<float>(height_px)));
    };
    // The content moves against the scroll.
    found = Scrolled{{px(r.Min.x, true), py(r.Min.y, true), px(r.Max.x, false), py(r.Max.y, false)},
                     {before->scroll.x - window->Scroll.x, before->scroll.y - window->Scroll.y}};
  }
  // Done before either return, so the next call compares with this frame even when nothing is
  // reported.
  std::swap(last_, now_);
  if (moved != 1 || !found || found->rect.empty()) return std::nullopt;
  return found;
}

}  // namespace platform::gui
