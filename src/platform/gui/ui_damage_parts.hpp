#pragma once
// The pieces of ui_damage.cpp that the damage of a moved window (ui_moved_damage.cpp) shares.

#include "platform/gui/ui_damage.hpp"

#include <algorithm>
#include <optional>
#include <span>

namespace platform::gui::damage_parts {

// Bounds of the touched triangles in the draw data's coordinates.
struct Bounds {
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool any = false;
  void add(const ImVec2& p) {
    if (!any) {
      x0 = x1 = p.x;
      y0 = y1 = p.y;
      any = true;
      return;
    }
    x0 = std::min(x0, p.x);
    y0 = std::min(y0, p.y);
    x1 = std::max(x1, p.x);
    y1 = std::max(y1, p.y);
  }
};

// Adds the triangles of one list that changed (an index, or a vertex one of them uses, before
// or after, or the pixels of their texture). Returns false when the lists do not line up.
bool add_changed_triangles(const DrawSnapshot::List& before, const DrawSnapshot::List& after,
                           std::span<const ImTextureID> changed_textures, Bounds& bounds);

// Bounds into framebuffer pixels, with a margin for the samples and rounding at the edges,
// within the framebuffer; nothing when they are not finite.
std::optional<PixelRect> bounds_pixels(const Bounds& bounds, const DrawSnapshot& frame);

// The damage of a frame in which `scrolled` moved: Moved, or nothing when copying would not
// save enough (or the frames do not allow it) and the usual damage applies.
std::optional<Damage> moved_damage(const DrawSnapshot& before, const DrawSnapshot& after,
                                   std::span<const ImTextureID> changed_textures, const Scrolled& scrolled);

}  // namespace platform::gui::damage_parts
