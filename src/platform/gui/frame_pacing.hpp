#pragma once
// When the window loop draws its next frame. An idle window sleeps until input arrives or a
// repaint it asked for is due, and never draws faster than its cap: the full cap for frames that
// answer input or changed content, the idle cap (lower on a software rasteriser) for frames only
// an animation asked for. Times are seconds of the real monotonic clock.

#include <limits>

namespace platform::gui {

class FramePacer {
 public:
  // A rate of 0 means no cap.
  FramePacer(double max_frame_rate, double idle_frame_rate);

  // Seconds to wait from `now` for input before the next frame is due (0: draw now). With
  // nothing requested the wait is an hour: input wakes the loop earlier.
  double wait(double now, bool dragging) const;
  // Input or another thread's wake-up arrived: a frame at the full cap, as soon as it allows.
  void input_arrived(double now);
  // Whether the input that arrived lets the frame be drawn now (the full cap has passed).
  bool input_frame_due(double now) const { return now >= last_frame_ + min_interval_; }

  // Bookkeeping of the frame being drawn: requests before it are answered by it.
  void frame_started(double now);
  // After the frame: a repaint `after` seconds from `now`; `prompt` draws it at the full cap.
  void request(double now, double after, bool prompt);

  double idle_frame_rate() const { return idle_rate_; }

 private:
  static constexpr double kNone = std::numeric_limits<double>::infinity();
  double min_interval_ = 0, idle_interval_ = 0, idle_rate_ = 0;
  bool prompt_ = false;      // input or changed content since the last frame
  double last_frame_ = -1.0;
  double next_repaint_ = 0.0;  // absolute time of the earliest requested frame; the first at once
};

}  // namespace platform::gui
