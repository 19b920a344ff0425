#pragma once
// The toolkit's picture as a layer of its own, kept between frames. The UI is drawn (with the
// window's multisampling) over transparent, resolved once into a single-sample texture and laid
// over the background in the window's single-sample framebuffer. A frame whose draw data is the
// same as the last one's lays the kept layer again instead of drawing it: an idle window only
// pays for the copy, and a background that moves under a still UI (the grid) only for itself.
// A frame that changes only some vertices redraws only the pixels their triangles cover (see
// ui_damage.hpp): a pulsing glow costs its own rectangle, not the whole layer. A frame in which
// a window scrolled moves the window's pixels and draws only what the move did not bring (the
// uncovered strip, what lies over the window or did not move with it). A moved pixel is the
// one drawn where the triangles stood before: it can differ from drawing them anew by the
// rasteriser's rounding of a colour across a moved triangle (a level here and there).
// Premultiplied colours make the result the same as drawing the UI over the background in a
// multisampled framebuffer, but for rounding (a unit or two where translucent layers overlap
// an edge).
// Only for windows whose draw data describes their whole UI: a texture that changes its pixels
// under the same id must be named to update (its triangles are redrawn then); a draw callback
// always redraws the whole layer.

#include "platform/gui/layer_target.hpp"
#include "platform/gui/renderer.hpp"
#include "platform/gui/ui_damage.hpp"

#include <imgui.h>

#include <span>
#include <string>
#include <vector>

namespace platform::gui {

class UiLayer {
 public:
  explicit UiLayer(int samples) : target_(samples) {}

  // Draws the UI into the layer when its draw data or the size changed since the last call, or
  // where it draws with one of `changed_textures` (textures whose pixels changed since).
  // `scrolled` names the window that scrolled since (ui_scroll.hpp), if one did.
  // Returns false (the layer is then unusable) when the framebuffers cannot be made.
  bool update(const PremultipliedRenderer& renderer, const ImDrawData* data, int width_px, int height_px,
              std::span<const ImTextureID> changed_textures = {}, const Scrolled* scrolled = nullptr);
  // Blends the layer over the bound framebuffer; or, with `under` (a background kept as a layer
  // of the same size), replaces the framebuffer's pixels with the layer over that picture, in
  // one pass.
  void composite(int width_px, int height_px, const LayerTarget* under = nullptr) {
    if (under) target_.composite_over(*under, width_px, height_px);
    else target_.composite(width_px, height_px, true);
  }
  bool redrawn() const { return redrawn_; }  // whether the last update drew the UI
  // What the last drawing covered (the bounds of its rectangles), and what it moved (empty
  // when it moved nothing).
  const PixelRect& last_area() const { return last_area_; }
  const PixelRect& last_moved() const { return last_moved_; }
  const std::string& error() const { return target_.error(); }

 private:
  LayerTarget target_;
  DrawSnapshot last_, current_;  // the draw data of the layer, and the frame's
  PixelRect last_area_, last_moved_;
  bool redrawn_ = false;
  bool failed_ = false;
};

}  // namespace platform::gui
