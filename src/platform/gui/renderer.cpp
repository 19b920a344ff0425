#include "platform/gui/renderer.hpp"

#include <algorithm>
#include <cfloat>
#include <cstddef>
#include <utility>

namespace platform::gui {
namespace {
// Triangles measured together for a limited draw: fewer calls against fewer left out.
constexpr unsigned kRunTriangles = 32;
constexpr const char* kVertex = R"(#version 330 core
layout(location = 0) in vec2 in_position;
layout(location = 1) in vec2 in_uv;
layout(location = 2) in vec4 in_color;
uniform mat4 projection;
out vec2 uv;
out vec4 color;
void main() {
  uv = in_uv;
  color = vec4(in_color.rgb * in_color.a, in_color.a);
  gl_Position = projection * vec4(in_position, 0.0, 1.0);
}
)";
constexpr const char* kFragment = R"(#version 330 core
uniform sampler2D atlas;
in vec2 uv;
in vec4 color;
out vec4 out_color;
void main() { out_color = color * texture(atlas, uv); }
)";
}  // namespace

std::expected<PremultipliedRenderer, std::string> PremultipliedRenderer::create(ImGuiIO& io) {
  PremultipliedRenderer r;
  // Draw commands carry a vertex offset (drawn with a base vertex), so one window may hold more
  // than the 65,536 vertices that 16-bit indices reach: the toolkit splits its list then.
  io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
  std::string error;
  r.program_ = link_program(kVertex, kFragment, error);
  if (!r.program_) return std::unexpected(error);
  r.projection_ = glGetUniformLocation(r.program_, "projection");
  glGenVertexArrays(1, &r.vao_);
  glGenBuffers(1, &r.vbo_);
  glGenBuffers(1, &r.ebo_);
  glBindVertexArray(r.vao_);
  glBindBuffer(GL_ARRAY_BUFFER, r.vbo_);
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, r.ebo_);
  glEnableVertexAttribArray(0);
  glEnableVertexAttribArray(1);
  glEnableVertexAttribArray(2);
  glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, sizeof(ImDrawVert),
                        reinterpret_cast<void*>(offsetof(ImDrawVert, pos)));
  glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, sizeof(ImDrawVert),
                        reinterpret_cast<void*>(offsetof(ImDrawVert, uv)));
  glVertexAttribPointer(2, 4, GL_UNSIGNED_BYTE, GL_TRUE, sizeof(ImDrawVert),
                        reinterpret_cast<void*>(offsetof(ImDrawVert, col)));
  glBindVertexArray(0);

  // The atlas holds white glyphs with coverage in alpha: premultiplied, every channel is the
  // coverage. One byte a texel is uploaded and read back as (a, a, a, a); the toolkit's copy is
  // freed once the texture holds it.
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  io.Fonts->GetTexDataAsAlpha8(&pixels, &width, &height);
  glGenTextures(1, &r.font_texture_);
  glBindTexture(GL_TEXTURE_2D, r.font_texture_);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  const GLint coverage[4] = {GL_RED, GL_RED, GL_RED, GL_RED};
  glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, coverage);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, width, height, 0, GL_RED, GL_UNSIGNED_BYTE, pixels);
  io.Fonts->ClearTexData();
  io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(r.font_texture_)));
  return r;
}

PremultipliedRenderer& PremultipliedRenderer::operator=(PremultipliedRenderer&& other) noexcept {
  std::swap(program_, other.program_);
  std::swap(vao_, other.vao_);
  std::swap(vbo_, other.vbo_);
  std::swap(ebo_, other.ebo_);
  std::swap(font_texture_, other.font_texture_);
  std::swap(projection_, other.projection_);
  std::swap(runs_, other.runs_);
  std::swap(runs_measured_, other.runs_measured_);
  return *this;
}

PremultipliedRenderer::~PremultipliedRenderer() {
  if (program_) glDeleteProgram(program_);
  if (vao_) glDeleteVertexArrays(1, &vao_);
  if (vbo_) glDeleteBuffers(1, &vbo_);
  if (ebo_) glDeleteBuffers(1, &ebo_);
  if (font_texture_) glDeleteTextures(1, &font_texture_);
}

void PremultipliedRenderer::upload(const ImDrawData* data) const {
  runs_measured_ = false;
  if (!data) return;
  // All lists in one buffer of each kind, one after the other.
  std::size_t vertices = 0, indices = 0;
  for (int n = 0; n < data->CmdListsCount; ++n) {
    vertices += static_cast<std::size_t>(data->CmdLists[n]->VtxBuffer.Size);
    indices += static_cast<std::size_t>(data->CmdLists[n]->IdxBuffer.Size);
  }
  glBindBuffer(GL_ARRAY_BUFFER, vbo_);
  glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(vertices * sizeof(ImDrawVert)), nullptr, GL_STREAM_DRAW);
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, ebo_);
  glBufferData(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLsizeiptr>(indices * sizeof(ImDrawIdx)), nullptr, GL_STREAM_DRAW);
  std::size_t vertex_at = 0, index_at = 0;
  for (int n = 0; n < data->CmdListsCount; ++n) {
    const ImDrawList* list = data->CmdLists[n];
    glBufferSubData(GL_ARRAY_BUFFER, static_cast<GLintptr>(vertex_at * sizeof(ImDrawVert)),
                    static_cast<GLsizeiptr>(list->VtxBuffer.Size) * sizeof(ImDrawVert), list->VtxBuffer.Data);
    glBufferSubData(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLintptr>(index_at * sizeof(ImDrawIdx)),
                    static_cast<GLsizeiptr>(list->IdxBuffer.Size) * sizeof(ImDrawIdx), list->IdxBuffer.Data);
    vertex_at += static_cast<std::size_t>(list->VtxBuffer.Size);
    index_at += static_cast<std::size_t>(list->IdxBuffer.Size);
  }
}

void PremultipliedRenderer::measure_runs(const ImDrawData* data) const {
  runs_.clear();
  for (int n = 0; n < data->CmdListsCount; ++n) {
    const ImDrawList* list = data->CmdLists[n];
    for (const ImDrawCmd& cmd : list->CmdBuffer) {
      if (cmd.UserCallback) continue;
      for (unsigned first = 0; first < cmd.ElemCount; first += kRunTriangles * 3) {
        Run run{FLT_MAX, FLT_MAX, -FLT_MAX, -FLT_MAX};
        const unsigned end = std::min<unsigned>(first + kRunTriangles * 3, cmd.ElemCount);
        for (unsigned i = first; i < end; ++i) {
          const std::size_t index = cmd.IdxOffset + i;
          if (index >= static_cast<std::size_t>(list->IdxBuffer.Size)) break;
          const std::size_t v = cmd.VtxOffset + list->IdxBuffer.Data[index];
          if (v >= static_cast<std::size_t>(list->VtxBuffer.Size)) continue;
          const ImVec2 p = list->VtxBuffer.Data[v].pos;
          run = {std::min(run.x0, p.x), std::min(run.y0, p.y), std::max(run.x1, p.x), std::max(run.y1, p.y)};
        }
        runs_.push_back(run);
      }
    }
  }
  runs_measured_ = true;
}

void PremultipliedRenderer::draw(const ImDrawData* data, int fb_width, int fb_height, bool upside_down,
                                 const PixelRect* limit) const {
  if (!data || fb_width <= 0 || fb_height <= 0) return;
  glEnable(GL_BLEND);
  glBlendEquation(GL_FUNC_ADD);
  glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
  glDisable(GL_CULL_FACE);
  glDisable(GL_DEPTH_TEST);
  glEnable(GL_SCISSOR_TEST);
  glViewport(0, 0, fb_width, fb_height);

  const float l = data->DisplayPos.x, r = data->DisplayPos.x + data->DisplaySize.x;
  float t = data->DisplayPos.y, b = data->DisplayPos.y + data->DisplaySize.y;
  if (upside_down) std::swap(t, b);
  const float projection[16] = {2.0f / (r - l), 0, 0, 0, 0, 2.0f / (t - b), 0, 0, 0, 0, -1, 0,
                                (r + l) / (l - r), (t + b) / (b - t), 0, 1};
  glUseProgram(program_);
  glUniformMatrix4fv(projection_, 1, GL_FALSE, projection);
  glBindVertexArray(vao_);
  glBindBuffer(GL_ARRAY_BUFFER, vbo_);
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, ebo_);
  glActiveTexture(GL_TEXTURE0);

  const ImVec2 scale = data->FramebufferScale;
  if (limit && !runs_measured_) measure_runs(data);
  // The limit in the draw data's units, with the margin a triangle's samples and rounding need.
  constexpr float kMargin = 2;
  const float lx0 = data->DisplayPos.x + (static_cast<float>(limit ? limit->x0 : 0) - kMargin) / scale.x;
  const float ly0 = data->DisplayPos.y + (static_cast<float>(limit ? limit->y0 : 0) - kMargin) / scale.y;
  const float lx1 = data->DisplayPos.x + (static_cast<float>(limit ? limit->x1 : 0) + kMargin) / scale.x;
  const float ly1 = data->DisplayPos.y + (static_cast<float>(limit ? limit->y1 : 0) + kMargin) / scale.y;
  const auto draw_elements = [](std::size_t count, std::size_t first_index, std::size_t base_vertex) {
    glDrawElementsBaseVertex(GL_TRIANGLES, static_cast<GLsizei>(count),
                             sizeof(ImDrawIdx) == 2 ? GL_UNSIGNED_SHORT : GL_UNSIGNED_INT,
                             reinterpret_cast<void*>(first_index * sizeof(ImDrawIdx)), static_cast<GLint>(base_vertex));
  };
  std::size_t vertex_at = 0, index_at = 0, run_at = 0;
  for (int n = 0; n < data->CmdListsCount; ++n) {
    const ImDrawList* list = data->CmdLists[n];
    for (const ImDrawCmd& cmd : list->CmdBuffer) {
      const std::size_t runs = (cmd.ElemCount / 3 + kRunTriangles - 1) / kRunTriangles;
      const std::size_t first_run = run_at;
      run_at += cmd.UserCallback ? 0 : runs;
      if (cmd.UserCallback) {
        if (cmd.UserCallback != ImDrawCallback_ResetRenderState) cmd.UserCallback(list, &cmd);
        continue;
      }
      const PixelRect clip = clip_pixels(cmd.ClipRect, data->DisplayPos, scale, fb_height);
      PixelRect r = clip;
      if (limit)
        r = {std::max(clip.x0, limit->x0), std::max(clip.y0, limit->y0), std::min(clip.x1, limit->x1),
             std::min(clip.y1, limit->y1)};
      if (r.empty()) continue;
      // Rows from the top are the framebuffer's own when drawn upside down.
      glScissor(r.x0, upside_down ? r.y0 : fb_height - r.y1, r.x1 - r.x0, r.y1 - r.y0);
      glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(reinterpret_cast<std::uintptr_t>(cmd.GetTexID())));
      const std::size_t first_index = index_at + cmd.IdxOffset, base_vertex = vertex_at + cmd.VtxOffset;
      if (!limit) {
        draw_elements(cmd.ElemCount, first_index, base_vertex);
        continue;
      }
      // The runs that reach the limit, in order, each stretch of them in one call.
      std::size_t k = 0;
      while (k < runs) {
        const auto reaches = [&](std::size_t i) {
          const Run& b = runs_[first_run + i];
          return b.x1 >= lx0 && b.x0 <= lx1 && b.y1 >= ly0 && b.y0 <= ly1;
        };
        if (!reaches(k)) {
          ++k;
          continue;
        }
        const std::size_t from = k;
        while (k < runs && reaches(k)) ++k;
        const std::size_t begin = from * kRunTriangles * 3, end = std::min<std::size_t>(k * kRunTriangles * 3, cmd.ElemCount);
        draw_elements(end - begin, first_index + begin, base_vertex);
      }
    }
    vertex_at += static_cast<std::size_t>(list->VtxBuffer.Size);
    index_at += static_cast<std::size_t>(list->IdxBuffer.Size);
  }
  glBindVertexArray(0);
  glDisable(GL_SCISSOR_TEST);
}

}  // namespace platform::gui
