#pragma once
// The toasts and the play screen's actions (the library is in library.hpp, the play screen in
// play_screen.hpp): the screens draw with the toolkit and return what the user asked for,
// which the frame loop carries out after drawing.

#include <imgui.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desktop/save_slots.hpp"
#include "platform/gui/context.hpp"

namespace desktop {

struct StatusToast {
  std::string text;
  std::chrono::steady_clock::time_point shown_at;
  bool error = false;
};

// What the play screen's controls ask for, applied in the order collected.
struct PlayAction {
  enum class Kind : std::uint8_t {
    BackToLibrary = 0,
    SaveNow = 1,
    AskRestart = 2,
    ToggleCable = 3,
    ToggleFullscreen = 4,
    ToggleIntegerScaling = 5,
    ScreenSize = 6,
    OpenControls = 7,
    OpenFriends = 8,
  };
  Kind kind;
  bool to_pc = false;
  std::uint32_t scale = 0;
  friend bool operator==(const PlayAction&, const PlayAction&) = default;
};

// Oldest first, stacked upwards from 16 points inside the bottom-right corner.
void draw_toasts(const platform::gui::Context& ctx, const std::vector<StatusToast>& toasts);

}  // namespace desktop
