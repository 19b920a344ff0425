#include "game-launcher-gui/splash.hpp"

#include <algorithm>
#include <cmath>

#include "game-launcher-gui/paint.hpp"
#include "game-launcher-gui/widgets.hpp"

namespace game_launcher_gui {
namespace {

using platform::gui::kWhite;
using platform::gui::rgb;
using platform::gui::rgb_alpha;
using platform::gui::to_vertex_color;
using platform::gui::with_alpha;

// A white haze hanging from the top edge: 0.46·h deep at the centre, 0.14·h at the sides.
void top_haze(ImDrawList* list, const ImRect& r) {
  const float w = r.GetWidth(), h = r.GetHeight(), cx = r.GetCenter().x;
  const ImVec2 uv = list->_Data->TexUvWhitePixel;
  const ImU32 white = to_vertex_color(with_alpha(kWhite, 135));
  list->PrimReserve(96 * 3, 98);
  const auto base = static_cast<ImDrawIdx>(list->_VtxCurrentIdx);
  for (int j = 0; j <= 48; ++j) {
    const float x = r.Min.x + (static_cast<float>(j) / 48.0f) * w;
    const float d = (x - cx) / std::max(w / 2, 1.0f);
    const float depth = (1 - d * d) * 0.32f * h + 0.14f * h;
    list->PrimWriteVtx(ImVec2(x, r.Min.y), uv, white);
    list->PrimWriteVtx(ImVec2(x, r.Min.y + depth), uv, 0);
  }
  for (int j = 0; j < 48; ++j) {
    const auto v = static_cast<ImDrawIdx>(base + 2 * j);
    for (int k : {0, 1, 2, 2, 1, 3}) list->PrimWriteIdx(static_cast<ImDrawIdx>(v + k));
  }
}

void centred(platform::gui::Context& ctx, ImDrawList* list, float cx, float y, const platform::gui::RichText& t) {
  const ImVec2 s = platform::gui::measure_text(ctx.fonts(), t);
  platform::gui::draw_text(list, ctx.fonts(), ImVec2(cx - s.x * 0.5f, y), t);
}

}  // namespace

void draw_splash(platform::gui::Context& ctx, ImDrawList* list, const ImRect& r, const LauncherArt& art,
                 const UpdateView& view, const SplashPhase& splash, double now) {
  const float cx = r.GetCenter().x, cy = r.GetCenter().y, w = r.GetWidth();
  const double p = 0.5 + 0.5 * std::sin(1.3 * now);
  paint::gradient_rect(list, r, rgb(222, 239, 255), kWhite);
  top_haze(list, r);
  paint::scanlines(list, r, rgb_alpha(52, 130, 246, 9));
  list->AddRect(ImVec2(r.Min.x + 1, r.Min.y + 1), ImVec2(r.Max.x - 1, r.Max.y - 1),
                to_vertex_color(with_alpha(kWhite, 160)), 0, 0, 1.0f);

  // The logo with its halo and reflection.
  const ImVec2 logo(cx, cy - 64);
  const auto halo_alpha = static_cast<std::uint8_t>(std::clamp(14 + 10 * p, 0.0, 255.0));
  list->AddCircleFilled(logo, static_cast<float>((0.5 + 0.04 * p) * 132),
                        to_vertex_color(rgb_alpha(52, 130, 246, halo_alpha)), 64);
  const float left = cx - 66, bottom = cy - 64 + 66;
  const float zoom = ctx.zoom();
  auto px = [zoom](float v) { return std::round(v * zoom) / zoom; };
  draw_picture(list, art.splash, ImVec2(px(left), px(bottom - 132)), ImVec2(px(left + 132), px(bottom)));
  if (art.splash) {
    // The reflection: flipped vertically, fading from alpha 95 at its top to nothing.
    list->PushTextureID(art.splash.texture);
    list->PrimReserve(6, 4);
    const auto base = static_cast<ImDrawIdx>(list->_VtxCurrentIdx);
    const ImU32 top = to_vertex_color(with_alpha(kWhite, 95));
    list->PrimWriteVtx(ImVec2(left, bottom + 2), ImVec2(0, 1), top);
    list->PrimWriteVtx(ImVec2(left + 132, bottom + 2), ImVec2(1, 1), top);
    list->PrimWriteVtx(ImVec2(left + 132, bottom + 61.4f), ImVec2(1, 0), 0);
    list->PrimWriteVtx(ImVec2(left, bottom + 61.4f), ImVec2(0, 0), 0);
    for (int k : {0, 1, 2, 0, 2, 3}) list->PrimWriteIdx(static_cast<ImDrawIdx>(base + k));
    list->PopTextureID();
  }

  const float y1t = bottom + 67.4f;
  centred(ctx, list, cx, y1t + 1, widgets::display("POCKLET TESSARINE", 20, with_alpha(kWhite, 180)));
  centred(ctx, list, cx, y1t, widgets::display("POCKLET TESSARINE", 20, rgb(18, 68, 102)));
  centred(ctx, list, cx, y1t + 28, widgets::mono("PLANET OSTA", 9, rgb(70, 124, 158)));
  const float ys = y1t + 50;
  const bool restarting = splash.kind == SplashPhase::Kind::RestartAt;
  centred(ctx, list, cx, ys, widgets::mono(splash_status_line(view, restarting), 11, rgb(70, 124, 158)));

  // The progress bar: a measured fill while bytes are counted, else a full moving one.
  const float bw = std::clamp(w - 80, 80.0f, 260.0f);
  const ImRect bar(cx - bw / 2, ys + 22, cx + bw / 2, ys + 34);
  paint::gradient_rect(list, bar, rgb(224, 233, 245), rgb(198, 212, 230), 6);
  const bool counted = (view.kind == UpdateStateKind::Downloading || view.kind == UpdateStateKind::Verifying) &&
                       view.progress.bytes_total != 0;
  ImRect fill = bar;
  bool moving = splash.kind != SplashPhase::Kind::Fading;
  if (counted) {
    const double share =
        std::min(static_cast<double>(view.progress.bytes_done) / static_cast<double>(view.progress.bytes_total), 1.0);
    fill.Max.x = bar.Min.x + std::max(static_cast<float>(bw * share), 12.0f);
    moving = true;
  }
  paint::progress_fill(list, fill, 6, rgb(150, 200, 252), rgb(38, 110, 214), now, moving);
  list->AddRect(bar.Min, bar.Max, to_vertex_color(rgb(120, 150, 185)), 6, ImDrawFlags_RoundCornersAll, 1.0f);
}

}  // namespace game_launcher_gui
