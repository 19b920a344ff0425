#pragma once
// SDL's X11 driver takes a key release for key repeat and drops it when a press of the same key
// within 2 ms waits anywhere in the X queue, so taps with no gap between them (a script, a
// macro keyboard, a fast typist's double letter) reach the application as one press and
// repeats. The X server reports held keys without releases (detectable auto-repeat, which SDL
// turns on), so a release followed by a press is always two taps. With the X events themselves
// on SDL's event stream, this puts each dropped release back where it happened and turns the
// repeat that follows into a fresh press.

#include <SDL.h>

#include <map>
#include <optional>
#include <set>
#include <vector>

namespace platform::gui {

class SwallowedKeyReleases {
 public:
  // Puts the X server's key events on SDL's event stream (and nothing else of the X events, so
  // they wake the loop no more than the key events do). Does nothing unless the window is on X11
  // with detectable auto-repeat on; returns whether the mend is active.
  bool enable(SDL_Window* window);
  ~SwallowedKeyReleases();
  SwallowedKeyReleases() = default;
  SwallowedKeyReleases(const SwallowedKeyReleases&) = delete;
  SwallowedKeyReleases& operator=(const SwallowedKeyReleases&) = delete;

  // Called for every event taken from SDL, in order, at once (an X event's details live only
  // until the next poll): appends to `out` what the loop sees for it, a dropped release first.
  void take(const SDL_Event& e, std::vector<SDL_Event>& out);

 private:
  bool active_ = false;
  std::optional<unsigned> awaiting_press_;    // X keycode whose SDL key-down comes next
  std::optional<unsigned> awaiting_release_;  // X keycode whose SDL key-up comes next, if SDL sends it
  std::map<unsigned, SDL_Keysym> keys_;       // X keycode → SDL key, learnt from the presses
  std::set<unsigned> dropped_;                // keys whose release SDL dropped: their next repeat is a press
  Uint16 modifiers_ = 0;                      // the modifiers held after the last key event
  Uint16 stale_modifiers_ = 0;                // dropped modifier releases SDL has not caught up with
};

}  // namespace platform::gui
