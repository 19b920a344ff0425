#pragma once
// The backdrop as a picture of its own, kept between frames. Its beams and sun drift by a few
// points a second, so the picture moves in steps of time, kBackdropFrameRate a second: a frame
// shows the backdrop at the start of its step (a pure function of the time, so a picture can
// be taken again), and the layer is drawn anew only when the step or the size changes. Every
// other frame (input, a dialog, a new LCD picture) only lays the kept picture under the UI.
// Drawn single-sample: its shapes have no hard edges (each fades to nothing at its rim, and
// the sky's bands meet whole rows), so samples would only cost fill.

#include <optional>

#include "desktop/backdrop.hpp"
#include "platform/gui/layer_target.hpp"
#include "platform/gui/window.hpp"

namespace desktop {

// Steps of the backdrop's picture a second. At the window's 800 points the fastest beam moves
// 0.4 points a step, and no pixel changes by more than a level or two of colour.
inline constexpr double kBackdropFrameRate = 10.0;

// The time whose backdrop a frame at time `t` shows: the start of its step.
double backdrop_step_time(double t);
// Seconds from `t` to the next step (more than 0).
double backdrop_next_step_in(double t);

class BackdropLayer {
 public:
  BackdropLayer() : target_(0) {}

  // Replaces the bound framebuffer's pixels (`target`'s size) with the backdrop of `rect`
  // (points; the toolkit's framebuffer scale applies) at time `t`, drawn anew when its step,
  // `rect` or the size changed since the last call. Call between the toolkit's Render and its
  // next frame. Where the layer's framebuffer cannot be made, the backdrop is drawn straight
  // into the window's every time (logged once).
  void paint(const platform::gui::PaintTarget& target, Rect rect, double t);
  // The same picture made ready (drawn anew as paint would) and handed over to be laid by the
  // caller; none where the layer's framebuffer cannot be made.
  const platform::gui::LayerTarget* picture(const platform::gui::PaintTarget& target, Rect rect, double t);
  bool redrawn() const { return redrawn_; }  // whether the last paint drew the layer anew

 private:
  struct Drawn {
    float x0, y0, x1, y1;
    float step;
    bool operator==(const Drawn&) const = default;
  };
  platform::gui::LayerTarget target_;
  std::optional<Drawn> drawn_;
  bool redrawn_ = false;
  bool failed_ = false;
};

}  // namespace desktop
