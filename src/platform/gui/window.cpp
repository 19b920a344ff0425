#include "platform/gui/window.hpp"

#include "platform/gui/draw.hpp"
#include "platform/gui/gl.hpp"
#include "platform/gui/renderer.hpp"

#include <SDL.h>
#include <backends/imgui_impl_sdl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string_view>

namespace platform::gui {
namespace {

std::atomic<bool> g_fixed_clock{false};
std::atomic<long long> g_fixed_frames{0};

double real_clock() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

struct SdlQuitGuard {
  ~SdlQuitGuard() { SDL_Quit(); }
};
struct WindowGuard {
  SDL_Window* window = nullptr;
  ~WindowGuard() {
    if (window) SDL_DestroyWindow(window);
  }
};
struct GlContextGuard {
  SDL_GLContext context = nullptr;
  ~GlContextGuard() {
    if (context) SDL_GL_DeleteContext(context);
  }
};
struct ImGuiGuard {
  ImGuiContext* context = nullptr;
  bool backend = false;
  ~ImGuiGuard() {
    if (backend) ImGui_ImplSDL2_Shutdown();
    if (context) ImGui::DestroyContext(context);
  }
};

// Texture objects made for the application; deleted with the GL context.
struct Textures {
  std::vector<GLuint> ids;
  ~Textures() {
    if (!ids.empty()) glDeleteTextures(static_cast<GLsizei>(ids.size()), ids.data());
  }
};

ImTextureID upload(Textures& textures, const Image& image) {
  std::vector<unsigned char> premultiplied(image.rgba.size());
  for (std::size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
    const unsigned a = image.rgba[i + 3];
    for (int c = 0; c < 3; ++c) premultiplied[i + c] = static_cast<unsigned char>((image.rgba[i + c] * a + 127) / 255);
    premultiplied[i + 3] = static_cast<unsigned char>(a);
  }
  GLuint id = 0;
  glGenTextures(1, &id);
  glBindTexture(GL_TEXTURE_2D, id);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, image.width, image.height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
               premultiplied.data());
  textures.ids.push_back(id);
  return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(id));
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

class SdlWindowControl final : public WindowControl {
 public:
  SdlWindowControl(SDL_Window* window, float zoom, bool wayland) : window_(window), zoom_(zoom), wayland_(wayland) {}

  bool close_requested() const override { return close_requested_; }
  bool minimized() const override { return (SDL_GetWindowFlags(window_) & SDL_WINDOW_MINIMIZED) != 0; }
  bool occluded() const override { return hidden_; }
  bool maximized() const override { return (SDL_GetWindowFlags(window_) & SDL_WINDOW_MAXIMIZED) != 0; }
  ImVec2 content_size() const override {
    int w = 0, h = 0;
    SDL_GetWindowSize(window_, &w, &h);
    return {w / zoom_, h / zoom_};
  }
  bool wayland_display() const override { return wayland_; }
  void send(WindowCommand command) override { commands_.push_back(command); }

  // Applies the frame's commands; returns true when the window should close now.
  bool apply_commands() {
    bool close_next = false;
    bool cancelled = false;
    for (const auto& c : commands_) {
      using K = WindowCommand::Kind;
      switch (c.kind) {
        case K::Close: close_next = true; break;
        case K::CancelClose: cancelled = true; break;
        case K::Focus:
          SDL_RaiseWindow(window_);
          break;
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
        case K::TitlebarButtons: break;  // the window has no system title bar
      }
    }
    commands_.clear();
    const bool close_now = close_requested_ && !cancelled;
    close_requested_ = close_next;
    return close_now;
  }

  void request_close() { close_requested_ = true; }
  void set_hidden(bool hidden) { hidden_ = hidden; }

  // Moving the window from global pointer deltas works with and without a window manager.
  // `pressed_at` is where the button went down (points, window-relative): the window then
  // follows the pointer's whole travel, not only what is left after the drag threshold.
  void start_drag(ImVec2 pressed_at) {
    int gx = 0, gy = 0;
    if (!(SDL_GetGlobalMouseState(&gx, &gy) & SDL_BUTTON_LMASK)) return;
    dragging_ = true;
    SDL_GetWindowPosition(window_, &drag_window_.x, &drag_window_.y);
    drag_pointer_ = {gx, gy};
    if (pressed_at.x > 0 || pressed_at.y > 0)
      drag_pointer_ = {drag_window_.x + static_cast<int>(std::lround(pressed_at.x * zoom_)),
                       drag_window_.y + static_cast<int>(std::lround(pressed_at.y * zoom_))};
  }
  bool dragging() const { return dragging_; }
  void update_drag() {
    if (!dragging_) return;
    int gx = 0, gy = 0;
    const Uint32 buttons = SDL_GetGlobalMouseState(&gx, &gy);
    SDL_SetWindowPosition(window_, drag_window_.x + gx - drag_pointer_.x, drag_window_.y + gy - drag_pointer_.y);
    if (!(buttons & SDL_BUTTON_LMASK)) dragging_ = false;
  }

 private:
  int px(float points) const { return static_cast<int>(std::lround(points * zoom_)); }
  SDL_Window* window_;
  float zoom_;
  bool wayland_;
  bool close_requested_ = false;
  bool hidden_ = false;
  bool dragging_ = false;
  SDL_Point drag_pointer_{}, drag_window_{};
  std::vector<WindowCommand> commands_;
};

RawInputEvent classify(const SDL_Event& e, float zoom, std::size_t index) {
  RawInputEvent r;
  r.native = index;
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

}  // namespace

bool software_rasteriser(std::string_view gl_renderer) {
  for (std::string_view name : {"llvmpipe", "softpipe", "swrast"})
    if (gl_renderer.find(name) != std::string_view::npos) return true;
  return false;
}

double window_clock() {
  if (g_fixed_clock) return static_cast<double>(g_fixed_frames.load()) / 60.0;
  return real_clock();
}

void RepaintHandle::request_repaint() const {
  if (!event_type_) return;
  SDL_Event e{};
  e.type = event_type_;
  SDL_PushEvent(&e);  // thread-safe; a full queue already holds a wake-up
}

std::expected<void, std::string> run_event_loop(WindowOptions options, const AppCreator& creator) {
  if (const char* shot = std::getenv("POCKLET_SCREENSHOT"); shot && *shot && !options.screenshot_path) {
    options.screenshot_path = shot;
    if (const char* n = std::getenv("POCKLET_SCREENSHOT_FRAMES"); n && *n)
      options.screenshot_after_frames = std::max(1, std::atoi(n));
  }
  if (env_set("POCKLET_TEST_CLOCK")) options.fixed_time_step = true;
  g_fixed_clock = options.fixed_time_step;
  g_fixed_frames = 0;

  if (!env_set("SDL_VIDEODRIVER") && !env_set("DISPLAY") && !env_set("WAYLAND_DISPLAY"))
    return std::unexpected(std::string("no display to open the window on (DISPLAY is not set)"));
  if (!options.app_id.empty()) SDL_setenv("SDL_VIDEO_X11_WMCLASS", options.app_id.c_str(), 0);
  SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");

  if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0)
    return std::unexpected(std::string("cannot initialise the video system: ") + SDL_GetError());
  SdlQuitGuard sdl_quit;
  const bool wayland = std::string_view(SDL_GetCurrentVideoDriver() ? SDL_GetCurrentVideoDriver() : "") == "wayland";

  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  const int width = static_cast<int>(std::lround(options.inner_size.x));
  const int height = static_cast<int>(std::lround(options.inner_size.y));
  Uint32 flags = SDL_WINDOW_OPENGL | SDL_WINDOW_BORDERLESS | SDL_WINDOW_SHOWN;
  if (options.resizable) flags |= SDL_WINDOW_RESIZABLE;
  WindowGuard window;
  int samples = options.msaa_samples;
  for (;;) {
    SDL_GL_SetAttribute(SDL_GL_MULTISAMPLEBUFFERS, samples > 1 ? 1 : 0);
    SDL_GL_SetAttribute(SDL_GL_MULTISAMPLESAMPLES, samples > 1 ? samples : 0);
    window.window = SDL_CreateWindow(options.title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, width,
                                     height, flags);
    if (window.window || samples <= 1) break;
    samples = 0;  // no multisampled visual: retry without
  }
  if (!window.window) return std::unexpected(std::string("cannot create the window: ") + SDL_GetError());
  if (options.icon && options.icon->width > 0) {
    SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormatFrom(options.icon->rgba.data(), options.icon->width,
                                                              options.icon->height, 32, options.icon->width * 4,
                                                              SDL_PIXELFORMAT_ABGR8888);
    if (surface) {
      SDL_SetWindowIcon(window.window, surface);
      SDL_FreeSurface(surface);
    }
  }
  GlContextGuard gl;
  gl.context = SDL_GL_CreateContext(window.window);
  if (!gl.context) return std::unexpected(std::string("cannot create an OpenGL 3.3 context: ") + SDL_GetError());
  SDL_GL_MakeCurrent(window.window, gl.context);
  SDL_GL_SetSwapInterval(0);  // unsupported under some X servers; the loop paces itself
  int actual_samples = 0;
  SDL_GL_GetAttribute(SDL_GL_MULTISAMPLESAMPLES, &actual_samples);

  ImGuiGuard imgui;
  imgui.context = ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  imgui.backend = ImGui_ImplSDL2_InitForOpenGL(window.window, gl.context);

  Textures textures;
  std::shared_ptr<FontSet> fonts;
  const Uint32 repaint_event = SDL_RegisterEvents(1);
  CreationContext creation;
  creation.imgui = imgui.context;
  creation.repaint.event_type_ = repaint_event == static_cast<Uint32>(-1) ? 0 : repaint_event;
  creation.wayland_display = wayland;
  creation.install_fonts = [&](const std::vector<FontFace>& faces, const std::vector<FontFamily>& families,
                               const std::vector<float>& sizes, float zoom) {
    io.Fonts->Clear();
    fonts = std::make_shared<FontSet>(*io.Fonts, faces, families, sizes, zoom);
    io.FontDefault = fonts->font(kProportionalFamily, 11.0f);
  };
  creation.upload_texture = [&](const Image& image) { return upload(textures, image); };

  std::unique_ptr<Application> app = creator(creation);
  if (!fonts) creation.install_fonts(suite_font_faces(), {{std::string(kProportionalFamily), {"inter", "symbols"}}},
                                     {13.0f}, 1.0f);
  auto renderer = PremultipliedRenderer::create(io);
  if (!renderer) return std::unexpected("cannot build the GUI renderer: " + renderer.error());
  Context context(fonts);
  const float zoom = fonts->zoom();
  SdlWindowControl control(window.window, zoom, wayland);
  const Uint32 window_id = SDL_GetWindowID(window.window);

  const double min_interval = options.max_frame_rate > 0 ? 1.0 / options.max_frame_rate : 0.0;
  const char* gl_renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
  double idle_rate = options.max_frame_rate;
  if (gl_renderer && software_rasteriser(gl_renderer) && options.software_idle_frame_rate > 0)
    idle_rate =
        idle_rate > 0 ? std::min(idle_rate, options.software_idle_frame_rate) : options.software_idle_frame_rate;
  const double idle_interval = idle_rate > 0 ? 1.0 / idle_rate : 0.0;
  bool prompt_frame = false;  // input or changed content since the last frame: drawn at the full cap
  double last_frame_time = -1.0;
  constexpr double kNoRepaint = std::numeric_limits<double>::infinity();
  double next_repaint = 0.0;  // absolute real time of the next requested frame
  int frame_index = 0;
  bool running = true;
  std::vector<SDL_Event> natives;
  while (running) {
    // Sleep until input arrives or the earliest repaint request is due, never faster than the
    // frame-rate cap (the idle cap when no input came): an idle window wakes only when asked to.
    natives.clear();
    for (;;) {
      const double now = real_clock();
      const double interval = prompt_frame || control.dragging() ? min_interval : idle_interval;
      double due = next_repaint != kNoRepaint ? std::max(next_repaint, last_frame_time + interval) : now + 3600.0;
      if (control.dragging()) due = std::min(due, now + min_interval);
      SDL_Event e;
      const int wait_ms = static_cast<int>(std::ceil(std::max(0.0, due - now) * 1000.0));
      const bool got = wait_ms > 0 ? SDL_WaitEventTimeout(&e, wait_ms) != 0 : SDL_PollEvent(&e) != 0;
      if (got) {
        natives.push_back(e);
        while (SDL_PollEvent(&e)) natives.push_back(e);
        // Input, or new content announced by another thread (RepaintHandle), means a frame soon
        // at the full cap.
        prompt_frame = true;
        next_repaint = std::min(next_repaint, real_clock());
        if (real_clock() >= last_frame_time + (prompt_frame ? min_interval : idle_interval)) break;
        continue;
      }
      if (real_clock() >= due) break;
    }
    prompt_frame = false;

    std::vector<RawInputEvent> raw;
    for (std::size_t i = 0; i < natives.size(); ++i) raw.push_back(classify(natives[i], zoom, i));
    app->raw_input_hook(raw);
    for (const auto& r : raw) {
      SDL_Event e = r.native == SIZE_MAX ? to_native(r, zoom, window_id) : natives[r.native];
      if (e.type == SDL_QUIT) control.request_close();
      if (e.type == SDL_WINDOWEVENT && e.window.windowID == window_id) {
        if (e.window.event == SDL_WINDOWEVENT_CLOSE) control.request_close();
        if (e.window.event == SDL_WINDOWEVENT_HIDDEN) control.set_hidden(true);
        if (e.window.event == SDL_WINDOWEVENT_SHOWN || e.window.event == SDL_WINDOWEVENT_EXPOSED)
          control.set_hidden(false);
      }
      ImGui_ImplSDL2_ProcessEvent(&e);
    }
    control.update_drag();

    if (options.fixed_time_step && frame_index > 0) ++g_fixed_frames;
    last_frame_time = real_clock();
    next_repaint = kNoRepaint;

    ImGui_ImplSDL2_NewFrame();
    // The UI is laid out in points; the framebuffer has zoom pixels per point.
    int fb_w = 0, fb_h = 0;
    SDL_GL_GetDrawableSize(window.window, &fb_w, &fb_h);
    io.DisplaySize = ImVec2(fb_w / zoom, fb_h / zoom);
    io.DisplayFramebufferScale = ImVec2(zoom, zoom);
    if (io.MousePos.x != -FLT_MAX) io.MousePos = ImVec2(io.MousePos.x / zoom, io.MousePos.y / zoom);
    if (options.fixed_time_step) io.DeltaTime = 1.0f / 60.0f;
    ImGui::NewFrame();
    app->logic(context, control);
    app->update(context, control);
    ImGui::Render();

    const auto clear = app->clear_color();
    glViewport(0, 0, fb_w, fb_h);
    glDisable(GL_SCISSOR_TEST);
    glClearColor(clear[0], clear[1], clear[2], clear[3]);
    glClear(GL_COLOR_BUFFER_BIT);
    app->paint_background({fb_w, fb_h, actual_samples});
    renderer->render(ImGui::GetDrawData(), fb_w, fb_h);

    if (options.screenshot_path && frame_index + 1 >= options.screenshot_after_frames) {
      if (auto written = write_png(*options.screenshot_path, capture_back_buffer(fb_w, fb_h)); !written)
        return std::unexpected("cannot write the screenshot: " + written.error());
      running = false;
    }
    bool keep_animating = false;
    if (options.test_hook) {
      TestFrame frame;
      frame.index = frame_index;
      frame.idle_frame_rate = idle_rate;
      frame.capture = [&] { return capture_back_buffer(fb_w, fb_h); };
      options.test_hook(frame);
      if (frame.exit) running = false;
      keep_animating = frame.animate;
    }
    SDL_GL_SwapWindow(window.window);
    ++frame_index;

    if (control.apply_commands()) running = false;
    if (control.close_requested()) next_repaint = 0.0;  // the close goes through the next frame
    if (auto after = context.take_repaint_request()) next_repaint = real_clock() + *after;
    if (context.take_content_changed()) prompt_frame = true;
    if (options.screenshot_path || keep_animating) {
      next_repaint = real_clock();
      prompt_frame = true;  // test frames run at the full cap
    }
  }
  app.reset();  // GL objects of the application go while the context is current
  return {};
}

}  // namespace platform::gui
