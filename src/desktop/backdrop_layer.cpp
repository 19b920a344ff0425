#include "desktop/backdrop_layer.hpp"

#include <imgui.h>

#include <algorithm>
#include <cmath>

#include "common/log.hpp"
#include "platform/gui/renderer.hpp"

namespace desktop {
namespace {

// Draws the backdrop of `rect` at time `t` with the window's renderer into the bound
// framebuffer: through the same draw list the toolkit's background list would be (its texture,
// whose white texel the meshes use, its clip rectangle and its flags).
void render_backdrop(const platform::gui::PaintTarget& target, Rect rect, float t, bool upside_down) {
  ImDrawList list(ImGui::GetDrawListSharedData());
  list._ResetForNewFrame();
  list.PushTextureID(ImGui::GetIO().Fonts->TexID);
  list.PushClipRectFullScreen();
  paint_backdrop(&list, rect, t);
  list._PopUnusedDrawCmd();
  ImDrawList* lists[] = {&list};
  ImDrawData data;
  data.Valid = true;
  data.CmdLists = lists;
  data.CmdListsCount = 1;
  data.TotalIdxCount = list.IdxBuffer.Size;
  data.TotalVtxCount = list.VtxBuffer.Size;
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  data.DisplayPos = viewport->Pos;
  data.DisplaySize = viewport->Size;
  data.FramebufferScale = ImGui::GetIO().DisplayFramebufferScale;
  target.renderer->render(&data, target.width_px, target.height_px, upside_down);
}

}  // namespace

double backdrop_step_time(double t) { return std::floor(t * kBackdropFrameRate) / kBackdropFrameRate; }

double backdrop_next_step_in(double t) {
  const double next = (std::floor(t * kBackdropFrameRate) + 1) / kBackdropFrameRate;
  return std::max(next - t, 1e-6);
}

const platform::gui::LayerTarget* BackdropLayer::picture(const platform::gui::PaintTarget& target, Rect rect,
                                                         double t) {
  redrawn_ = false;
  if (failed_ || !target.renderer || target.width_px <= 0 || target.height_px <= 0) return nullptr;
  if (!target_.resize(target.width_px, target.height_px)) {
    common::log::warn("desktop::backdrop", "drawing the backdrop without its layer: {}", target_.error());
    failed_ = true;
    return nullptr;
  }
  const auto step = static_cast<float>(backdrop_step_time(t));
  const Drawn wanted{rect.min.x, rect.min.y, rect.max.x, rect.max.y, step};
  if (!target_.holds_picture() || drawn_ != wanted) {
    const platform::gui::PixelRect whole{0, 0, target.width_px, target.height_px};
    target_.begin_drawing(whole);
    render_backdrop(target, rect, step, true);
    target_.end_drawing(whole);
    drawn_ = wanted;
    redrawn_ = true;
  }
  return &target_;
}

void BackdropLayer::paint(const platform::gui::PaintTarget& target, Rect rect, double t) {
  if (const platform::gui::LayerTarget* layer = picture(target, rect, t)) {
    layer->composite(target.width_px, target.height_px, false);
  } else if (target.renderer && target.width_px > 0 && target.height_px > 0) {
    // The same picture, drawn every frame.
    render_backdrop(target, rect, static_cast<float>(backdrop_step_time(t)), false);
  }
}

}  // namespace desktop
