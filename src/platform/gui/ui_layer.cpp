#include "platform/gui/ui_layer.hpp"

#include <algorithm>
#include <cstring>

namespace platform::gui {
namespace {

constexpr const char* kFragment = R"(#version 330 core
uniform sampler2D u_layer;
uniform int u_height;
out vec4 out_color;
// The layer is stored top row first (see UiLayer::update).
void main() { out_color = texelFetch(u_layer, ivec2(int(gl_FragCoord.x), u_height - 1 - int(gl_FragCoord.y)), 0); }
)";

}  // namespace

UiLayer::UiLayer(int samples) : samples_(samples > 1 ? samples : 0) {
  if (samples_ > 0) {
    GLint max_samples = 0;
    glGetIntegerv(GL_MAX_SAMPLES, &max_samples);
    samples_ = std::min(samples_, static_cast<int>(max_samples));
    if (samples_ <= 1) samples_ = 0;
  }
}

UiLayer::~UiLayer() {
  release();
  if (program_) glDeleteProgram(program_);
  if (vao_) glDeleteVertexArrays(1, &vao_);
}

void UiLayer::release() {
  if (multisampled_fbo_) glDeleteFramebuffers(1, &multisampled_fbo_);
  if (multisampled_rbo_) glDeleteRenderbuffers(1, &multisampled_rbo_);
  if (layer_fbo_) glDeleteFramebuffers(1, &layer_fbo_);
  if (layer_texture_) glDeleteTextures(1, &layer_texture_);
  multisampled_fbo_ = multisampled_rbo_ = layer_fbo_ = layer_texture_ = 0;
  width_ = height_ = 0;
  valid_ = false;
}

bool UiLayer::resize(int width_px, int height_px) {
  release();
  if (!program_) {
    program_ = link_program(kFullViewportTriangleVertex, kFragment, error_);
    if (!program_) return false;
    glGenVertexArrays(1, &vao_);
  }
  layer_texture_ = create_texture(GL_NEAREST, GL_RGBA8, width_px, height_px, GL_RGBA, nullptr);
  glGenFramebuffers(1, &layer_fbo_);
  glBindFramebuffer(GL_FRAMEBUFFER, layer_fbo_);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, layer_texture_, 0);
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
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  if (!complete) {
    error_ = "the UI layer's framebuffer is incomplete";
    release();
    return false;
  }
  width_ = width_px;
  height_ = height_px;
  return true;
}

bool UiLayer::update(const PremultipliedRenderer& renderer, const ImDrawData* data, int width_px, int height_px) {
  redrawn_ = false;
  if (failed_ || !data || width_px <= 0 || height_px <= 0) return !failed_;
  if (width_px != width_ || height_px != height_) {
    if (!resize(width_px, height_px)) {
      failed_ = true;
      return false;
    }
  }
  current_.take(*data, width_px, height_px);
  const Damage damage = valid_ ? damage_between(last_, current_) : Damage{};
  std::swap(current_, last_);
  if (damage.kind == Damage::Kind::None) return true;
  const PixelRect whole{0, 0, width_px, height_px};
  const PixelRect& area = damage.kind == Damage::Kind::Region ? damage.rect : whole;
  // Drawn upside down, as the window's framebuffer holds its picture, so that the samples of
  // each pixel sit where the window's would and edges come out the same; with it, the layer's
  // rows are the picture's rows from the top.
  glBindFramebuffer(GL_FRAMEBUFFER, samples_ > 0 ? multisampled_fbo_ : layer_fbo_);
  glViewport(0, 0, width_px, height_px);
  glEnable(GL_SCISSOR_TEST);
  glScissor(area.x0, area.y0, area.x1 - area.x0, area.y1 - area.y0);
  glClearColor(0, 0, 0, 0);
  glClear(GL_COLOR_BUFFER_BIT);
  renderer.render(data, width_px, height_px, true, damage.kind == Damage::Kind::Region ? &area : nullptr);
  glDisable(GL_SCISSOR_TEST);
  if (samples_ > 0) {  // resolve
    glBindFramebuffer(GL_READ_FRAMEBUFFER, multisampled_fbo_);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, layer_fbo_);
    glBlitFramebuffer(area.x0, area.y0, area.x1, area.y1, area.x0, area.y0, area.x1, area.y1, GL_COLOR_BUFFER_BIT,
                      GL_NEAREST);
  }
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  valid_ = true;
  redrawn_ = true;
  last_area_ = area;
  return true;
}

void UiLayer::composite(int width_px, int height_px) {
  if (!valid_) return;
  glViewport(0, 0, width_px, height_px);
  glDisable(GL_SCISSOR_TEST);
  glEnable(GL_BLEND);
  glBlendEquation(GL_FUNC_ADD);
  glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
  glUseProgram(program_);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, layer_texture_);
  glUniform1i(glGetUniformLocation(program_, "u_layer"), 0);
  glUniform1i(glGetUniformLocation(program_, "u_height"), height_px);
  glBindVertexArray(vao_);
  glDrawArrays(GL_TRIANGLES, 0, 3);
  glBindVertexArray(0);
  glUseProgram(0);
}

}  // namespace platform::gui
