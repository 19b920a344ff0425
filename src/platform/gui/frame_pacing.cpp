/*
 * Keeps the earliest requested time and a prompt flag, which requests and input bring forward, a
 * started frame clears, and wait() turns into a delay.
 */
#include "platform/gui/frame_pacing.hpp"

#include <algorithm>

namespace platform::gui {

FramePacer::FramePacer(double max_frame_rate, double idle_frame_rate)
    : min_interval_(max_frame_rate > 0 ? 1.0 / max_frame_rate : 0.0),
      idle_interval_(idle_frame_rate > 0 ? 1.0 / idle_frame_rate : 0.0),
      idle_rate_(idle_frame_rate) {}

double FramePacer::wait(double now, bool dragging) const {
  const double interval = prompt_ || dragging ? min_interval_ : idle_interval_;
  // The cap can only delay a request: with the last frame at 5.0, an interval of 0.1 and a repaint
  // asked for at 5.02, the frame is due at 5.1.
  double due = next_repaint_ != kNone ? std::max(next_repaint_, last_frame_ + interval) : now + 3600.0;
  if (dragging) due = std::min(due, now + min_interval_);  // the window follows the pointer
  return std::max(0.0, due - now);
}

void FramePacer::input_arrived(double now) {
  prompt_ = true;
  next_repaint_ = std::min(next_repaint_, now);
}

void FramePacer::frame_started(double now) {
  prompt_ = false;
  last_frame_ = now;
  next_repaint_ = kNone;
}

void FramePacer::request(double now, double after, bool prompt) {
  next_repaint_ = std::min(next_repaint_, now + std::max(0.0, after));
  prompt_ = prompt_ || prompt;
}

}  // namespace platform::gui
