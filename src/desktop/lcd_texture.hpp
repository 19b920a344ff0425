#pragma once
// The texture "lcd": the handheld's 98 x 67 picture, sampled nearest-neighbour so pixels stay
// sharp at any scale, replaced in place when a new picture arrives.

#include <imgui.h>

#include <memory>

#include "core/lcd_frame.hpp"
#include "platform/gui/png.hpp"

namespace desktop {

class LcdTexture {
 public:
  virtual ~LcdTexture() = default;
  virtual void update(const core::LcdFrame& frame) = 0;
  virtual ImTextureID id() const = 0;
};

// An OpenGL texture; needs the window's GL context current (created opaque black).
std::unique_ptr<LcdTexture> make_gl_lcd_texture();

// A fixed picture (a save's thumbnail), sampled nearest-neighbour with clamped edges; the
// texture is released with the object.
class ImageTexture {
 public:
  virtual ~ImageTexture() = default;
  virtual ImTextureID id() const = 0;
};
std::unique_ptr<ImageTexture> make_gl_image_texture(const platform::gui::Image& image);

}  // namespace desktop
