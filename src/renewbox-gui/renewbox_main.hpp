#pragma once
#include "platform/gui/window.hpp"

namespace renewbox_gui {
// The window's description: title and id, the fixed 576 × 367.2 size, 4 samples, the icon.
platform::gui::WindowOptions renewbox_window_options();
// Sets up logging, reads RENEWBOX_MOCK, opens the window and runs it until it closes. Returns
// the process exit status: 0, or 1 after "Error: {}" on standard error when the window could
// not run.
int renewbox_main();
}  // namespace renewbox_gui
