#pragma once
// The comparator of the window figures: a plain toolkit window (SDL2, OpenGL 3.3, the
// toolkit's own OpenGL renderer and default font handling) of the sync window's size drawing a
// comparable screen: a full-window gradient, a title strip with two round buttons, a header,
// a card with two labelled progress bars and two buttons in the footer.

#include <functional>

namespace bench_gui {

struct BareOptions {
  int width = 576, height = 367;
  int msaa_samples = 4;
  // The suite's scheme done plainly: a single-sample window, the UI drawn every frame with
  // msaa_samples into a framebuffer of its own, resolved and laid over the window by a
  // full-window pass.
  bool layered = false;
  double frame_rate = 0;  // cap; 0 = uncapped
  // Called after each frame is drawn, before it is shown: returns false to stop. `hide` hides
  // the window (as a minimised window is unmapped).
  std::function<bool(int frame, bool& hide)> after_frame;
};

// Runs the window until after_frame says stop; returns false when it could not be opened.
bool run_bare_window(const BareOptions& options);

}  // namespace bench_gui
