#include "platform/gui/native_window.hpp"

#include <backends/imgui_impl_sdl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace platform::gui {
namespace {

bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

// "no display to open the window on (cannot connect to DISPLAY \":77\")".
std::string unreachable_display_text() {
  std::string text = "no display to open the window on (cannot connect to";
  const char* separator = "";
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    if (!env_set(name)) continue;
    text += fmt::format("{} {} \"{}\"", separator, name, std::getenv(name));
    separator = " or";
  }
  return text + ")";
}

void set_icon(SDL_Window* window, const Image& icon) {
  SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormatFrom(const_cast<unsigned char*>(icon.rgba.data()), icon.width,
                                                            icon.height, 32, icon.width * 4, SDL_PIXELFORMAT_ABGR8888);
  if (!surface) return;
  SDL_SetWindowIcon(window, surface);
  SDL_FreeSurface(surface);
}

}  // namespace

std::expected<std::unique_ptr<NativeWindow>, std::string> NativeWindow::open(const WindowOptions& options,
                                                                           FontBake* fonts) {
  if (!env_set("SDL_VIDEODRIVER") && !env_set("DISPLAY") && !env_set("WAYLAND_DISPLAY"))
    return std::unexpected(std::string("no display to open the window on (DISPLAY is not set)"));
  // SDL reads the window's WM class from this variable while its video system starts. Ours
  // is taken away again afterwards, or every program this one starts would inherit it and
  // its windows would carry our class (a value the user set stays).
  const bool set_class = !options.app_id.empty() && !std::getenv("SDL_VIDEO_X11_WMCLASS");
  if (set_class) SDL_setenv("SDL_VIDEO_X11_WMCLASS", options.app_id.c_str(), 1);
  SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");

  std::unique_ptr<NativeWindow> w(new NativeWindow);
  const int initialised = SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS);
  if (set_class) ::unsetenv("SDL_VIDEO_X11_WMCLASS");
  if (initialised != 0)
    return std::unexpected(std::string("cannot initialise the video system: ") + SDL_GetError());
  w->sdl_ = true;
  const char* driver = SDL_GetCurrentVideoDriver();
  const std::string_view driver_name = driver ? driver : "";
  // When no X or Wayland server answers, SDL falls back to a driver that draws off-screen:
  // the program would run on with a window nobody can see. Only a driver asked for by name
  // (SDL_VIDEODRIVER, as tests do) may be something else.
  if (!env_set("SDL_VIDEODRIVER") && driver_name != "x11" && driver_name != "wayland")
    return std::unexpected(unreachable_display_text());
  w->wayland_ = driver_name == "wayland";

  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  const int width = static_cast<int>(std::lround(options.inner_size.x));
  const int height = static_cast<int>(std::lround(options.inner_size.y));
  Uint32 flags = SDL_WINDOW_OPENGL | SDL_WINDOW_SHOWN;
  if (!options.desktop_frame) flags |= SDL_WINDOW_BORDERLESS;
  if (options.resizable) flags |= SDL_WINDOW_RESIZABLE;
  // Software rasterisers offer at most 4 samples; a display without the visual gets none.
  for (int samples = options.msaa_samples;;) {
    SDL_GL_SetAttribute(SDL_GL_MULTISAMPLEBUFFERS, samples > 1 ? 1 : 0);
    SDL_GL_SetAttribute(SDL_GL_MULTISAMPLESAMPLES, samples > 1 ? samples : 0);
    w->window_ = SDL_CreateWindow(options.title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, width,
                                  height, flags);
    if (w->window_ || samples <= 1) break;
    samples = 0;
  }
  if (!w->window_) return std::unexpected(std::string("cannot create the window: ") + SDL_GetError());
  if (options.icon && options.icon->width > 0) set_icon(w->window_, *options.icon);

  w->gl_ = SDL_GL_CreateContext(w->window_);
  if (!w->gl_) return std::unexpected(std::string("cannot create an OpenGL 3.3 context: ") + SDL_GetError());
  SDL_GL_MakeCurrent(w->window_, w->gl_);
  SDL_GL_SetSwapInterval(0);  // unsupported under some X servers; the loop paces itself
  SDL_GL_GetAttribute(SDL_GL_MULTISAMPLESAMPLES, &w->samples_);
  const char* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
  w->software_ = renderer && software_rasteriser(renderer);

  w->imgui_ = ImGui::CreateContext(fonts ? &fonts->wait() : nullptr);
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  w->backend_ = ImGui_ImplSDL2_InitForOpenGL(w->window_, w->gl_);
  return w;
}

NativeWindow::~NativeWindow() {
  if (!textures_.empty()) glDeleteTextures(static_cast<GLsizei>(textures_.size()), textures_.data());
  if (backend_) ImGui_ImplSDL2_Shutdown();
  if (imgui_) ImGui::DestroyContext(imgui_);
  if (gl_) SDL_GL_DeleteContext(gl_);
  if (window_) SDL_DestroyWindow(window_);
  if (sdl_) SDL_Quit();
}

ImTextureID NativeWindow::upload_texture(const Image& image) {
  std::vector<unsigned char> premultiplied(image.rgba.size());
  for (std::size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
    const unsigned a = image.rgba[i + 3];
    for (int c = 0; c < 3; ++c) premultiplied[i + c] = static_cast<unsigned char>((image.rgba[i + c] * a + 127) / 255);
    premultiplied[i + 3] = static_cast<unsigned char>(a);
  }
  const GLuint id = create_texture(GL_LINEAR, GL_RGBA, image.width, image.height, GL_RGBA, premultiplied.data());
  textures_.push_back(id);
  return texture_id(id);
}

Image capture_back_buffer(int width, int height) {
  Image image;
  image.width = width;
  image.height = height;
  std::vector<unsigned char> rows(static_cast<std::size_t>(width) * height * 4);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadBuffer(GL_BACK);
  glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, rows.data());
  image.rgba.resize(rows.size());
  const std::size_t stride = static_cast<std::size_t>(width) * 4;
  for (int y = 0; y < height; ++y)  // GL rows run bottom-up
    std::copy_n(rows.data() + (height - 1 - y) * stride, stride, image.rgba.data() + y * stride);
  for (std::size_t i = 3; i < image.rgba.size(); i += 4) image.rgba[i] = 255;  // the window is opaque
  return image;
}

}  // namespace platform::gui
