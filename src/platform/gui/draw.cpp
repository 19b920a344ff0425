#include "platform/gui/draw.hpp"

#include <imgui_internal.h>  // ImDrawListSharedData (white pixel UV)

#include <algorithm>
#include <cmath>
#include <vector>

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

namespace {
// Outline of a rounded rectangle with a fixed number of points per corner (clockwise from the
// top-left corner), so two outlines of different sizes pair up point by point.
constexpr int kCornerSteps = 8;
void rounded_outline(ImVec2 a, ImVec2 b, float radius, ImDrawFlags corners, std::vector<ImVec2>& out) {
  out.clear();
  const float max_r = std::max(0.0f, std::min((b.x - a.x) * 0.5f, (b.y - a.y) * 0.5f));
  const float r = std::clamp(radius, 0.0f, max_r);
  struct Corner {
    float cx, cy, start;
    ImDrawFlags flag;
  };
  const float pi = 3.14159265f;
  const Corner list[4] = {{a.x + r, a.y + r, pi, ImDrawFlags_RoundCornersTopLeft},
                          {b.x - r, a.y + r, 1.5f * pi, ImDrawFlags_RoundCornersTopRight},
                          {b.x - r, b.y - r, 0.0f, ImDrawFlags_RoundCornersBottomRight},
                          {a.x + r, b.y - r, 0.5f * pi, ImDrawFlags_RoundCornersBottomLeft}};
  const ImVec2 square[4] = {{a.x, a.y}, {b.x, a.y}, {b.x, b.y}, {a.x, b.y}};
  for (int c = 0; c < 4; ++c) {
    const bool round = (corners & list[c].flag) != 0 && r > 0;
    for (int i = 0; i <= kCornerSteps; ++i) {
      if (!round) {
        out.push_back(square[c]);
        continue;
      }
      const float t = list[c].start + 0.5f * pi * static_cast<float>(i) / kCornerSteps;
      out.emplace_back(list[c].cx + std::cos(t) * r, list[c].cy + std::sin(t) * r);
    }
  }
}
}  // namespace

void add_shadow(ImDrawList* list, ImVec2 min, ImVec2 max, float rounding, const Shadow& shadow,
                ImDrawFlags corners) {
  if (shadow.color.a == 0) return;
  // A filled core up to blur/2 inside the shadow rectangle and one band out to blur/2 outside
  // it, whose alpha falls linearly to zero: one mesh, no stacked layers.
  const float half = shadow.blur * 0.5f;
  const ImVec2 a(min.x + shadow.offset.x - shadow.spread, min.y + shadow.offset.y - shadow.spread);
  const ImVec2 b(max.x + shadow.offset.x + shadow.spread, max.y + shadow.offset.y + shadow.spread);
  const float shrink = std::min(half, std::max(0.0f, std::min(b.x - a.x, b.y - a.y) * 0.5f - 0.01f));
  std::vector<ImVec2> inner, outer;
  rounded_outline(ImVec2(a.x + shrink, a.y + shrink), ImVec2(b.x - shrink, b.y - shrink), rounding - shrink, corners,
                  inner);
  rounded_outline(ImVec2(a.x - half, a.y - half), ImVec2(b.x + half, b.y + half), rounding + half, corners, outer);
  const int n = static_cast<int>(inner.size());
  const ImU32 solid = to_vertex_color(shadow.color);
  const ImVec2 uv = list->_Data->TexUvWhitePixel;
  list->PrimReserve((n - 2) * 3 + n * 6, 2 * n);
  const auto base = static_cast<ImDrawIdx>(list->_VtxCurrentIdx);
  for (const ImVec2& p : inner) list->PrimWriteVtx(p, uv, solid);
  for (const ImVec2& p : outer) list->PrimWriteVtx(p, uv, 0);
  for (int i = 1; i + 1 < n; ++i) {  // the core: a fan over the convex inner outline
    list->PrimWriteIdx(base);
    list->PrimWriteIdx(static_cast<ImDrawIdx>(base + i));
    list->PrimWriteIdx(static_cast<ImDrawIdx>(base + i + 1));
  }
  for (int i = 0; i < n; ++i) {  // the band
    const int j = (i + 1) % n;
    list->PrimWriteIdx(static_cast<ImDrawIdx>(base + i));
    list->PrimWriteIdx(static_cast<ImDrawIdx>(base + j));
    list->PrimWriteIdx(static_cast<ImDrawIdx>(base + n + j));
    list->PrimWriteIdx(static_cast<ImDrawIdx>(base + i));
    list->PrimWriteIdx(static_cast<ImDrawIdx>(base + n + j));
    list->PrimWriteIdx(static_cast<ImDrawIdx>(base + n + i));
  }
}

}  // namespace platform::gui
