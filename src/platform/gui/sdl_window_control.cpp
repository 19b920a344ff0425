#include "platform/gui/sdl_window_control.hpp"

#include <cmath>

namespace platform::gui {

ImVec2 SdlWindowControl::content_size() const {
  int w = 0, h = 0;
  SDL_GetWindowSize(window_, &w, &h);
  return {w / zoom_, h / zoom_};
}

int SdlWindowControl::px(float points) const { return static_cast<int>(std::lround(points * zoom_)); }

void SdlWindowControl::send(WindowCommand command) {
  // The picture is taken after the frame is drawn and before it is shown, not with the
  // commands applied after it.
  if (command.kind == WindowCommand::Kind::Screenshot) {
    screenshot_requested_ = true;
    return;
  }
  commands_.push_back(command);
}

bool SdlWindowControl::apply_commands() {
  bool close_next = false;
  bool cancelled = false;
  for (const auto& c : commands_) {
    using K = WindowCommand::Kind;
    switch (c.kind) {
      case K::Close: close_next = true; break;
      case K::CancelClose: cancelled = true; break;
      case K::Focus: SDL_RaiseWindow(window_); break;
      case K::StartDrag: start_drag(c.size); break;
      case K::Minimize:
        if (c.flag) SDL_MinimizeWindow(window_);
        else SDL_RestoreWindow(window_);
        break;
      case K::Resizable: SDL_SetWindowResizable(window_, c.flag ? SDL_TRUE : SDL_FALSE); break;
      case K::MinInnerSize: SDL_SetWindowMinimumSize(window_, px(c.size.x), px(c.size.y)); break;
      case K::MaxInnerSize: SDL_SetWindowMaximumSize(window_, px(c.size.x), px(c.size.y)); break;
      case K::InnerSize: SDL_SetWindowSize(window_, px(c.size.x), px(c.size.y)); break;
      case K::Maximized:
        if (c.flag) SDL_MaximizeWindow(window_);
        else SDL_RestoreWindow(window_);
        break;
      case K::TitlebarButtons: break;  // the desktop's frame, where there is one, keeps its buttons
      case K::Fullscreen: SDL_SetWindowFullscreen(window_, c.flag ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0); break;
      case K::Screenshot: break;  // never queued (send)
    }
  }
  commands_.clear();
  const bool close_now = close_requested_ && !cancelled;
  close_requested_ = close_next;
  return close_now;
}

void SdlWindowControl::window_event(const SDL_Event& e, Uint32 window_id) {
  if (e.type == SDL_QUIT) request_close();
  if (e.type != SDL_WINDOWEVENT || e.window.windowID != window_id) return;
  switch (e.window.event) {
    case SDL_WINDOWEVENT_CLOSE: request_close(); break;
    case SDL_WINDOWEVENT_HIDDEN: hidden_ = true; break;
    case SDL_WINDOWEVENT_SHOWN:
    case SDL_WINDOWEVENT_EXPOSED: hidden_ = false; break;
    default: break;
  }
}

void SdlWindowControl::start_drag(ImVec2 pressed_at) {
  int gx = 0, gy = 0;
  if (!(SDL_GetGlobalMouseState(&gx, &gy) & SDL_BUTTON_LMASK)) return;
  dragging_ = true;
  SDL_GetWindowPosition(window_, &drag_window_.x, &drag_window_.y);
  drag_pointer_ = {gx, gy};
  if (pressed_at.x > 0 || pressed_at.y > 0)
    drag_pointer_ = {drag_window_.x + static_cast<int>(std::lround(pressed_at.x * zoom_)),
                     drag_window_.y + static_cast<int>(std::lround(pressed_at.y * zoom_))};
}

void SdlWindowControl::update_drag() {
  if (!dragging_) return;
  int gx = 0, gy = 0;
  const Uint32 buttons = SDL_GetGlobalMouseState(&gx, &gy);
  SDL_SetWindowPosition(window_, drag_window_.x + gx - drag_pointer_.x, drag_window_.y + gy - drag_pointer_.y);
  if (!(buttons & SDL_BUTTON_LMASK)) dragging_ = false;
}

}  // namespace platform::gui
