/*
 * Keeps a picture in a texture between frames so that only changed areas need drawing again.
 * resize() must succeed first; begin_drawing() then clears the areas and redirects drawing, and
 * end_drawing() resolves them into the texture and restores the previous framebuffer. move()
 * shifts part of the finished picture, and the composite calls put it on the bound framebuffer.
 * holds_picture_ ties these together: it is set by end_drawing() and cleared by release(), and
 * without it move() and composite() do nothing.
 */
#include "platform/gui/layer_target.hpp"

#include <algorithm>

namespace platform::gui {
namespace {

// For a height of 100, the bottom window row 0 reads texel row 99 and the top row 99 reads row 0.
constexpr const char* kFragment = R"(#version 330 core
uniform sampler2D u_layer;
uniform int u_height;
out vec4 out_color;
// The layer is stored top row first.
void main() { out_color = texelFetch(u_layer, ivec2(int(gl_FragCoord.x), u_height - 1 - int(gl_FragCoord.y)), 0); }
)";

// The layer over the one under it, in the arithmetic of a blend into an 8-bit framebuffer on
// Mesa's rasterisers: the colour under times what the layer leaves of it is brought to a level
// (x / 255 as (x + x / 256 + 128) / 256) before the layer's colour is added. So one pass gives
// the pixels composite()'s two give; another driver's blend may differ by a level.
constexpr const char* kOverFragment = R"(#version 330 core
uniform sampler2D u_layer;
uniform sampler2D u_under;
uniform int u_height;
out vec4 out_color;
void main() {
  ivec2 at = ivec2(int(gl_FragCoord.x), u_height - 1 - int(gl_FragCoord.y));
  uvec4 top = uvec4(round(texelFetch(u_layer, at, 0) * 255.0));
  uvec4 under = uvec4(round(texelFetch(u_under, at, 0) * 255.0));
  uvec4 product = under * (255u - top.a);
  product = (product + (product >> 8u) + 128u) >> 8u;  // product / 255, as the blend rounds it
  out_color = vec4(min(top + product, uvec4(255u))) / 255.0;
}
)";

}  // namespace

// 0 means drawing straight into the texture, and a count of 1 is treated the same. A request for 8
// on a driver that allows 4 becomes 4.
LayerTarget::LayerTarget(int samples) : samples_(samples > 1 ? samples : 0) {
  if (samples_ > 0) {
    GLint max_samples = 0;
    glGetIntegerv(GL_MAX_SAMPLES, &max_samples);
    samples_ = std::min(samples_, static_cast<int>(max_samples));
    if (samples_ <= 1) samples_ = 0;
  }
}

LayerTarget::~LayerTarget() {
  release();
  if (program_) glDeleteProgram(program_);
  if (over_program_) glDeleteProgram(over_program_);
  if (vao_) glDeleteVertexArrays(1, &vao_);
}

// Frees only what depends on the size; the programs and the vertex array survive a resize. Zeroing
// the names lets this run again without harm and makes the next resize() build everything anew.
void LayerTarget::release() {
  if (multisampled_fbo_) glDeleteFramebuffers(1, &multisampled_fbo_);
  if (multisampled_rbo_) glDeleteRenderbuffers(1, &multisampled_rbo_);
  if (fbo_) glDeleteFramebuffers(1, &fbo_);
  if (texture_) glDeleteTextures(1, &texture_);
  if (scratch_fbo_) glDeleteFramebuffers(1, &scratch_fbo_);
  if (scratch_texture_) glDeleteTextures(1, &scratch_texture_);
  multisampled_fbo_ = multisampled_rbo_ = fbo_ = texture_ = scratch_fbo_ = scratch_texture_ = 0;
  width_ = height_ = 0;
  holds_picture_ = false;
}

bool LayerTarget::resize(int width_px, int height_px) {
  if (width_px == width_ && height_px == height_ && texture_) return true;
  release();
  if (!program_) {
    // Linked on the first resize() rather than in the constructor, so that a failure can be
    // returned with error_ filled.
    program_ = link_program(kFullViewportTriangleVertex, kFragment, error_);
    if (!program_) return false;
    height_uniform_ = glGetUniformLocation(program_, "u_height");
    texture_uniform_ = glGetUniformLocation(program_, "u_layer");
    glGenVertexArrays(1, &vao_);
  }
  // Building the layer binds its own framebuffers, so the caller's is remembered and put back
  // before the result is checked.
  GLint bound = 0;
  glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &bound);
  texture_ = create_texture(GL_NEAREST, GL_RGBA8, width_px, height_px, GL_RGBA, nullptr);
  glGenFramebuffers(1, &fbo_);
  glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture_, 0);
  bool complete = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
  if (complete && samples_ > 0) {
    glGenRenderbuffers(1, &multisampled_rbo_);
    glBindRenderbuffer(GL_RENDERBUFFER, multisampled_rbo_);
    glRenderbufferStorageMultisample(GL_RENDERBUFFER, samples_, GL_RGBA8, width_px, height_px);
    glGenFramebuffers(1, &multisampled_fbo_);
    glBindFramebuffer(GL_FRAMEBUFFER, multisampled_fbo_);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, multisampled_rbo_);
    complete = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
  }
  glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(bound));
  if (!complete) {
    error_ = "the layer's framebuffer is incomplete";
    release();
    return false;
  }
  // The size is recorded only on success; after a failure it stays 0 and the next call tries
  // again.
  width_ = width_px;
  height_ = height_px;
  return true;
}

void LayerTarget::begin_drawing(std::span<const PixelRect> areas) {
  // begin_drawing() may be called again before end_drawing(). Only the first call saves the
  // binding, since a later one would save the layer's own framebuffer and end_drawing() would
  // never get back to the caller's.
  if (!drawing_) {
    GLint bound = 0;
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &bound);
    bound_before_ = static_cast<GLuint>(bound);
    drawing_ = true;
  }
  glBindFramebuffer(GL_FRAMEBUFFER, samples_ > 0 ? multisampled_fbo_ : fbo_);
  glViewport(0, 0, width_, height_);
  // glClear ignores the viewport but obeys the scissor, so pixels outside the areas keep the
  // earlier picture. The test stays on afterwards, with the last area as its box.
  glEnable(GL_SCISSOR_TEST);
  glClearColor(0, 0, 0, 0);
  for (const PixelRect& area : areas) {
    glScissor(area.x0, area.y0, area.x1 - area.x0, area.y1 - area.y0);
    glClear(GL_COLOR_BUFFER_BIT);
  }
}

void LayerTarget::end_drawing(std::span<const PixelRect> areas) {
  // The scissor also limits blits, so a box left from drawing would cut the resolve short.
  glDisable(GL_SCISSOR_TEST);
  if (samples_ > 0) {
    // Only these areas reach the texture. They should be ones cleared and drawn in this round,
    // because the multisampled buffer does not follow move() and may hold older content elsewhere.
    glBindFramebuffer(GL_READ_FRAMEBUFFER, multisampled_fbo_);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, fbo_);
    for (const PixelRect& area : areas)
      glBlitFramebuffer(area.x0, area.y0, area.x1, area.y1, area.x0, area.y0, area.x1, area.y1, GL_COLOR_BUFFER_BIT,
                        GL_NEAREST);
  }
  glBindFramebuffer(GL_FRAMEBUFFER, bound_before_);
  drawing_ = false;
  holds_picture_ = true;
}

// `area` is the destination: each of its pixels is taken from (x - dx, y - dy), which may lie
// outside it. With rows 20 to 60 and dy = -10, row 20 gets old row 30 and row 59 gets old row 69.
bool LayerTarget::move(const PixelRect& area, int dx, int dy) {
  if (!holds_picture_ || area.empty()) return true;
  GLint bound = 0;
  glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &bound);
  if (!scratch_fbo_) {
    scratch_texture_ = create_texture(GL_NEAREST, GL_RGBA8, width_, height_, GL_RGBA, nullptr);
    glGenFramebuffers(1, &scratch_fbo_);
    glBindFramebuffer(GL_FRAMEBUFFER, scratch_fbo_);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, scratch_texture_, 0);
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
      glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(bound));
      error_ = "the layer's scratch framebuffer is incomplete";
      return false;
    }
  }
  // A framebuffer cannot be copied onto itself where the two parts overlap: the picture goes
  // to the other texture, `area` moved and the rest as it is, and that texture becomes the
  // layer's. One copy of the picture, and one change of the framebuffer drawn to.
  glDisable(GL_SCISSOR_TEST);
  const auto copy = [](const PixelRect& to, int from_dx, int from_dy) {
    if (to.empty()) return;
    glBlitFramebuffer(to.x0 - from_dx, to.y0 - from_dy, to.x1 - from_dx, to.y1 - from_dy, to.x0, to.y0, to.x1, to.y1,
                      GL_COLOR_BUFFER_BIT, GL_NEAREST);
  };
  glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo_);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, scratch_fbo_);
  copy(area, dx, dy);
  // The four strips above, below, left and right of `area` complete the picture without overlap.
  // An area touching an edge makes a strip empty, and copy skips it.
  copy({0, 0, width_, area.y0}, 0, 0);
  copy({0, area.y1, width_, height_}, 0, 0);
  copy({0, area.y0, area.x0, area.y1}, 0, 0);
  copy({area.x1, area.y0, width_, area.y1}, 0, 0);
  // Both textures have the same size and format, so swapping names is enough; the old picture
  // becomes the scratch for the next move.
  std::swap(fbo_, scratch_fbo_);
  std::swap(texture_, scratch_texture_);
  glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(bound));
  return true;
}

void LayerTarget::composite(int width_px, int height_px, bool blend) const {
  if (!holds_picture_) return;
  glViewport(0, 0, width_px, height_px);
  glDisable(GL_SCISSOR_TEST);
  if (blend) {
    glEnable(GL_BLEND);
    glBlendEquation(GL_FUNC_ADD);
    // The layer's colour counts as already multiplied by its alpha, so it is added whole and only
    // what lies under is scaled, by 1 - alpha.
    glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
  } else {
    glDisable(GL_BLEND);
  }
  glUseProgram(program_);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, texture_);
  glUniform1i(texture_uniform_, 0);
  // The row flip uses the target's height, so the picture lines up only when that equals the
  // layer's height.
  glUniform1i(height_uniform_, height_px);
  glBindVertexArray(vao_);
  glDrawArrays(GL_TRIANGLES, 0, 3);
  glBindVertexArray(0);
  glUseProgram(0);
}

void LayerTarget::composite_over(const LayerTarget& under, int width_px, int height_px) {
  if (!over_program_ && holds_picture_) {
    std::string error;
    over_program_ = link_program(kFullViewportTriangleVertex, kOverFragment, error);
    if (over_program_) {
      glUseProgram(over_program_);
      // Sampler units are stored in the program, so they are set once; the height is set at each
      // draw.
      glUniform1i(glGetUniformLocation(over_program_, "u_layer"), 0);
      glUniform1i(glGetUniformLocation(over_program_, "u_under"), 1);
      over_height_uniform_ = glGetUniformLocation(over_program_, "u_height");
    }
  }
  // The single pass reads both textures at the same texel, so it needs equal sizes. If this layer
  // has no picture, the second pass draws nothing and the one under shows alone.
  if (!holds_picture_ || !over_program_ || under.width_ != width_ || under.height_ != height_) {
    // The same picture in two passes.
    under.composite(width_px, height_px, false);
    composite(width_px, height_px, true);
    return;
  }
  glViewport(0, 0, width_px, height_px);
  glDisable(GL_SCISSOR_TEST);
  // The shader does the blending itself, so GL's must be off. For example, 200 under a layer value
  // of 60 with alpha 128 gives 200 * 127 = 25400, which rounds to level 100, and the result is
  // 160.
  glDisable(GL_BLEND);
  glUseProgram(over_program_);
  glActiveTexture(GL_TEXTURE1);
  glBindTexture(GL_TEXTURE_2D, under.texture_);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, texture_);
  glUniform1i(over_height_uniform_, height_px);
  glBindVertexArray(vao_);
  glDrawArrays(GL_TRIANGLES, 0, 3);
  glBindVertexArray(0);
  glUseProgram(0);
}

}  // namespace platform::gui
