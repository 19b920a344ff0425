#include "platform/gui/sdl_input.hpp"

#include <cmath>

namespace platform::gui {
namespace {

unsigned modifiers_of(Uint16 mod) {
  unsigned m = 0;
  if (mod & KMOD_CTRL) m |= kModCtrl;
  if (mod & KMOD_SHIFT) m |= kModShift;
  if (mod & KMOD_ALT) m |= kModAlt;
  if (mod & KMOD_GUI) m |= kModSuper;
  return m;
}

int button_index(Uint8 button) {
  switch (button) {
    case SDL_BUTTON_LEFT: return 0;
    case SDL_BUTTON_RIGHT: return 1;
    case SDL_BUTTON_MIDDLE: return 2;
    case SDL_BUTTON_X1: return 3;
    case SDL_BUTTON_X2: return 4;
    default: return -1;
  }
}

}  // namespace

RawInputEvent classify(const SDL_Event& e, float zoom, std::size_t native_index) {
  RawInputEvent r;
  r.native = native_index;
  r.modifiers = SDL_GetModState();
  if (e.type == SDL_MOUSEMOTION) {
    r.kind = RawInputEvent::Kind::PointerMoved;
    r.pos = {e.motion.x / zoom, e.motion.y / zoom};
  } else if (e.type == SDL_MOUSEBUTTONDOWN || e.type == SDL_MOUSEBUTTONUP) {
    r.kind = RawInputEvent::Kind::PointerButton;
    r.pos = {e.button.x / zoom, e.button.y / zoom};
    r.button = e.button.button == SDL_BUTTON_LEFT ? 0 : e.button.button == SDL_BUTTON_RIGHT ? 1 : 2;
    r.pressed = e.type == SDL_MOUSEBUTTONDOWN;
  }
  return r;
}

SDL_Event to_native(const RawInputEvent& r, float zoom, Uint32 window_id) {
  SDL_Event e{};
  if (r.kind == RawInputEvent::Kind::PointerButton) {
    e.type = r.pressed ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
    e.button.windowID = window_id;
    e.button.button = r.button == 0 ? SDL_BUTTON_LEFT : r.button == 1 ? SDL_BUTTON_RIGHT : SDL_BUTTON_MIDDLE;
    e.button.state = r.pressed ? SDL_PRESSED : SDL_RELEASED;
    e.button.x = static_cast<Sint32>(std::lround(r.pos.x * zoom));
    e.button.y = static_cast<Sint32>(std::lround(r.pos.y * zoom));
    e.button.clicks = 1;
  } else {
    e.type = SDL_MOUSEMOTION;
    e.motion.windowID = window_id;
    e.motion.x = static_cast<Sint32>(std::lround(r.pos.x * zoom));
    e.motion.y = static_cast<Sint32>(std::lround(r.pos.y * zoom));
  }
  return e;
}

bool queue_input(const SDL_Event& e, unsigned& last_modifiers, InputQueue& queue) {
  InputEvent q;
  switch (e.type) {
    case SDL_KEYDOWN:
    case SDL_KEYUP: {
      // The event carries the modifiers held once it happened (a Ctrl press includes Ctrl).
      const unsigned mods = modifiers_of(e.key.keysym.mod);
      if (mods != last_modifiers) {
        InputEvent m;
        m.kind = InputEvent::Kind::Modifiers;
        m.modifiers = last_modifiers = mods;
        queue.push(m);
      }
      q.kind = InputEvent::Kind::Key;
      q.code = e.key.keysym.scancode;
      q.down = e.type == SDL_KEYDOWN;
      break;
    }
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
      q.kind = InputEvent::Kind::MouseButton;
      q.code = button_index(e.button.button);
      if (q.code < 0) return true;
      q.down = e.type == SDL_MOUSEBUTTONDOWN;
      q.pos = ImVec2(static_cast<float>(e.button.x), static_cast<float>(e.button.y));
      break;
    case SDL_MOUSEMOTION:
      q.kind = InputEvent::Kind::MouseMove;
      q.pos = ImVec2(static_cast<float>(e.motion.x), static_cast<float>(e.motion.y));
      break;
    case SDL_MOUSEWHEEL:
      q.kind = InputEvent::Kind::Wheel;
      q.wheel = ImVec2(e.wheel.x > 0 ? 1.0f : e.wheel.x < 0 ? -1.0f : 0.0f,
                       e.wheel.y > 0 ? 1.0f : e.wheel.y < 0 ? -1.0f : 0.0f);
      break;
    case SDL_TEXTINPUT:
      q.kind = InputEvent::Kind::Text;
      q.text = e.text.text;
      break;
    case SDL_WINDOWEVENT:
      // Keys held when the focus went never send their release here: they count as up from
      // this point of the queue on. The toolkit's backend still sees the focus change.
      if (e.window.event == SDL_WINDOWEVENT_FOCUS_LOST) {
        q.kind = InputEvent::Kind::Release;
        last_modifiers = 0;
        queue.push(std::move(q));
      }
      if (e.window.event == SDL_WINDOWEVENT_LEAVE) {
        q.kind = InputEvent::Kind::PointerLeft;
        queue.push(std::move(q));
      }
      return false;
    default:
      return false;
  }
  queue.push(std::move(q));
  return true;
}

}  // namespace platform::gui
