#include "desktop/key_scancodes.hpp"

#include <SDL_scancode.h>
#include <imgui.h>

#include <array>

namespace desktop {
namespace {

// In key-name order; 0 (SDL_SCANCODE_UNKNOWN) where no physical key matches.
constexpr std::array<int, kKeyCount> kScancodes = [] {
  std::array<int, kKeyCount> s{};
  const int named[] = {
      SDL_SCANCODE_DOWN, SDL_SCANCODE_LEFT, SDL_SCANCODE_RIGHT, SDL_SCANCODE_UP, SDL_SCANCODE_ESCAPE,
      SDL_SCANCODE_TAB, SDL_SCANCODE_BACKSPACE, SDL_SCANCODE_RETURN, SDL_SCANCODE_SPACE, SDL_SCANCODE_INSERT,
      SDL_SCANCODE_DELETE, SDL_SCANCODE_HOME, SDL_SCANCODE_END, SDL_SCANCODE_PAGEUP, SDL_SCANCODE_PAGEDOWN,
      SDL_SCANCODE_COPY, SDL_SCANCODE_CUT, SDL_SCANCODE_PASTE,
      SDL_SCANCODE_SEMICOLON /* Colon: shifted */, SDL_SCANCODE_COMMA, SDL_SCANCODE_BACKSLASH, SDL_SCANCODE_SLASH,
      SDL_SCANCODE_BACKSLASH /* Pipe */, SDL_SCANCODE_SLASH /* Questionmark */, SDL_SCANCODE_1 /* ! */,
      SDL_SCANCODE_LEFTBRACKET, SDL_SCANCODE_RIGHTBRACKET, SDL_SCANCODE_LEFTBRACKET, SDL_SCANCODE_RIGHTBRACKET,
      SDL_SCANCODE_GRAVE, SDL_SCANCODE_MINUS, SDL_SCANCODE_PERIOD, SDL_SCANCODE_EQUALS /* Plus */,
      SDL_SCANCODE_EQUALS, SDL_SCANCODE_SEMICOLON, SDL_SCANCODE_APOSTROPHE};
  std::size_t i = 0;
  for (int code : named) s[i++] = code;
  s[i++] = SDL_SCANCODE_0;
  for (int d = 1; d <= 9; ++d) s[i++] = SDL_SCANCODE_1 + (d - 1);
  for (int l = 0; l < 26; ++l) s[i++] = SDL_SCANCODE_A + l;
  for (int f = 1; f <= 12; ++f) s[i++] = SDL_SCANCODE_F1 + (f - 1);
  for (int f = 13; f <= 24; ++f) s[i++] = SDL_SCANCODE_F13 + (f - 13);
  for (int f = 25; f <= 35; ++f) s[i++] = 0;
  const int tail[] = {SDL_SCANCODE_AC_BACK, SDL_SCANCODE_LSHIFT, SDL_SCANCODE_RSHIFT, SDL_SCANCODE_LCTRL,
                      SDL_SCANCODE_RCTRL,   SDL_SCANCODE_LALT,   SDL_SCANCODE_RALT,   SDL_SCANCODE_LGUI,
                      SDL_SCANCODE_RGUI,    SDL_SCANCODE_NONUSBACKSLASH};
  for (int code : tail) s[i++] = code;
  return s;
}();

}  // namespace

std::optional<int> key_scancode(KeyCode key) {
  if (key >= kKeyCount || kScancodes[key] == 0) return std::nullopt;
  return kScancodes[key];
}

bool key_held(KeyCode key) {
  const auto code = key_scancode(key);
  if (!code) return false;
  const ImGuiIO& io = ImGui::GetIO();
  return *code < static_cast<int>(IM_ARRAYSIZE(io.KeysDown)) && io.KeysDown[*code];
}

}  // namespace desktop
