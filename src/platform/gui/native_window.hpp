#pragma once
// Setting up the window: the video system, the borderless window with its GL 3.3 core context
// (multisampled when the display has such a visual, else retried without), the toolkit's
// context and SDL backend, and the textures made for the application. Torn down in reverse.

#include "platform/gui/font_bake.hpp"
#include "platform/gui/gl.hpp"
#include "platform/gui/window.hpp"

#include <SDL.h>

#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace platform::gui {

class NativeWindow {
 public:
  // Fails with a readable message when no display is available (DISPLAY and WAYLAND_DISPLAY
  // unset or naming no server that answers, unless SDL_VIDEODRIVER names a driver) or the
  // window or context cannot be made.
  // A bake's atlas becomes the toolkit context's (waited for just before the context is made).
  static std::expected<std::unique_ptr<NativeWindow>, std::string> open(const WindowOptions& options,
                                                                        FontBake* fonts = nullptr);
  ~NativeWindow();
  NativeWindow(const NativeWindow&) = delete;
  NativeWindow& operator=(const NativeWindow&) = delete;

  SDL_Window* window() const { return window_; }
  Uint32 window_id() const { return SDL_GetWindowID(window_); }
  ImGuiContext* imgui() const { return imgui_; }
  bool wayland() const { return wayland_; }
  int samples() const { return samples_; }       // of the default framebuffer, 0 or 1 for none
  bool software_renderer() const { return software_; }
  // The framebuffer's size in pixels.
  void drawable_size(int& width, int& height) const { SDL_GL_GetDrawableSize(window_, &width, &height); }
  // A straight-alpha image as a premultiplied texture, deleted with the window.
  ImTextureID upload_texture(const Image& image);

 private:
  NativeWindow() = default;
  bool sdl_ = false;
  SDL_Window* window_ = nullptr;
  SDL_GLContext gl_ = nullptr;
  ImGuiContext* imgui_ = nullptr;
  bool backend_ = false;
  bool wayland_ = false;
  bool software_ = false;
  int samples_ = 0;
  std::vector<GLuint> textures_;
};

// The back buffer of the frame just drawn (RGBA, top row first, opaque).
Image capture_back_buffer(int width, int height);

}  // namespace platform::gui
