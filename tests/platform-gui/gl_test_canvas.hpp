#pragma once
// A framebuffer of a test's own (an RGBA8 texture) to draw into and read back, under the
// current GL context.

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/gui/gl.hpp"

namespace gui_test {

class GlCanvas {
 public:
  GlCanvas(int width, int height) : width_(width), height_(height) {
    texture_ = platform::gui::create_texture(GL_NEAREST, GL_RGBA8, width, height, GL_RGBA, nullptr);
    glGenFramebuffers(1, &fbo_);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture_, 0);
  }
  ~GlCanvas() {
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &fbo_);
    glDeleteTextures(1, &texture_);
  }
  GlCanvas(const GlCanvas&) = delete;
  GlCanvas& operator=(const GlCanvas&) = delete;

  // Binds it, sets the viewport to all of it and clears it to `clear` (RGBA).
  void begin(std::array<float, 4> clear) const {
    glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
    glViewport(0, 0, width_, height_);
    glClearColor(clear[0], clear[1], clear[2], clear[3]);
    glClear(GL_COLOR_BUFFER_BIT);
  }
  // RGBA bytes, bottom row first.
  std::vector<std::uint8_t> pixels() const {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(width_) * height_ * 4);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
    glReadPixels(0, 0, width_, height_, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
    return out;
  }
  // The same, a word a pixel (0xAABBGGRR on this little-endian machine).
  std::vector<std::uint32_t> words() const {
    const auto bytes = pixels();
    std::vector<std::uint32_t> out(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), bytes.size());
    return out;
  }

 private:
  int width_, height_;
  GLuint fbo_ = 0, texture_ = 0;
};

}  // namespace gui_test
