// The key-release repair on a real X11 window (private Xvfb), fed the events SDL hands the loop
// for zero-gap Ctrl chords: the X server's key events in between SDL's own, with the releases
// SDL dropped missing and its modifier state left stale.
#include <gtest/gtest.h>

#include "private_x_server.hpp"

#include <deque>
#include <string>
#include <vector>

// The X headers' macros (None, Bool) would clash with the test framework's names above.
#include "platform/gui/swallowed_key_releases.hpp"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xlib.h>

const auto* const kPrivateX = ::testing::AddGlobalTestEnvironment(new gui_test::PrivateXEnvironment);

namespace platform::gui {
namespace {

constexpr unsigned kXControl = 37, kXQ = 24;  // X keycodes of Control_L and q

class SdlWindow {
 public:
  SdlWindow() {
    if (SDL_Init(SDL_INIT_VIDEO) != 0) return;
    window_ = SDL_CreateWindow("repair", 0, 0, 64, 64, SDL_WINDOW_HIDDEN);
  }
  ~SdlWindow() {
    if (window_) SDL_DestroyWindow(window_);
    SDL_Quit();
  }
  SDL_Window* get() const { return window_; }

 private:
  SDL_Window* window_ = nullptr;
};

// Builds the stream: X events (kept alive here, SDL's messages point at them) and SDL key events.
class Stream {
 public:
  void x(int type, unsigned keycode) {
    SDL_SysWMmsg& msg = messages_.emplace_back();
    SDL_VERSION(&msg.version);
    msg.subsystem = SDL_SYSWM_X11;
    msg.msg.x11.event.type = type;
    msg.msg.x11.event.xkey.keycode = keycode;
    SDL_Event e{};
    e.type = SDL_SYSWMEVENT;
    e.syswm.msg = &msg;
    events_.push_back(e);
  }
  void sdl(Uint32 type, SDL_Scancode code, SDL_Keycode sym, bool repeat, Uint16 mod) {
    SDL_Event e{};
    e.type = type;
    e.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
    e.key.repeat = repeat ? 1 : 0;
    e.key.keysym = {code, sym, mod, 0};
    events_.push_back(e);
  }
  const std::vector<SDL_Event>& events() const { return events_; }

 private:
  std::deque<SDL_SysWMmsg> messages_;
  std::vector<SDL_Event> events_;
};

std::string line(const SDL_Event& e) {
  std::string s = e.type == SDL_KEYDOWN ? "down " : "up ";
  s += e.key.keysym.sym == SDLK_LCTRL ? "ctrl" : SDL_GetKeyName(e.key.keysym.sym);
  if (e.key.repeat) s += " repeat";
  if (e.key.keysym.mod & KMOD_CTRL) s += " +ctrl";
  return s;
}

TEST(SwallowedKeyReleasesTest, ZeroGapCtrlChordsComeOutAsWholeTapsWithTheirModifiers) {
  SdlWindow window;
  ASSERT_NE(window.get(), nullptr) << SDL_GetError();
  SwallowedKeyReleases repair;
  ASSERT_TRUE(repair.enable(window.get())) << "an X11 window with detectable auto-repeat is expected";

  // Three Ctrl+Q taps, each key's release before the next press within 2 ms except the first
  // Q release (the next Q press came 6 ms later): SDL sends that one, still counting Ctrl held.
  Stream in;
  in.x(KeyPress, kXControl);
  in.sdl(SDL_KEYDOWN, SDL_SCANCODE_LCTRL, SDLK_LCTRL, false, KMOD_LCTRL);
  in.x(KeyPress, kXQ);
  in.sdl(SDL_KEYDOWN, SDL_SCANCODE_Q, SDLK_q, false, KMOD_LCTRL);
  in.x(KeyRelease, kXControl);  // dropped: the next Control press waits in the X queue
  in.x(KeyRelease, kXQ);
  in.sdl(SDL_KEYUP, SDL_SCANCODE_Q, SDLK_q, false, KMOD_LCTRL);
  in.x(KeyPress, kXControl);
  in.sdl(SDL_KEYDOWN, SDL_SCANCODE_LCTRL, SDLK_LCTRL, true, KMOD_LCTRL);
  in.x(KeyPress, kXQ);
  in.sdl(SDL_KEYDOWN, SDL_SCANCODE_Q, SDLK_q, false, KMOD_LCTRL);
  in.x(KeyRelease, kXControl);  // both dropped
  in.x(KeyRelease, kXQ);
  in.x(KeyPress, kXControl);
  in.sdl(SDL_KEYDOWN, SDL_SCANCODE_LCTRL, SDLK_LCTRL, true, KMOD_LCTRL);
  in.x(KeyPress, kXQ);
  in.sdl(SDL_KEYDOWN, SDL_SCANCODE_Q, SDLK_q, true, KMOD_LCTRL);
  in.x(KeyRelease, kXControl);
  in.sdl(SDL_KEYUP, SDL_SCANCODE_LCTRL, SDLK_LCTRL, false, 0);
  in.x(KeyRelease, kXQ);
  in.sdl(SDL_KEYUP, SDL_SCANCODE_Q, SDLK_q, false, 0);

  std::vector<SDL_Event> out;
  for (const SDL_Event& e : in.events()) repair.take(e, out);
  std::vector<std::string> lines;
  for (const SDL_Event& e : out) lines.push_back(line(e));
  const std::vector<std::string> want = {
      "down ctrl +ctrl", "down Q +ctrl", "up ctrl", "up Q",           // the first tap
      "down ctrl +ctrl", "down Q +ctrl", "up ctrl", "up Q",           // the second
      "down ctrl +ctrl", "down Q +ctrl", "up ctrl", "up Q",           // the third
  };
  EXPECT_EQ(lines, want);
}

}  // namespace
}  // namespace platform::gui
