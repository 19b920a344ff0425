#pragma once
// What a new frame's draw data changes in the picture of the last one: nothing, one rectangle,
// a moved part and what is left to draw, or everything. A frame that only changes some
// vertices (a glow's colour, a bar's length) touches only the pixels under the triangles that
// use them, before and after the change; redrawing all draw data clipped to that rectangle
// gives the same pixels as a whole redraw. A texture whose pixels changed under the same id
// touches the triangles drawn with it.
//
// A window that scrolled moves its triangles by whole pixels. Its pixels can then be copied
// from where they were, except where a triangle that reaches them did not move with the rest
// (the scroll bar, a fade or shadow laid over the window, an item that changed) or was not
// there before (the items the scroll uncovers): those are drawn anew. A triangle counts as
// moved only when it is the same triangle (vertices, texture, clip within the moved pixels)
// the shift away (to within a thousandth of a pixel), in the same drawing order as the others.

#include <imgui.h>

#include <span>
#include <vector>

namespace platform::gui {

// Framebuffer pixels [x0, x1) × [y0, y1), top row 0.
struct PixelRect {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool empty() const { return x1 <= x0 || y1 <= y0; }
  bool operator==(const PixelRect&) const = default;
};

// The pixels a draw command's clip rectangle keeps in a framebuffer `height_px` rows high, as
// the renderer scissors them (rows from the top; empty when the clip is).
PixelRect clip_pixels(const ImVec4& clip, ImVec2 display_pos, ImVec2 scale, int height_px);

// A window whose content moved since the last frame (see ui_scroll.hpp).
struct Scrolled {
  PixelRect rect;  // the window's pixels
  ImVec2 shift;    // how far its content moved, right and down, in the draw data's units
};

// A copy of everything the picture of one frame's draw data depends on.
struct DrawSnapshot {
  struct Command {
    ImVec4 clip;
    ImTextureID texture;
    unsigned vertex_offset, index_offset, count;
  };
  struct List {
    const ImDrawList* source = nullptr;
    std::vector<ImDrawVert> vertices;
    std::vector<ImDrawIdx> indices;
    std::vector<Command> commands;
  };
  int width_px = 0, height_px = 0;
  ImVec2 display_pos, display_size, scale;
  bool callbacks = false;  // a callback may draw anything: such frames are always drawn whole
  std::vector<List> lists;

  // Reuses this snapshot's storage.
  void take(const ImDrawData& data, int width_px, int height_px);
};

struct Damage {
  enum class Kind { None, Region, Moved, Whole };
  Damage(Kind k = Kind::Whole, PixelRect r = {}) : kind(k), rect(r) {}
  Kind kind;
  PixelRect rect;  // Region: the pixels to draw; Moved: the pixels to copy
  int dx = 0, dy = 0;  // Moved: each pixel of `rect` comes from dx, dy back
  std::vector<PixelRect> redraw;  // Moved: drawn anew after the copy
};

// The pixels that differ between the pictures of `before` and `after`, conservatively, when
// the pixels of `changed_textures` changed in between. With `scrolled`, the damage is Moved
// where copying saves enough drawing.
Damage damage_between(const DrawSnapshot& before, const DrawSnapshot& after,
                      std::span<const ImTextureID> changed_textures = {}, const Scrolled* scrolled = nullptr);

}  // namespace platform::gui
