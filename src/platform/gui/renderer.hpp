#pragma once
// Draws the toolkit's draw data with premultiplied blending (ONE, ONE_MINUS_SRC_ALPHA).
// Vertex colours arrive with straight alpha (see to_vertex_color) and are premultiplied in the
// vertex stage; the font atlas is uploaded as coverage alone, read as premultiplied white.
// Needs a current GL 3.3 context.

#include "platform/gui/gl.hpp"
#include "platform/gui/ui_damage.hpp"

#include <imgui.h>

#include <expected>
#include <string>
#include <vector>

namespace platform::gui {

class PremultipliedRenderer {
 public:
  // Compiles the program and uploads the atlas of `io.Fonts` (built beforehand).
  static std::expected<PremultipliedRenderer, std::string> create(ImGuiIO& io);
  PremultipliedRenderer(PremultipliedRenderer&& other) noexcept { *this = std::move(other); }
  PremultipliedRenderer& operator=(PremultipliedRenderer&& other) noexcept;
  PremultipliedRenderer(const PremultipliedRenderer&) = delete;
  ~PremultipliedRenderer();

  // Draws into the bound framebuffer of `framebuffer_width` × `framebuffer_height` pixels;
  // the draw data's coordinates are scaled by its FramebufferScale.
  void render(const ImDrawData* data, int framebuffer_width, int framebuffer_height) const {
    render(data, framebuffer_width, framebuffer_height, false);
  }
  // With `upside_down` the picture is drawn with its top row at the framebuffer's row 0, as a
  // window's framebuffer stores it: multisampled edges then match the window's own. With
  // `limit`, only those pixels are drawn (each command's clip cut down to them).
  void render(const ImDrawData* data, int framebuffer_width, int framebuffer_height, bool upside_down,
              const PixelRect* limit = nullptr) const {
    upload(data);
    draw(data, framebuffer_width, framebuffer_height, upside_down, limit);
  }
  // The same in two steps, for drawing one upload into several limits in turn: upload copies
  // the draw data's vertices and indices to GL, draw draws what the last upload of `data` holds.
  // A limited draw leaves out the runs of triangles that cannot reach the limit.
  void upload(const ImDrawData* data) const;
  void draw(const ImDrawData* data, int framebuffer_width, int framebuffer_height, bool upside_down,
            const PixelRect* limit = nullptr) const;

 private:
  // The bounds of a run of triangles of one command, in the draw data's units.
  struct Run {
    float x0, y0, x1, y1;
  };
  PremultipliedRenderer() = default;
  void measure_runs(const ImDrawData* data) const;
  GLuint program_ = 0, vao_ = 0, vbo_ = 0, ebo_ = 0, font_texture_ = 0;
  GLint projection_ = -1;
  // The runs of the last upload, each command's in turn; measured on its first limited draw.
  mutable std::vector<Run> runs_;
  mutable bool runs_measured_ = false;
};

}  // namespace platform::gui
