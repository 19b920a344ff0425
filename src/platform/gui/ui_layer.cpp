#include "platform/gui/ui_layer.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace platform::gui {

bool UiLayer::update(const PremultipliedRenderer& renderer, const ImDrawData* data, int width_px, int height_px,
                     std::span<const ImTextureID> changed_textures, const Scrolled* scrolled) {
  redrawn_ = false;
  if (failed_ || !data || width_px <= 0 || height_px <= 0) return !failed_;
  if (!target_.resize(width_px, height_px)) {
    failed_ = true;
    return false;
  }
  current_.take(*data, width_px, height_px);
  Damage damage = target_.holds_picture() ? damage_between(last_, current_, changed_textures, scrolled) : Damage{};
  std::swap(current_, last_);
  if (damage.kind == Damage::Kind::None) return true;
  const PixelRect whole{0, 0, width_px, height_px};
  last_moved_ = {};
  if (damage.kind == Damage::Kind::Moved) {
    if (!target_.move(damage.rect, damage.dx, damage.dy)) {
      failed_ = true;
      return false;
    }
    last_moved_ = damage.rect;
  } else {
    damage.redraw = {damage.kind == Damage::Kind::Region ? damage.rect : whole};
  }
  // Each rectangle is cleared and drawn in turn, and resolved with the others of its run. A
  // multisampled drawing can reach past its scissor's edge: Mesa's llvmpipe gives the column
  // left of it and the row above it some samples (other drivers keep to it). So the lowest
  // rectangles go first (the rightmost first on a level), whose spill a later one clears away,
  // and a run is resolved before a rectangle would spill into one of it.
  std::sort(damage.redraw.begin(), damage.redraw.end(), [](const PixelRect& a, const PixelRect& b) {
    return a.y0 != b.y0 ? a.y0 > b.y0 : a.x0 > b.x0;
  });
  renderer.upload(data);
  last_area_ = {};
  std::vector<PixelRect> run;
  for (const PixelRect& area : damage.redraw) {
    const PixelRect above{area.x0 - 1, area.y0 - 1, area.x1, area.y0}, left{area.x0 - 1, area.y0, area.x0, area.y1};
    const auto meets = [](const PixelRect& a, const PixelRect& b) {
      return a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1;
    };
    if (std::any_of(run.begin(), run.end(), [&](const PixelRect& r) { return meets(r, above) || meets(r, left); })) {
      target_.end_drawing(run);
      run.clear();
    }
    target_.begin_drawing(area);
    renderer.draw(data, width_px, height_px, true, damage.kind == Damage::Kind::Whole ? nullptr : &area);
    run.push_back(area);
    last_area_ = last_area_.empty() ? area
                                    : PixelRect{std::min(last_area_.x0, area.x0), std::min(last_area_.y0, area.y0),
                                                std::max(last_area_.x1, area.x1), std::max(last_area_.y1, area.y1)};
  }
  if (!run.empty()) target_.end_drawing(run);
  redrawn_ = true;
  return true;
}

}  // namespace platform::gui
