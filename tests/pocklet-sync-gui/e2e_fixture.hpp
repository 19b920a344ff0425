#pragma once
// The fixture of the end-to-end runs of pocklet-sync: the program laid out in a temporary
// folder with its settings, the 3D client stand-in and an agreeing administrator prompt, on
// the shared window-test fixture (private X server, captures, xdotool clicks).
#include "fake-sync-server/fake_game_client.hpp"
#include "fake-sync-server/fake_sync_server.hpp"
#include "pocklet-device/device_backend.hpp"
#include "pocklet-flash/character.hpp"
#include "pocklet-flash/cache.hpp"

#include <gtest/gtest.h>

#include "../platform-gui/x_window_test.hpp"
#include "test-paths/test_paths.hpp"
#include <sys/wait.h>


namespace sync_e2e {

using namespace gui_test;

class EndToEnd : public gui_test::XWindowTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(std::string(test_paths::value("POCKLET_DEVICE_HELPER_PATH")).empty()) << "the device helper program is not built";
    XWindowTest::SetUp();
    shots_ = test_paths::binary_dir() / "tests/pocklet-sync-gui/shots";
  }

  // Lays out the program's folder (the program, "quenby.ini" for `port`, the 3D client
  // stand-in), the agreeing prompt and the helper wrapper, starts the program and waits for
  // its window. `route_env` chooses how the program reaches the handheld; by default the device
  // helper with its mock handheld.
  void start_program(std::uint16_t port, fake_sync_server::GameBehaviour game,
                     std::vector<std::string> route_env = {}) {
    bin_ = root_ / "bin";
    fs::create_directories(bin_);
    fs::copy_file(test_paths::value("POCKLET_SYNC_PATH"), bin_ / "pocklet-sync");
    std::ofstream(bin_ / "quenby.ini") << "[sync]\nhost = 127.0.0.1\nport = " << port << "\n";
    fake_sync_server::write_fake_game_client(bin_ / "browser", game);
    fs::create_directories(root_ / "fakebin");
    write_script(root_ / "fakebin" / "pkexec", "#!/bin/sh\nexit 0\n");
    write_script(root_ / "helper",
                 std::string("#!/bin/sh\nexec '") + test_paths::value("POCKLET_DEVICE_HELPER_PATH") + "' --mock \"$@\"\n");
    if (route_env.empty())
      route_env = {"POCKLET_DEVICE_HELPER_BIN=" + (root_ / "helper").string(), "POCKLET_DEVICE_HELPER=1"};
    launch(bin_ / "pocklet-sync", route_env);
  }

  // Starts `program` with root_/fakebin first on PATH (where a test puts its administrator
  // prompt), the product folders under root_, this test's display and `env`, and waits for
  // its window.
  void launch(const fs::path& program, const std::vector<std::string>& env) {
    const std::string path =
        (root_ / "fakebin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    platform::SpawnOptions options;
    options.extra_env = {"PATH=" + path, "POCKLET_TESSARINE_HOME=" + (root_ / "home").string()};
    options.extra_env.insert(options.extra_env.end(), env.begin(), env.end());
    options.extra_env.insert(options.extra_env.end(), extra_env_.begin(), extra_env_.end());
    XWindowTest::launch({program.string()}, options, "Pocklet Sync");
  }

  // Play, the leave-attached note's OK, and the credentials typed and submitted.
  void play_and_sign_in() {
    auto idle = wait_screen("1_idle", [](const Image& img) { return accent_button(at(img, 60, 347)) && !modal_open(img); });
    ASSERT_TRUE(idle);
    click(228, 347);  // Play
    auto attached = wait_screen("2_leave_attached", modal_open);
    ASSERT_TRUE(attached);
    auto ok = button_row(*attached, kCentreX - 120, 150, 340);
    ASSERT_TRUE(ok);
    click(kCentreX, *ok);
    // The sign-in form: two white fields in the card.
    std::vector<int> fields;
    const auto sign_in_fields = [](const Image& img) {
      std::vector<int> found;
      int start = -1;
      for (int y = 110; y < 300; ++y) {
        const bool white = near(at(img, 400, y), {255, 255, 255}, 2);
        if (white && start < 0) start = y;
        if (!white && start >= 0) {
          if (y - start > 10) found.push_back((start + y) / 2);
          start = -1;
        }
      }
      return found;
    };
    auto form = wait_screen("3_sign_in", [&](const Image& img) {
      if (modal_open(img)) return false;
      fields = sign_in_fields(img);
      return fields.size() == 2;
    });
    ASSERT_TRUE(form);
    click(400, fields[0]);
    run("xdotool type --delay 60 alice");
    click(400, fields[1]);
    run("xdotool type --delay 60 s3cret");
    grab("4_typed");
    // On a loaded machine a key's press and release can fall into one frame and go unseen:
    // Return is pressed again while the form stays.
    for (int attempt = 0; attempt < 3; ++attempt) {
      run("xdotool key --delay 100 Return");
      if (wait_screen("4_submitted", [&](const Image& img) { return sign_in_fields(img).size() != 2; }, 10s)) break;
    }
  }

  // After the game: the "Device Ejected" note (status pill green under the backdrop) and its
  // OK, then idle again with the heading bar in Brae's colour (#EC28D2).
  void eject_and_return_to_idle(const fake_sync_server::FakeSyncServer& server,
                                std::chrono::seconds eject_timeout = 30s) {
    auto ejected = wait_screen(
        "5_device_ejected",
        [](const Image& img) { return modal_open(img) && count_near(img, 470, 40, 560, 70, {0x17, 0x6E, 0x4B}, 40) > 15; },
        eject_timeout);
    ASSERT_TRUE(ejected) << "server: " << (server.failures().empty() ? "" : server.failures().front());
    auto ok = button_row(*ejected, kCentreX - 120, 150, 340);
    ASSERT_TRUE(ok);
    click(kCentreX, *ok);
    auto back = wait_screen("6_idle_in_character_colours", [](const Image& img) {
      if (modal_open(img)) return false;
      for (int y = 60; y < 160; ++y)
        if (near(at(img, kCentreX, y), {0xEC, 0x28, 0xD2}, 12)) return true;
      return false;
    });
    ASSERT_TRUE(back);
    EXPECT_TRUE(server.failures().empty()) << server.failures().front();
  }

  std::vector<std::string> extra_env_;  // more variables for the program
  fs::path bin_;
};

}  // namespace sync_e2e
