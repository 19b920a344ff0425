#pragma once
// Drawing primitives the toolkit lacks: soft (blurred) shadows and premultiplied fills.
// Coordinates are points of the window's UI.

#include "platform/gui/color.hpp"

#include <imgui.h>

namespace platform::gui {

struct Shadow {
  ImVec2 offset{0, 0};
  float blur = 0;    // width of the soft band, centred on the shadow's edge
  float spread = 0;  // growth of the shadow rectangle before blurring
  Rgba8 color{};
};

// A blurred rounded rectangle: full colour up to blur/2 inside the (offset, spread)
// rectangle, falling linearly to nothing blur/2 outside it.
void add_shadow(ImDrawList* list, ImVec2 min, ImVec2 max, float rounding, const Shadow& shadow,
                ImDrawFlags corners = ImDrawFlags_RoundCornersAll);

void fill_rect(ImDrawList* list, ImVec2 min, ImVec2 max, Rgba8 color, float rounding = 0,
               ImDrawFlags corners = ImDrawFlags_RoundCornersAll);
void stroke_rect(ImDrawList* list, ImVec2 min, ImVec2 max, Rgba8 color, float rounding, float width,
                 ImDrawFlags corners = ImDrawFlags_RoundCornersAll);

}  // namespace platform::gui
