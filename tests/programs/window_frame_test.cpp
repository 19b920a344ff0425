// Which windows the desktop frames, read where a window manager reads it: vrel2, which draws
// no title strip of its own, asks for the desktop's frame (title bar, close button, borders);
// the fixed windows draw their own strip and ask for none. A window manager's close button
// sends WM_DELETE_WINDOW, which ends vrel2 as its own Quit does.
#include <gtest/gtest.h>

#include "../platform-gui/x_window_test.hpp"
#include "test-paths/test_paths.hpp"

#include <optional>
#include <sstream>

// After the test framework: the X headers' macros (None, Bool) would clash with its names.
#include <X11/Xlib.h>

namespace {

using namespace gui_test;

// The decorations field of the window's Motif hints (what SDL sets and window managers
// honour): 0 asks for no frame, 1 for the frame; nullopt without the hint.
std::optional<long> decorations_hint(const std::string& window) {
  const std::string line = run("xprop -id " + window + " _MOTIF_WM_HINTS");
  const auto equals = line.find(" = ");
  if (equals == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(equals + 3));
  std::vector<long> values;
  for (std::string field; std::getline(fields, field, ',');) values.push_back(std::stol(field, nullptr, 16));
  // flags, functions, decorations, ...: the decorations count only with their flag (bit 1).
  if (values.size() < 3 || !(values[0] & 2)) return std::nullopt;
  return values[2];
}

// What a window manager's close button sends.
bool send_delete_window(const std::string& display, const std::string& window) {
  Display* x = XOpenDisplay(display.empty() ? nullptr : display.c_str());
  if (x == nullptr) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = std::stoul(window);
  event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  const bool sent = XSendEvent(x, event.xclient.window, False, NoEventMask, &event) != 0;
  XCloseDisplay(x);
  return sent;
}

class WindowFrame : public XWindowTest {
 protected:
  // A window manager makes the hints' atom when it starts; SDL sets the hint only when the
  // atom exists. The connection stays open so a server that resets when its last client
  // leaves keeps the atom.
  void SetUp() override {
    XWindowTest::SetUp();
    if (HasFatalFailure()) return;
    x_ = XOpenDisplay(g_display.empty() ? nullptr : g_display.c_str());
    ASSERT_NE(x_, nullptr);
    ASSERT_NE(XInternAtom(x_, "_MOTIF_WM_HINTS", False), 0u);
    XSync(x_, False);
  }
  void TearDown() override {
    if (x_ != nullptr) XCloseDisplay(x_);
    XWindowTest::TearDown();
  }
  platform::SpawnOptions private_home() const {
    platform::SpawnOptions options;
    options.extra_env = {"POCKLET_TESSARINE_HOME=" + (root_ / "home").string(), "SDL_AUDIODRIVER=dummy",
                         "VREL2_USB_DIR=" + (root_ / "usb").string(), "VREL2_IR_DIR=" + (root_ / "ir").string(),
                         "RENEWBOX_MOCK=1"};
    return options;
  }
  Display* x_ = nullptr;
};

TEST_F(WindowFrame, TheEmulatorAsksForTheDesktopsFrameAndTheFixedWindowsForNone) {
  struct Case {
    std::string path, title;
    bool framed;
  };
  const Case cases[] = {{test_paths::value("VREL2_PATH"), "Vrel2 Desktop", true}, {test_paths::value("RENEWBOX_PATH"), "Renewbox", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    launch({c.path}, private_home(), c.title);
    EXPECT_EQ(decorations_hint(window_), std::optional<long>(c.framed ? 1 : 0))
        << (c.framed ? "the window has no frame to move or close it by"
                     : "a window with its own title strip would get a second one");
    EXPECT_NE(run("xprop -id " + window_ + " WM_PROTOCOLS").find("WM_DELETE_WINDOW"), std::string::npos);
    program_.kill_and_reap();
  }
}

TEST_F(WindowFrame, TheWindowManagersCloseButtonEndsTheEmulator) {
  launch({test_paths::value("VREL2_PATH")}, private_home(), "Vrel2 Desktop");
  ASSERT_TRUE(send_delete_window(g_display, window_));
  const auto status = wait_exit(60s);
  ASSERT_TRUE(status.has_value()) << "still running 60 s after the close";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

}  // namespace
