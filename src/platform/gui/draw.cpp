#include "platform/gui/draw.hpp"

#include <algorithm>
#include <cmath>

namespace platform::gui {

std::uint32_t to_vertex_color(Rgba8 c) {
  if (c.a == 0) return 0;
  auto straight = [&](std::uint8_t v) {
    return static_cast<std::uint32_t>(std::min(255.0, std::floor(v * 255.0 / c.a + 0.5)));
  };
  return IM_COL32(straight(c.r), straight(c.g), straight(c.b), c.a);
}

void fill_rect(ImDrawList* list, ImVec2 min, ImVec2 max, Rgba8 color, float rounding, ImDrawFlags corners) {
  if (color.a == 0) return;
  list->AddRectFilled(min, max, to_vertex_color(color), rounding, rounding > 0 ? corners : ImDrawFlags_None);
}

void stroke_rect(ImDrawList* list, ImVec2 min, ImVec2 max, Rgba8 color, float rounding, float width,
                 ImDrawFlags corners) {
  if (color.a == 0 || width <= 0) return;
  // The toolkit strokes on the path; half a stroke inside keeps the line within the rectangle.
  const float h = width * 0.5f;
  list->AddRect(ImVec2(min.x + h, min.y + h), ImVec2(max.x - h, max.y - h), to_vertex_color(color),
                std::max(0.0f, rounding - h), rounding > 0 ? corners : ImDrawFlags_None, width);
}

void add_shadow(ImDrawList* list, ImVec2 min, ImVec2 max, float rounding, const Shadow& shadow,
                ImDrawFlags corners) {
  if (shadow.color.a == 0) return;
  const ImVec2 a(min.x + shadow.offset.x - shadow.spread, min.y + shadow.offset.y - shadow.spread);
  const ImVec2 b(max.x + shadow.offset.x + shadow.spread, max.y + shadow.offset.y + shadow.spread);
  const int layers = std::clamp(static_cast<int>(shadow.blur / 1.5f), 1, 12);
  // Each layer's alpha is chosen so the stacked layers reach the shadow's alpha in the middle.
  const double per_layer = 1.0 - std::pow(1.0 - shadow.color.a / 255.0, 1.0 / layers);
  const Rgba8 layer_color = scaled(shadow.color, per_layer * 255.0 / std::max<int>(shadow.color.a, 1));
  for (int i = 0; i < layers; ++i) {
    const float grow = layers == 1 ? 0.0f : shadow.blur * (static_cast<float>(i) / (layers - 1) - 0.5f);
    const ImVec2 la(a.x - grow, a.y - grow), lb(b.x + grow, b.y + grow);
    if (lb.x <= la.x || lb.y <= la.y) continue;
    fill_rect(list, la, lb, layer_color, std::max(0.0f, rounding + grow), corners);
  }
}

}  // namespace platform::gui
