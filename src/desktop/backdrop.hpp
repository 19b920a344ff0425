#pragma once
// The living picture behind the emulator's screens and the shared surface painters: meshes are
// built by pure functions (positions in points, premultiplied colours, 32-bit triangle
// indices) so their figures can be checked without a window; the painters only hand them and
// a few toolkit shapes to a draw list.

#include <imgui.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/gui/color.hpp"

namespace desktop {

using platform::gui::Rgba8;

struct MeshVertex {
  ImVec2 pos;
  Rgba8 color;
};
struct Mesh {
  std::vector<MeshVertex> vertices;
  std::vector<std::uint32_t> indices;  // three per triangle
};

struct Rect {
  ImVec2 min, max;
  float width() const { return max.x - min.x; }
  float height() const { return max.y - min.y; }
};

// Corner radii, north-west, north-east, south-west, south-east.
struct CornerRadii {
  std::uint8_t nw = 0, ne = 0, sw = 0, se = 0;
};

struct BeamRow {
  float base, slant, half_width;
  Rgba8 color;  // straight colour; the alpha column is separate
  float amplitude, frequency, phase;
  std::uint32_t alpha;
};
inline constexpr std::array<BeamRow, 4> kBackdropBeams = {{
    {0.16f, 0.62f, 0.16f, platform::gui::rgb(0xFF, 0xFF, 0xFF), 0.07f, 0.051f, 0.0f, 196},
    {0.52f, 0.34f, 0.21f, platform::gui::rgb(0xE2, 0xF6, 0xFF), 0.095f, 0.037f, 2.1f, 142},
    {0.86f, 0.78f, 0.10f, platform::gui::rgb(0xFF, 0xFF, 0xFF), 0.06f, 0.066f, 4.0f, 170},
    {0.66f, -0.30f, 0.13f, platform::gui::rgb(0xE2, 0xF6, 0xFF), 0.11f, 0.044f, 1.2f, 108},
}};

// "Colour C at alpha a": transparent at 0, C itself at 255, premultiplied between.
Rgba8 at_alpha(Rgba8 c, int alpha);

Mesh glow_mesh(Rgba8 color, int alpha, ImVec2 centre, ImVec2 radii);
Mesh gradient_rounded_rect_mesh(Rect rect, CornerRadii radii, Rgba8 top, Rgba8 bottom);
Mesh gradient_quad_mesh(Rect rect, Rgba8 top, Rgba8 bottom);
Mesh light_beam_mesh(Rgba8 color, int alpha, float top_y, float bottom_y, float centre_x, float slant,
                     float half_width);

// The outline of a rounded rectangle, clockwise from the north-west corner's arc.
std::vector<ImVec2> rounded_rect_outline(Rect rect, CornerRadii radii);

// The four beam centres X_k of the backdrop at time t.
std::array<float, 4> beam_centres(Rect backdrop, float t);

// One rainbow glint where two beams cross.
struct Glint {
  ImVec2 centre;
  ImVec2 radii;
  Rgba8 color;  // straight colour
  int alpha;
};
// The glints of the backdrop at time t, pair by pair in table order, four per crossing.
std::vector<Glint> backdrop_glints(Rect backdrop, float t);
// The sun's radii at time t.
ImVec2 sun_radii(Rect backdrop, float t);
// The ground haze's height: 18 % of the backdrop, at most 130 points.
float haze_height(float backdrop_height);

// The alphas of the fades at a scrolled list's top and bottom edges; none where no content
// lies beyond the edge.
struct ScrollFades {
  std::optional<int> top, bottom;
};
ScrollFades scroll_fade_alphas(float viewport_height, float content_height, float scroll_offset);

// The accent of a handheld character (exact names), #179ADD for any other.
Rgba8 character_accent(std::string_view name);

// Painters: each adds to the draw list of the current frame.
void add_mesh(ImDrawList* list, const Mesh& mesh);
void paint_vertical_gradient(ImDrawList* list, Rect rect, Rgba8 top, Rgba8 bottom);
void paint_gloss(ImDrawList* list, Rect rect, int alpha);
void paint_raised_card(ImDrawList* list, Rect rect, float radius, Rgba8 fill, Rgba8 border);
void paint_scroll_fades(ImDrawList* list, Rect viewport, float content_height, float scroll_offset);
// The picture at time t (the toolkit's clock); the caller asks for the next frame so it moves.
void paint_backdrop(ImDrawList* list, Rect rect, float t);
void paint_device_shell(ImDrawList* list, Rect screen, ImTextureID texture);

}  // namespace desktop
