/*
 * Replays queued events into one persistent state, stopping where a further event would hide or
 * reorder something the frame must show. The window loop pushes events, next_frame() applies as
 * many as fit, and apply_input() copies the result into the toolkit. Keys, modifiers, buttons and
 * the pointer carry over between frames; wheel and text start empty in each.
 */
#include "platform/gui/input_queue.hpp"

#include <algorithm>
#include <cfloat>
#include <utility>

namespace platform::gui {

void InputQueue::push(InputEvent event) { events_.push_back(std::move(event)); }

const InputState& InputQueue::next_frame(bool text_field_active) {
  state_.wheel = {};
  state_.text.clear();
  std::bitset<kInputKeyCount> keys_changed;
  std::array<bool, kInputButtonCount> buttons_changed{};
  bool any_key_changed = false, any_button_changed = false, modifiers_changed = false, wheeled = false;
  bool moved_while_held = false;  // a frame must show the button held where the pointer went
  // The toolkit reads a press together with the frame's modifiers (Ctrl+Q, Ctrl+click): once
  // something went down, a modifier change belongs to a later frame.
  bool pressed = false;

  using K = InputEvent::Kind;
  while (!events_.empty()) {
    // A return inside the switch leaves this event at the front, so the next frame begins with it;
    // a break leads to the pop below.
    const InputEvent& e = events_.front();
    switch (e.kind) {
      case K::Key: {
        if (e.code < 0 || e.code >= kInputKeyCount) break;
        // A repeated down or up changes nothing, so it is dropped and does not end the frame.
        if (state_.keys[e.code] == e.down) break;
        if (keys_changed[e.code] || !state_.text.empty() || any_button_changed) return state_;
        state_.keys[e.code] = e.down;
        keys_changed[e.code] = true;
        any_key_changed = true;
        pressed = pressed || e.down;
        break;
      }
      case K::Modifiers:
        if (state_.modifiers == e.modifiers) break;
        if (modifiers_changed || pressed) return state_;
        state_.modifiers = e.modifiers;
        modifiers_changed = true;
        break;
      case K::MouseButton: {
        if (e.code < 0 || e.code >= kInputButtonCount) break;
        // The press happens where its event says, before the button changes.
        if (state_.buttons[e.code] == e.down) break;
        if (buttons_changed[e.code] || wheeled || (!e.down && moved_while_held)) return state_;
        // A frame has one pointer position, so two buttons can change together only at the same
        // spot.
        if (any_button_changed && state_.pointer && (state_.pointer->x != e.pos.x || state_.pointer->y != e.pos.y))
          return state_;
        state_.buttons[e.code] = e.down;
        state_.pointer = e.pos;
        buttons_changed[e.code] = true;
        any_button_changed = true;
        pressed = pressed || e.down;
        break;
      }
      case K::MouseMove:
        // The frame's click, wheel, key or text belongs to the old position, so the move waits;
        // plain moves in a row collapse into the last one.
        if (any_button_changed || wheeled || any_key_changed || !state_.text.empty()) return state_;
        state_.pointer = e.pos;
        for (bool held : state_.buttons) moved_while_held = moved_while_held || held;
        break;
      case K::PointerLeft:
        if (any_button_changed || wheeled || any_key_changed || !state_.text.empty()) return state_;
        // A drag goes on outside the window: its moves keep coming.
        if (std::none_of(state_.buttons.begin(), state_.buttons.end(), [](bool held) { return held; }))
          state_.pointer.reset();
        break;
      case K::Wheel:
        if (any_button_changed) return state_;
        state_.wheel.x += e.wheel.x;
        state_.wheel.y += e.wheel.y;
        wheeled = true;
        break;
      case K::Text:
        // Without an active text field, a key and the text it produced may share a frame.
        if ((text_field_active && any_key_changed) || any_button_changed) return state_;
        state_.text += e.text;
        break;
      case K::Release:
        state_.keys.reset();
        state_.modifiers = 0;
        state_.buttons = {};
        break;
    }
    events_.pop_front();
  }
  return state_;
}

void apply_input(const InputState& state, float zoom, ImGuiIO& io) {
  for (int k = 0; k < kInputKeyCount && k < IM_ARRAYSIZE(io.KeysDown); ++k) io.KeysDown[k] = state.keys[k];
  io.KeyCtrl = (state.modifiers & kModCtrl) != 0;
  io.KeyShift = (state.modifiers & kModShift) != 0;
  io.KeyAlt = (state.modifiers & kModAlt) != 0;
  io.KeySuper = (state.modifiers & kModSuper) != 0;
  for (int b = 0; b < kInputButtonCount; ++b) io.MouseDown[b] = state.buttons[b];
  // The wheel is added to what the toolkit already holds, while keys, buttons and the pointer are
  // overwritten.
  io.MouseWheel += state.wheel.y;
  io.MouseWheelH += state.wheel.x;
  if (!state.text.empty()) io.AddInputCharactersUTF8(state.text.c_str());
  // 300 pixels at a zoom of 1.5 are 200 points; -FLT_MAX is the toolkit's mark for no pointer.
  io.MousePos = state.pointer ? ImVec2(state.pointer->x / zoom, state.pointer->y / zoom) : ImVec2(-FLT_MAX, -FLT_MAX);
}

}  // namespace platform::gui
