#pragma once
// An offscreen picture the size of the window, kept between frames: drawn (multisampled when
// asked) into a framebuffer of its own, resolved into a single-sample texture and laid over the
// window's framebuffer, whole, by a pass that reads one texel per pixel. The picture is held
// top row first: callers draw it upside down (the renderer's `upside_down`), as the window's
// framebuffer holds its own, so the samples of each pixel sit where the window's would.
// Needs a current GL 3.3 context for every call, the destructor included.

#include "platform/gui/gl.hpp"
#include "platform/gui/ui_damage.hpp"

#include <span>
#include <string>

namespace platform::gui {

class LayerTarget {
 public:
  // `samples` of 2 or more draw multisampled (at most the driver's limit), else single-sample.
  explicit LayerTarget(int samples);
  ~LayerTarget();
  LayerTarget(const LayerTarget&) = delete;
  LayerTarget& operator=(const LayerTarget&) = delete;

  // Makes the layer `width_px` × `height_px`; a new size drops the picture. Returns false (and
  // `error` says why) when the framebuffers cannot be made.
  bool resize(int width_px, int height_px);
  int width() const { return width_; }
  int height() const { return height_; }
  // Whether the layer holds a picture (a drawing has ended since the last new size).
  bool holds_picture() const { return holds_picture_; }

  // Binds the layer for drawing, with its viewport, and clears `areas` (rows counted from the
  // top) to transparent; drawing is scissored to the last of them until end_drawing. Called
  // again before end_drawing, it clears more.
  void begin_drawing(std::span<const PixelRect> areas);
  void begin_drawing(const PixelRect& area) { begin_drawing(std::span(&area, 1)); }
  // Resolves `areas` into the texture and binds the framebuffer bound before begin_drawing.
  void end_drawing(std::span<const PixelRect> areas);
  void end_drawing(const PixelRect& area) { end_drawing(std::span(&area, 1)); }
  // Moves part of the picture: each pixel of `area` takes the one `dx`, `dy` back (which must
  // lie in the layer). The picture is copied once, moved part and rest, into a second texture
  // (made on first use) that then becomes the layer's. False (and `error` says why) when that
  // cannot be made.
  bool move(const PixelRect& area, int dx, int dy);
  // Lays the picture over the bound framebuffer: blended as premultiplied colour, or replacing
  // what is there (an opaque picture costs no blending).
  void composite(int width_px, int height_px, bool blend) const;
  // Replaces the bound framebuffer's pixels with this picture laid over `under` (a layer that
  // holds a picture of the bound framebuffer's size), as premultiplied colour: one pass where
  // composite(under, no blend) and then composite(this, blend) take two.
  void composite_over(const LayerTarget& under, int width_px, int height_px);

  const std::string& error() const { return error_; }

 private:
  void release();

  int samples_ = 0;
  int width_ = 0, height_ = 0;
  GLuint multisampled_fbo_ = 0, multisampled_rbo_ = 0;  // none without multisampling
  GLuint fbo_ = 0, texture_ = 0;
  GLuint scratch_fbo_ = 0, scratch_texture_ = 0;  // the other texture of moves, made on the first
  GLuint program_ = 0, vao_ = 0;
  GLint height_uniform_ = -1, texture_uniform_ = -1;
  GLuint over_program_ = 0;  // composite_over's, made on its first use
  GLint over_height_uniform_ = -1;
  GLuint bound_before_ = 0;
  bool drawing_ = false;  // between begin_drawing and end_drawing
  bool holds_picture_ = false;
  std::string error_;
};

}  // namespace platform::gui
