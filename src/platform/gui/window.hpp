#pragma once
// One fixed window with an OpenGL 3.3 context and the immediate-mode toolkit, and the event
// loop that drives an Application on the main thread. The Application sees the window only
// through WindowControl, so its logic runs unchanged against a recording fake in tests.

#include "platform/gui/context.hpp"
#include "platform/gui/png.hpp"

#include <imgui.h>

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::gui {

// Commands an application sends to its window; applied after the frame, in the order sent.
struct WindowCommand {
  enum class Kind {
    Close,              // a close request: the next frame reports close_requested()
    CancelClose,        // keep the window open although close_requested() is set
    Focus,              // raise and focus the window
    StartDrag,          // move the window with the pointer while the primary button is held;
                        // size: where the button went down (points), or 0, 0 for "here"
    Minimize,           // flag: minimise (true) or restore (false)
    Resizable,          // flag
    MinInnerSize,       // size, points
    MaxInnerSize,       // size, points
    InnerSize,          // size, points
    Maximized,          // flag
    TitlebarButtons,    // flags: close, minimise, maximise enabled
    Fullscreen,         // flag: fill the screen (true) or go back to the window (false)
    Screenshot,         // the picture of this frame as drawn; it arrives in a later frame
                        // through WindowControl::take_screenshots()
  };
  Kind kind;
  ImVec2 size{};
  bool flag = false;
  bool minimise = false;
  bool maximise = false;
};

class WindowControl {
 public:
  virtual ~WindowControl() = default;
  virtual bool close_requested() const = 0;  // the user or a Close command asked to close this frame
  virtual bool minimized() const = 0;
  virtual bool occluded() const = 0;
  virtual bool maximized() const = 0;
  virtual ImVec2 content_size() const = 0;  // points
  virtual bool wayland_display() const = 0;
  virtual void send(WindowCommand command) = 0;
  // The pictures Screenshot commands asked for that have arrived since the last call.
  virtual std::vector<Image> take_screenshots() { return {}; }
};

// One input event of a frame, before the toolkit sees it. Events the window adds carry no
// native event and are turned into toolkit input by the loop.
struct RawInputEvent {
  enum class Kind { PointerMoved, PointerButton, Other };
  Kind kind = Kind::Other;
  ImVec2 pos{};       // points, window-relative
  int button = 0;     // 0 primary, 1 secondary, 2 middle
  bool pressed = false;
  unsigned modifiers = 0;
  std::size_t native = SIZE_MAX;  // index into the loop's native events, SIZE_MAX when synthetic
};

class LayerTarget;
class PremultipliedRenderer;

// A GL pass that runs before the UI each frame (for example a background shader). The window's
// renderer draws the toolkit's draw lists for a background made of them.
struct PaintTarget {
  int width_px = 0;
  int height_px = 0;
  int samples = 0;
  const PremultipliedRenderer* renderer = nullptr;
};

class Application {
 public:
  virtual ~Application() = default;
  virtual void logic(Context&, WindowControl&) {}
  virtual void update(Context&, WindowControl&) = 0;
  virtual std::array<float, 4> clear_color() const { return {0, 0, 0, 1}; }
  virtual void raw_input_hook(std::vector<RawInputEvent>&) {}
  virtual void paint_background(const PaintTarget&) {}
  // A background kept as a picture of its own, made ready for this frame (`target`'s size),
  // which the window lays under its UI layer in the UI's own pass instead of clearing and
  // calling paint_background. None: paint_background paints it.
  virtual const LayerTarget* background_picture(const PaintTarget&) { return nullptr; }
};

// Thread-safe: wakes the event loop for a repaint (an SDL user event).
class RepaintHandle {
 public:
  void request_repaint() const;
  explicit operator bool() const { return event_type_ != 0; }
  std::uint32_t event_type_ = 0;
};

// Handed to the application creator once the window and its GL context exist.
struct CreationContext {
  ImGuiContext* imgui = nullptr;
  RepaintHandle repaint;
  bool wayland_display = false;
  // Makes the window's fonts; a request equal to WindowOptions::fonts takes the fonts baked
  // while the window opened.
  std::function<void(const FontRequest&)> install_fonts;
  std::function<ImTextureID(const Image&)> upload_texture;  // straight-alpha image → texture
};

struct WindowOptions {
  std::string title;
  std::string app_id;
  ImVec2 inner_size{576.0f, 367.2f};  // logical pixels of the window
  bool resizable = false;
  // The desktop's frame (title bar with close button, borders to move and size the window by)
  // for a window that draws no title strip of its own; without it the window is borderless.
  bool desktop_frame = false;
  std::optional<Image> icon;
  int msaa_samples = 4;               // falls back to none when the display has no such visual
  double max_frame_rate = 60.0;       // cap of the loop, also for repaints requested "at once"
  // Cap of the frames that only the application's own repaint requests bring (animation, no
  // input) when the GL renderer is a software rasteriser: there every frame costs the
  // processor tens of milliseconds, so an animating idle window would keep a core busy.
  // Frames that answer input or changed content (Context::request_content_repaint, a
  // RepaintHandle wake-up) keep max_frame_rate.
  double software_idle_frame_rate = 10.0;
  // The toolkit's draw data describes the whole UI (a texture that changes its pixels under the
  // same id is named with Context::note_texture_changed): the UI is kept as a layer
  // (ui_layer.hpp), drawn only where its draw data changes and laid over the background each
  // frame. The window itself is then single-sample; msaa_samples
  // applies to the layer.
  bool reuse_unchanged_ui = false;
  // The fonts the application will install (CreationContext::install_fonts): baked on a thread
  // of their own while the window and its GL context open, which under a software rasteriser
  // take about as long.
  std::optional<FontRequest> fonts;
  // Test hooks, set by a program's main (read_test_hooks_from_environment) or by a test.
  // The picture after `screenshot_after_frames` frames is written to `screenshot_path` and the
  // loop ends; with `fixed_time_step` every frame advances window_clock() by exactly 1/60 s.
  std::optional<std::filesystem::path> screenshot_path;
  int screenshot_after_frames = 10;
  bool fixed_time_step = false;
  // Every frame takes at least this long (the loop sleeps at its end), so input piles up
  // between frames as on a loaded machine.
  double slow_frame_seconds = 0;
  // Called after each frame has been drawn, before it is shown; may capture the picture and
  // end the loop. For in-process tests.
  std::function<void(struct TestFrame&)> test_hook;
};

// Fills the test hooks of `options` from the environment, for a program's main:
// POCKLET_SCREENSHOT (path) with POCKLET_SCREENSHOT_FRAMES (count, default 10),
// POCKLET_TEST_CLOCK (any value: the fixed-step clock) and POCKLET_TEST_SLOW_FRAME_MS
// (milliseconds every frame takes at least). Unset or empty variables leave options as they are.
void read_test_hooks_from_environment(WindowOptions& options);
// The --help lines of those variables, their texts from `column` on.
std::string test_hooks_usage(std::size_t column);

struct TestFrame {
  int index = 0;                  // 0 for the first frame
  std::function<Image()> capture; // the frame's picture (RGBA, top row first)
  bool exit = false;              // set to end the loop after this frame
  bool animate = true;            // set false to let the loop sleep until input
  double idle_frame_rate = 0;     // the loop's cap for frames no input brought (0: none)
};

// Whether a GL_RENDERER string names a software rasteriser (Mesa's llvmpipe, softpipe or
// swrast), where the processor draws every pixel.
bool software_rasteriser(std::string_view gl_renderer);

// Monotonic seconds for an application: the real clock, or the fixed-step test clock.
double window_clock();

using AppCreator = std::function<std::unique_ptr<Application>(CreationContext&)>;

// Opens the window, runs frames until it closes, destroys the application (before the GL
// context goes) and returns. Input reaches the frames through an input queue (see
// input_queue.hpp): every press and release is seen, in order, even when frames are slow.
// Fails with a readable message when no display is available (DISPLAY and WAYLAND_DISPLAY
// unset or naming no server that answers, unless SDL_VIDEODRIVER names a driver) or when the
// window or its GL 3.3 context cannot be created.
std::expected<void, std::string> run_event_loop(WindowOptions options, const AppCreator& creator);

}  // namespace platform::gui
