#include "desktop/lcd_texture.hpp"

#include <cstdint>

#include "platform/gui/gl.hpp"

namespace desktop {
namespace {

class GlLcdTexture final : public LcdTexture {
 public:
  GlLcdTexture() {
    const core::LcdFrame black{};
    id_ = platform::gui::create_texture(GL_NEAREST, GL_RGB8, core::kLcdWidth, core::kLcdHeight, GL_RGB, black.data());
    // The renderer samples RGBA; alpha is always one.
    static const GLint swizzle[] = {GL_RED, GL_GREEN, GL_BLUE, GL_ONE};
    glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, swizzle);
  }
  ~GlLcdTexture() override { glDeleteTextures(1, &id_); }
  void update(const core::LcdFrame& frame) override {
    glBindTexture(GL_TEXTURE_2D, id_);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, core::kLcdWidth, core::kLcdHeight, GL_RGB, GL_UNSIGNED_BYTE,
                    frame.data());
  }
  ImTextureID id() const override { return platform::gui::texture_id(id_); }

 private:
  GLuint id_ = 0;
};

class GlImageTexture final : public ImageTexture {
 public:
  explicit GlImageTexture(const platform::gui::Image& image)
      : id_(platform::gui::create_texture(GL_NEAREST, GL_RGBA8, image.width, image.height, GL_RGBA, image.rgba.data())) {}
  ~GlImageTexture() override { glDeleteTextures(1, &id_); }
  GlImageTexture(const GlImageTexture&) = delete;
  GlImageTexture& operator=(const GlImageTexture&) = delete;
  ImTextureID id() const override { return platform::gui::texture_id(id_); }

 private:
  GLuint id_ = 0;
};

}  // namespace

std::unique_ptr<ImageTexture> make_gl_image_texture(const platform::gui::Image& image) {
  return std::make_unique<GlImageTexture>(image);
}

std::unique_ptr<LcdTexture> make_gl_lcd_texture() { return std::make_unique<GlLcdTexture>(); }

}  // namespace desktop
