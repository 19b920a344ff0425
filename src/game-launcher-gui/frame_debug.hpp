#pragma once
// The frame-debug mode, on while POCKLET_FRAME_DEBUG is set (read every frame): the first
// frames and those after the splash left its first phase are described on standard error and
// appended to "pocklet_frame_debug.log" in the user's private runtime folder. The file is
// opened without following a symbolic link, so another user cannot point it elsewhere.

#include "platform/gui/window.hpp"

namespace game_launcher_gui {

inline constexpr const char* kFrameDebugVariable = "POCKLET_FRAME_DEBUG";
inline constexpr const char* kFrameDebugFile = "pocklet_frame_debug.log";

// One frame of the mode; `splash_left_active` once the splash is no longer in its first phase.
void frame_debug_record(double now, bool splash_left_active, float zoom, const platform::gui::WindowControl& window);

namespace testing {
// Back to frame 0 with no splash mark. Only for tests, between windows.
void reset_frame_debug();
}  // namespace testing

}  // namespace game_launcher_gui
