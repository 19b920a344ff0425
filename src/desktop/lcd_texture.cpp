#include "desktop/lcd_texture.hpp"

#include <cstdint>

#include "platform/gui/gl.hpp"

namespace desktop {
namespace {

class GlLcdTexture final : public LcdTexture {
 public:
  GlLcdTexture() {
    glGenTextures(1, &id_);
    glBindTexture(GL_TEXTURE_2D, id_);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    // The renderer samples RGBA; alpha is always one.
    static const GLint swizzle[] = {GL_RED, GL_GREEN, GL_BLUE, GL_ONE};
    glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, swizzle);
    const core::LcdFrame black{};
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB8, core::kLcdWidth, core::kLcdHeight, 0, GL_RGB, GL_UNSIGNED_BYTE,
                 black.data());
  }
  ~GlLcdTexture() override { glDeleteTextures(1, &id_); }
  void update(const core::LcdFrame& frame) override {
    glBindTexture(GL_TEXTURE_2D, id_);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, core::kLcdWidth, core::kLcdHeight, GL_RGB, GL_UNSIGNED_BYTE,
                    frame.data());
  }
  ImTextureID id() const override { return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(id_)); }

 private:
  GLuint id_ = 0;
};

class GlImageTexture final : public ImageTexture {
 public:
  explicit GlImageTexture(const platform::gui::Image& image) {
    glGenTextures(1, &id_);
    glBindTexture(GL_TEXTURE_2D, id_);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, image.width, image.height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 image.rgba.data());
  }
  ~GlImageTexture() override { glDeleteTextures(1, &id_); }
  GlImageTexture(const GlImageTexture&) = delete;
  GlImageTexture& operator=(const GlImageTexture&) = delete;
  ImTextureID id() const override { return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(id_)); }

 private:
  GLuint id_ = 0;
};

}  // namespace

std::unique_ptr<ImageTexture> make_gl_image_texture(const platform::gui::Image& image) {
  return std::make_unique<GlImageTexture>(image);
}

std::unique_ptr<LcdTexture> make_gl_lcd_texture() { return std::make_unique<GlLcdTexture>(); }

}  // namespace desktop
