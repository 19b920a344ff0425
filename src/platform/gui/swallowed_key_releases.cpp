#include "platform/gui/swallowed_key_releases.hpp"

#include <SDL_syswm.h>
#include <X11/XKBlib.h>

#include <utility>

namespace platform::gui {
namespace {

// Keeps the X key events and drops the other X events SDL would now queue; chains to a filter
// set before.
struct PreviousFilter {
  SDL_EventFilter filter = nullptr;
  void* data = nullptr;
};
PreviousFilter g_previous;

int keep_key_events(void*, SDL_Event* e) {
  if (e->type == SDL_SYSWMEVENT) {
    const SDL_SysWMmsg* msg = e->syswm.msg;
    if (!msg || msg->subsystem != SDL_SYSWM_X11) return 0;
    const int type = msg->msg.x11.event.type;
    return type == KeyPress || type == KeyRelease ? 1 : 0;
  }
  return g_previous.filter ? g_previous.filter(g_previous.data, e) : 1;
}

Uint16 modifier_of(SDL_Keycode key) {
  switch (key) {
    case SDLK_LCTRL: return KMOD_LCTRL;
    case SDLK_RCTRL: return KMOD_RCTRL;
    case SDLK_LSHIFT: return KMOD_LSHIFT;
    case SDLK_RSHIFT: return KMOD_RSHIFT;
    case SDLK_LALT: return KMOD_LALT;
    case SDLK_RALT: return KMOD_RALT;
    case SDLK_LGUI: return KMOD_LGUI;
    case SDLK_RGUI: return KMOD_RGUI;
    default: return 0;
  }
}

}  // namespace

bool SwallowedKeyReleases::enable(SDL_Window* window) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return false;
  Bool supported = False;
  if (!XkbGetDetectableAutoRepeat(info.info.x11.display, &supported) || !supported) return false;
  SDL_GetEventFilter(&g_previous.filter, &g_previous.data);
  SDL_SetEventFilter(keep_key_events, nullptr);
  SDL_EventState(SDL_SYSWMEVENT, SDL_ENABLE);
  active_ = true;
  return true;
}

SwallowedKeyReleases::~SwallowedKeyReleases() {
  if (!active_) return;
  SDL_EventState(SDL_SYSWMEVENT, SDL_DISABLE);
  SDL_SetEventFilter(g_previous.filter, g_previous.data);
  g_previous = {};
}

void SwallowedKeyReleases::take(const SDL_Event& e, std::vector<SDL_Event>& out) {
  if (!active_) {
    out.push_back(e);
    return;
  }
  // SDL sends a release's key-up right after the X event or not at all.
  if (e.type == SDL_KEYUP) awaiting_release_.reset();
  if (awaiting_release_) {
    const unsigned keycode = *std::exchange(awaiting_release_, std::nullopt);
    if (auto key = keys_.find(keycode); key != keys_.end()) {
      SDL_Event release{};
      release.type = SDL_KEYUP;
      release.key.timestamp = e.common.timestamp;
      release.key.windowID = SDL_GetKeyboardFocus() ? SDL_GetWindowID(SDL_GetKeyboardFocus()) : 0;
      release.key.state = SDL_RELEASED;
      release.key.keysym = key->second;
      const Uint16 modifier = modifier_of(key->second.sym);
      modifiers_ = static_cast<Uint16>(modifiers_ & ~modifier);
      stale_modifiers_ = static_cast<Uint16>(stale_modifiers_ | modifier);
      release.key.keysym.mod = modifiers_;
      out.push_back(release);
      dropped_.insert(keycode);
    }
  }
  if (e.type == SDL_SYSWMEVENT) {
    const SDL_SysWMmsg* msg = e.syswm.msg;
    if (!msg || msg->subsystem != SDL_SYSWM_X11) return;
    const XEvent& x = msg->msg.x11.event;
    if (x.type == KeyPress) awaiting_press_ = x.xkey.keycode;
    if (x.type == KeyRelease) awaiting_release_ = x.xkey.keycode;
    return;
  }
  if (e.type == SDL_KEYDOWN || e.type == SDL_KEYUP) {
    SDL_Event key = e;
    if (e.type == SDL_KEYDOWN && awaiting_press_) {
      keys_[*awaiting_press_] = e.key.keysym;
      if (dropped_.erase(*awaiting_press_) > 0) key.key.repeat = 0;
    }
    awaiting_press_.reset();
    // SDL counts a modifier whose release it dropped as held until that key's next event.
    stale_modifiers_ = static_cast<Uint16>(stale_modifiers_ & ~modifier_of(e.key.keysym.sym));
    key.key.keysym.mod = modifiers_ = static_cast<Uint16>(e.key.keysym.mod & ~stale_modifiers_);
    out.push_back(key);
    return;
  }
  out.push_back(e);
}

}  // namespace platform::gui
