#include "platform/gui/window.hpp"

#include "common/command_line.hpp"
#include "common/log.hpp"
#include "platform/gui/focus.hpp"
#include "platform/gui/frame_pacing.hpp"
#include "platform/gui/input_queue.hpp"
#include "platform/gui/native_window.hpp"
#include "platform/gui/renderer.hpp"
#include "platform/gui/sdl_input.hpp"
#include "platform/gui/sdl_window_control.hpp"
#include "platform/gui/swallowed_key_releases.hpp"
#include "platform/gui/ui_layer.hpp"
#include "platform/gui/ui_scroll.hpp"

#include <SDL.h>
#include <backends/imgui_impl_sdl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

namespace platform::gui {
namespace {

constexpr const char* kTarget = "platform::gui::window";
std::atomic<bool> g_fixed_clock{false};
std::atomic<long long> g_fixed_frames{0};

double real_clock() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

const char* env_value(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

// The loop of one window, in the order a frame runs: wait for the frame, take its input, draw
// it, run the test hooks, show it, apply the application's commands and plan the next frame.
class EventLoop {
 public:
  EventLoop(WindowOptions& options, NativeWindow& native, Application& app, Context& context,
            PremultipliedRenderer& renderer)
      : options_(options),
        native_(native),
        app_(app),
        context_(context),
        renderer_(renderer),
        zoom_(context.zoom()),
        control_(native.window(), zoom_, native.wayland()),
        pacer_(options.max_frame_rate, idle_frame_rate(options, native)) {
    key_releases_.enable(native.window());
    if (options.reuse_unchanged_ui) ui_layer_ = std::make_unique<UiLayer>(options.msaa_samples);
  }

  std::expected<void, std::string> run() {
    while (running_) {
      wait_for_frame();
      take_input();
      if (options_.fixed_time_step && frame_index_ > 0) ++g_fixed_frames;
      pacer_.frame_started(real_clock());
      const bool drawn = draw_frame();
      if (auto hooked = run_hooks(drawn); !hooked) return hooked;
      if (drawn) SDL_GL_SwapWindow(native_.window());
      ++frame_index_;
      if (options_.slow_frame_seconds > 0)
        std::this_thread::sleep_for(std::chrono::duration<double>(options_.slow_frame_seconds));
      plan_next_frame();
    }
    return {};
  }

 private:
  static double idle_frame_rate(const WindowOptions& options, const NativeWindow& native) {
    double rate = options.max_frame_rate;
    if (native.software_renderer() && options.software_idle_frame_rate > 0)
      rate = rate > 0 ? std::min(rate, options.software_idle_frame_rate) : options.software_idle_frame_rate;
    return rate;
  }

  // Sleeps until input arrives or the earliest repaint request is due, never faster than the
  // frame cap; queued input left by the last frame is due at once.
  void wait_for_frame() {
    natives_.clear();
    if (queue_.pending()) pacer_.input_arrived(real_clock());
    for (;;) {
      const double wait = pacer_.wait(real_clock(), control_.dragging());
      SDL_Event e;
      const int wait_ms = static_cast<int>(std::ceil(wait * 1000.0));
      const bool got = wait_ms > 0 ? SDL_WaitEventTimeout(&e, wait_ms) != 0 : SDL_PollEvent(&e) != 0;
      if (got) {
        take_native(e);
        while (SDL_PollEvent(&e)) take_native(e);
        pacer_.input_arrived(real_clock());
        if (pacer_.input_frame_due(real_clock())) return;
        continue;
      }
      if (wait_ms <= 0 || pacer_.wait(real_clock(), control_.dragging()) <= 0) return;
    }
  }

  void take_native(const SDL_Event& e) { key_releases_.take(e, natives_); }

  // The application's input hook sees the frame's pointer events first; then window events go
  // to the window, input to the queue and the rest to the toolkit's backend.
  void take_input() {
    std::vector<RawInputEvent> raw;
    raw.reserve(natives_.size());
    for (std::size_t i = 0; i < natives_.size(); ++i) raw.push_back(classify(natives_[i], zoom_, i));
    app_.raw_input_hook(raw);
    const Uint32 window_id = native_.window_id();
    for (const auto& r : raw) {
      const SDL_Event e = r.native == SIZE_MAX ? to_native(r, zoom_, window_id) : natives_[r.native];
      control_.window_event(e, window_id);
      if (!queue_input(e, queued_modifiers_, queue_)) ImGui_ImplSDL2_ProcessEvent(&e);
    }
    control_.update_drag();
  }

  // Runs the application's frame and draws it. While the window is hidden (minimised or
  // unmapped) only the application's logic runs: nothing would show. Returns whether it drew.
  bool draw_frame() {
    if (control_.hidden() && !options_.screenshot_path) {
      // Input left queued (a focus loss's release) is taken at once: held back, it would count
      // as due and wake the hidden window at the full frame cap.
      while (queue_.pending()) queue_.next_frame(false);
      app_.logic(context_, control_);  // events still drain; nothing is laid out or drawn
      return false;
    }
    ImGuiIO& io = ImGui::GetIO();
    const bool text_field_active = io.WantTextInput;
    ImGui_ImplSDL2_NewFrame();
    const InputState& input = queue_.next_frame(text_field_active);
    apply_input(input, zoom_, io);
    // The UI is laid out in points; the framebuffer has zoom pixels per point.
    native_.drawable_size(fb_w_, fb_h_);
    io.DisplaySize = ImVec2(fb_w_ / zoom_, fb_h_ / zoom_);
    io.DisplayFramebufferScale = ImVec2(zoom_, zoom_);
    if (options_.fixed_time_step) io.DeltaTime = 1.0f / 60.0f;
    ImGui::NewFrame();
    note_focus_origin(context_);
    app_.logic(context_, control_);
    app_.update(context_, control_);
    ImGui::Render();
    const std::vector<ImTextureID> changed_textures = context_.take_changed_textures();
    const std::optional<Scrolled> scrolled =
        ui_layer_ ? scroll_watch_.take(*ImGui::GetDrawData(), fb_w_, fb_h_) : std::nullopt;
    const bool layered = ui_layer_ && ui_layer_->update(renderer_, ImGui::GetDrawData(), fb_w_, fb_h_, changed_textures,
                                                        scrolled ? &*scrolled : nullptr);
    if (ui_layer_ && !layered) {
      common::log::warn(kTarget, "drawing the UI without its layer: {}", ui_layer_->error());
      ui_layer_.reset();
    }
    const PaintTarget target{fb_w_, fb_h_, native_.samples(), &renderer_};
    const LayerTarget* under = layered ? app_.background_picture(target) : nullptr;
    if (under && !(under->holds_picture() && under->width() == fb_w_ && under->height() == fb_h_)) under = nullptr;
    if (!under) {
      const auto clear = app_.clear_color();
      glViewport(0, 0, fb_w_, fb_h_);
      glDisable(GL_SCISSOR_TEST);
      glClearColor(clear[0], clear[1], clear[2], clear[3]);
      glClear(GL_COLOR_BUFFER_BIT);
      app_.paint_background(target);
    }
    if (layered) ui_layer_->composite(fb_w_, fb_h_, under);
    else renderer_.render(ImGui::GetDrawData(), fb_w_, fb_h_);
    return true;
  }

  // The application's screenshot, the screenshot hook and the in-process test hook, on the
  // drawn back buffer.
  std::expected<void, std::string> run_hooks(bool drawn) {
    keep_animating_ = false;
    if (drawn && control_.take_screenshot_request()) control_.deliver_screenshot(capture_back_buffer(fb_w_, fb_h_));
    if (drawn && options_.screenshot_path && frame_index_ + 1 >= options_.screenshot_after_frames) {
      if (auto written = write_png(*options_.screenshot_path, capture_back_buffer(fb_w_, fb_h_)); !written)
        return std::unexpected("cannot write the screenshot: " + written.error());
      running_ = false;
    }
    if (options_.test_hook) {
      TestFrame frame;
      frame.index = frame_index_;
      frame.idle_frame_rate = pacer_.idle_frame_rate();
      frame.capture = [this] { return capture_back_buffer(fb_w_, fb_h_); };
      options_.test_hook(frame);
      if (frame.exit) running_ = false;
      keep_animating_ = frame.animate;
    }
    return {};
  }

  void plan_next_frame() {
    if (control_.apply_commands()) running_ = false;
    const double now = real_clock();
    if (control_.close_requested()) pacer_.request(now, 0.0, false);  // the close goes through the next frame
    const bool content_changed = context_.take_content_changed();
    if (auto after = context_.take_repaint_request()) pacer_.request(now, *after, content_changed);
    else if (content_changed) pacer_.request(now, 0.0, true);
    if (options_.screenshot_path || keep_animating_) pacer_.request(now, 0.0, true);  // test frames: full cap
  }

  WindowOptions& options_;
  NativeWindow& native_;
  Application& app_;
  Context& context_;
  PremultipliedRenderer& renderer_;
  float zoom_;
  SdlWindowControl control_;
  FramePacer pacer_;
  InputQueue queue_;
  SwallowedKeyReleases key_releases_;
  std::unique_ptr<UiLayer> ui_layer_;
  ScrollWatch scroll_watch_;
  unsigned queued_modifiers_ = 0;
  std::vector<SDL_Event> natives_;
  int frame_index_ = 0;
  int fb_w_ = 0, fb_h_ = 0;
  bool running_ = true;
  bool keep_animating_ = false;
};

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

void read_test_hooks_from_environment(WindowOptions& options) {
  if (const char* shot = env_value("POCKLET_SCREENSHOT")) {
    options.screenshot_path = shot;
    if (const char* n = env_value("POCKLET_SCREENSHOT_FRAMES")) options.screenshot_after_frames = std::max(1, std::atoi(n));
  }
  if (env_value("POCKLET_TEST_CLOCK")) options.fixed_time_step = true;
  if (const char* ms = env_value("POCKLET_TEST_SLOW_FRAME_MS"))
    options.slow_frame_seconds = std::clamp(std::atof(ms), 0.0, 10000.0) / 1000.0;
}

std::string test_hooks_usage(std::size_t column) {
  using common::command_line::usage_entry;
  return usage_entry("POCKLET_SCREENSHOT, POCKLET_SCREENSHOT_FRAMES",
                     "for tests: a PNG picture of the window, written to that file after that many "
                     "frames (default 10); then the program ends",
                     column) +
         usage_entry("POCKLET_TEST_CLOCK, POCKLET_TEST_SLOW_FRAME_MS",
                     "for tests: a fixed frame clock of 1/60 s; frames that last at least that many "
                     "milliseconds",
                     column);
}

std::expected<void, std::string> run_event_loop(WindowOptions options, const AppCreator& creator) {
  g_fixed_clock = options.fixed_time_step;
  g_fixed_frames = 0;
  WindowOptions window_options = options;
  if (options.reuse_unchanged_ui) window_options.msaa_samples = 0;  // the UI layer has the samples
  std::optional<FontBake> bake;  // its atlas outlives the window's toolkit context
  if (options.fonts) bake.emplace(*options.fonts);
  auto native = NativeWindow::open(window_options, bake ? &*bake : nullptr);
  if (!native) return std::unexpected(native.error());

  ImGuiIO& io = ImGui::GetIO();
  std::shared_ptr<FontSet> fonts;
  const Uint32 repaint_event = SDL_RegisterEvents(1);
  CreationContext creation;
  creation.imgui = (*native)->imgui();
  creation.repaint.event_type_ = repaint_event == static_cast<Uint32>(-1) ? 0 : repaint_event;
  creation.wayland_display = (*native)->wayland();
  auto use_fonts = [&](std::shared_ptr<FontSet> set) {
    fonts = std::move(set);
    io.FontDefault = fonts->font(kProportionalFamily, 11.0f);
  };
  bool baked_in_atlas = bake.has_value();  // the atlas still holds the bake's fonts
  creation.install_fonts = [&](const FontRequest& request) {
    if (baked_in_atlas && bake->request() == request) return use_fonts(bake->fonts());
    io.Fonts->Clear();
    baked_in_atlas = false;
    use_fonts(std::make_shared<FontSet>(*io.Fonts, request));
  };
  creation.upload_texture = [&](const Image& image) { return (*native)->upload_texture(image); };

  std::unique_ptr<Application> app = creator(creation);
  if (!app) return {};
  if (!fonts && baked_in_atlas) use_fonts(bake->fonts());
  if (!fonts) creation.install_fonts({suite_font_faces(), {{std::string(kProportionalFamily), {"inter", "symbols"}}}, {13.0f}});
  auto renderer = PremultipliedRenderer::create(io);
  if (!renderer) return std::unexpected("cannot build the GUI renderer: " + renderer.error());
  Context context(fonts);
  auto result = EventLoop(options, **native, *app, context, *renderer).run();
  app.reset();  // GL objects of the application go while the context is current
  return result;
}

}  // namespace platform::gui
