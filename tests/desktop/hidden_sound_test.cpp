// The emulator's window hidden while the firmware makes no sound: nobody would hear the sound
// device, so it is closed (here SDL's disk driver, whose file the program then no longer
// holds open), and showing the window opens it again. The window is unmapped and mapped
// with xdotool on a private X server.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "../platform-gui/x_window_test.hpp"
#include "test-paths/test_paths.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class HiddenSound : public gui_test::XWindowTest {
 protected:
  bool program_holds_open(const fs::path& file) {
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(program_.pid()) + "/fd", ec)) {
      if (fs::read_symlink(fd.path(), ec) == file) return true;
    }
    return false;
  }
  static bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    return done();
  }
};

TEST_F(HiddenSound, AHiddenSilentWindowClosesTheSoundDeviceAndShowingItOpensItAgain) {
  const fs::path capture = root_ / "sound.raw";
  platform::SpawnOptions options;
  options.extra_env = {"POCKLET_TESSARINE_HOME=" + root_.string(), "SDL_AUDIODRIVER=disk",
                       "SDL_DISKAUDIOFILE=" + capture.string(), "VREL2_USB_DIR=" + (root_ / "usb").string(),
                       "VREL2_IR_DIR=" + (root_ / "ir").string()};
  launch({test_paths::value("VREL2_PATH"), "--play", "Jub"}, options, "Vrel2 Desktop: Jub");
  ASSERT_TRUE(eventually([&] { return program_holds_open(capture); })) << "the sound device never opened";

  gui_test::run("xdotool windowunmap --sync " + window_);
  EXPECT_TRUE(eventually([&] { return !program_holds_open(capture); })) << "hidden: the device stayed open";
  gui_test::run("xdotool windowmap --sync " + window_);
  EXPECT_TRUE(eventually([&] { return program_holds_open(capture); })) << "shown: the device stayed closed";
}

}  // namespace
