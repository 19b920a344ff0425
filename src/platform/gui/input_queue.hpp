#pragma once
// Input events queued in arrival order and handed to the frames so that no transition is lost:
// the toolkit of this version samples key and button states once per frame, so a key that went
// down and up again between two frames would never be seen. Each frame takes events in order
// until one would change a key, button or modifier that already changed in that frame, change
// the modifiers after a press (the press is seen with the modifiers held when it happened), or
// mix text with key changes while a text field listens; the rest wait for the next frame. A tap
// shorter than a frame is therefore a press in one frame and a release in the next.
// No window or toolkit is needed: the window loop feeds it and copies the state into the
// toolkit (see apply_input).

#include <imgui.h>

#include <array>
#include <bitset>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>

namespace platform::gui {

enum InputModifier : unsigned { kModCtrl = 1, kModShift = 2, kModAlt = 4, kModSuper = 8 };

inline constexpr int kInputKeyCount = 512;   // key codes are the window system's scancodes
inline constexpr int kInputButtonCount = 5;  // 0 primary, 1 secondary, 2 middle, 3 and 4 extra

struct InputEvent {
  enum class Kind {
    Key,          // code, down
    Modifiers,    // modifiers: the whole set held after the change
    MouseButton,  // code (button), down, pos
    MouseMove,    // pos
    Wheel,        // wheel
    Text,         // text, UTF-8
    Release,      // focus lost: every key, modifier and button counts as up
    PointerLeft,  // the pointer left the window: where it is stays unknown until it moves in
  };
  Kind kind = Kind::Key;
  int code = 0;
  bool down = false;
  unsigned modifiers = 0;
  ImVec2 pos{};  // pixels, window-relative
  ImVec2 wheel{};
  std::string text;
};

// What one frame sees.
struct InputState {
  std::bitset<kInputKeyCount> keys;
  unsigned modifiers = 0;
  std::array<bool, kInputButtonCount> buttons{};
  std::optional<ImVec2> pointer;  // pixels; unknown until the first pointer event and while outside
  // This frame only:
  ImVec2 wheel{};
  std::string text;
};

class InputQueue {
 public:
  void push(InputEvent event);
  // Takes the events of the next frame and returns the state that frame sees. With
  // `text_field_active` (a text field had the keyboard last frame) text and key changes go to
  // separate frames, so a Tab typed between letters moves on after the letters before it.
  const InputState& next_frame(bool text_field_active);
  // Events left over for later frames: the loop runs the next frame at once.
  bool pending() const { return !events_.empty(); }
  const InputState& state() const { return state_; }

 private:
  std::deque<InputEvent> events_;
  InputState state_;
};

// Copies a frame's state into the toolkit after its backend started the frame. `zoom` is
// pixels per point. The pointer is where the frame's events left it, also in frames that took
// no pointer event: the backend's own reading is of another moment (on X11 it can lag several
// moves behind), so the toolkit would hover or scroll where the pointer no longer was.
void apply_input(const InputState& state, float zoom, ImGuiIO& io);

}  // namespace platform::gui
