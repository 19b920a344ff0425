// The pocklet-sync program end to end under Xvfb, driven by xdotool as a user would: Play,
// the leave-attached note's OK, credentials typed and submitted, the 3D client stand-in
// started and exiting, the "Device Ejected" note, and back to idle in the character's
// colours. The handheld is the device helper's mock, reached through the real helper program
// (the administrator prompt is a stand-in that agrees); the world's server is the scripted
// fake. Screens are captured from the X server, kept under the build folder and checked by
// colours and places.
#include "e2e_fixture.hpp"
#include "test-paths/test_paths.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

using namespace sync_e2e;
namespace fs = std::filesystem;
using platform::gui::Image;
using namespace std::chrono_literals;

TEST_F(EndToEnd, PlaySignInGameAndEjectReturnToIdleInTheCharactersColours) {
  // The mock handheld holds character 0 (Brae); the server hands back a changed record.
  pocklet_flash::FlashCache cache(pocklet_device::DeviceBackend::mock());
  const auto uploaded = pocklet_flash::character_read_from_cache(cache).value();
  auto downloaded = uploaded;
  downloaded[100] ^= 0x42;
  fake_sync_server::FakeSyncServer server(
      fake_sync_server::Script::whole_session("alice", "s3cret", downloaded));

  start_program(server.port(), fake_sync_server::GameBehaviour::ExitAtOnce);
  if (HasFatalFailure()) return;

  // The window keeps its fixed size when something resizes it.
  run("xdotool windowsize " + window_ + " 800 600");
  std::string geometry;
  for (const auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(100ms);
    geometry = run("xdotool getwindowgeometry " + window_ + " | grep Geometry");
    if (geometry.find("576x367") != std::string::npos) break;
  }
  EXPECT_NE(geometry.find("576x367"), std::string::npos) << geometry;

  // Dragging the title strip moves the window by the pointer's travel (no window manager here).
  auto position = [&] {
    const std::string line = run("xdotool getwindowgeometry " + window_ + " | grep Position");
    int x = 0, y = 0;
    std::sscanf(line.c_str(), " Position: %d,%d", &x, &y);
    return std::pair{x, y};
  };
  const auto before = position();
  run("xdotool mousemove --window " + window_ + " 150 12 mousedown 1");
  for (int step = 0; step < 8; ++step) {
    run("xdotool mousemove_relative -- 10 5");
    std::this_thread::sleep_for(60ms);
  }
  std::this_thread::sleep_for(200ms);
  run("xdotool mouseup 1");
  // The window follows in a later frame: wait for it to arrive (the bound only ends a miss).
  auto after = position();
  for (const auto until = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < until &&
       (std::abs(after.first - before.first - 80) > 2 || std::abs(after.second - before.second - 40) > 2);
       after = position())
    std::this_thread::sleep_for(100ms);
  EXPECT_NEAR(after.first - before.first, 80, 2) << before.first << " -> " << after.first;
  EXPECT_NEAR(after.second - before.second, 40, 2) << before.second << " -> " << after.second;

  play_and_sign_in();
  if (HasFatalFailure()) return;

  // The game stand-in starts and exits; the character goes back; "Device Ejected"; idle.
  eject_and_return_to_idle(server);
  if (HasFatalFailure()) return;
  auto launch = fake_sync_server::read_game_launch(bin_);
  ASSERT_TRUE(launch) << "the 3D client was not started";

  // Closing while idle ends the program at once with status 0 (the worker joined).
  click(557, 16);
  const auto status = wait_exit(15s);
  ASSERT_TRUE(status) << "the program did not end after the close button";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

// The password lives in the program while a run lasts: the running program allows no core
// file, even when it was started with core files allowed.
TEST_F(EndToEnd, TheRunningProgramAllowsNoCoreFile) {
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &old), 0);
  rlimit allowed = old;
  allowed.rlim_cur = old.rlim_max;
  if (allowed.rlim_cur == 0 && ::geteuid() == 0) allowed.rlim_cur = allowed.rlim_max = RLIM_INFINITY;
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &allowed), 0);
  ASSERT_NE(allowed.rlim_cur, 0u) << "core files cannot be allowed here, so the check would prove nothing";
  start_program(1, fake_sync_server::GameBehaviour::ExitAtOnce);  // inherits the allowed limit
  (void)::setrlimit(RLIMIT_CORE, &old);
  if (HasFatalFailure()) return;

  std::ifstream limits("/proc/" + std::to_string(program_.pid()) + "/limits");
  std::string line, core;
  while (std::getline(limits, line)) {
    if (line.starts_with("Max core file size")) core = line;
  }
  int soft = -1, hard = -1;
  ASSERT_EQ(std::sscanf(core.c_str(), "Max core file size %d %d", &soft, &hard), 2) << core;
  EXPECT_EQ(soft, 0) << core;
  EXPECT_EQ(hard, 0) << core;
}

TEST_F(EndToEnd, ClosingWhileTheGameRunsAsksFirstAndQuitAnywayEndsTheGame) {
  pocklet_flash::FlashCache cache(pocklet_device::DeviceBackend::mock());
  (void)pocklet_flash::character_read_from_cache(cache).value();
  fake_sync_server::Script script;
  script.expect(fake_sync_server::client_hello(), "HELLO").send(fake_sync_server::hello_reply());
  script.expect(fake_sync_server::client_login("alice", "s3cret"), "LOGIN").send(fake_sync_server::login_reply(0));
  script.expect_frame(0x00040000, "UPLOAD").send(fake_sync_server::upload_reply(0)).wait_gate("never");
  fake_sync_server::FakeSyncServer server(script);
  start_program(server.port(), fake_sync_server::GameBehaviour::StayRunning);
  if (HasFatalFailure()) return;
  play_and_sign_in();
  if (HasFatalFailure()) return;

  // The game runs ("Connected to Planet Osta."): the close button asks first.
  std::optional<fake_sync_server::GameLaunch> launch;
  for (int i = 0; i < 200 && !launch; ++i) {
    std::this_thread::sleep_for(100ms);
    launch = fake_sync_server::read_game_launch(bin_);
  }
  ASSERT_TRUE(launch) << "the 3D client was not started";
  std::this_thread::sleep_for(500ms);
  click(557, 16);
  std::optional<int> keep_row;
  auto confirm = wait_screen("7_quit_confirm", [&](const Image& img) {
    if (!modal_open(img)) return false;
    keep_row = button_row(img, kCentreX - 120, 120, 340);
    return keep_row.has_value();
  });
  ASSERT_TRUE(confirm);
  EXPECT_FALSE(program_.poll().value() == platform::ChildState::Exited) << "the close was not held back";
  EXPECT_EQ(::kill(launch->pid, 0), 0) << "the game must still run while the question is open";

  // "Quit anyway" is the light button below "Don't quit".
  int below = *keep_row;
  while (below < 366 && accent_button(at(*confirm, kCentreX - 120, below))) ++below;
  click(kCentreX, below + 26);
  const auto status = wait_exit(15s);
  ASSERT_TRUE(status) << "Quit anyway did not end the program";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_NE(::kill(launch->pid, 0), 0) << "the 3D client outlived the program";
}

// The device helper is stopped (kill -STOP) while the character is read: the close button still
// ends the program within moments, and the stopped helper goes with it.
TEST_F(EndToEnd, ClosingWhileTheStoppedHelperHoldsTheCharacterReadEndsTheProgram) {
  const fs::path pid_file = root_ / "helper.pid";
  write_script(root_ / "recorded-helper", "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\nexec '" +
                                              test_paths::value("POCKLET_DEVICE_HELPER_PATH") + "' --mock \"$@\"\n");
  start_program(1, fake_sync_server::GameBehaviour::ExitAtOnce,
                {"POCKLET_DEVICE_HELPER_BIN=" + (root_ / "recorded-helper").string(), "POCKLET_DEVICE_HELPER=1"});
  if (HasFatalFailure()) return;
  auto idle =
      wait_screen("8_idle", [](const Image& img) { return accent_button(at(img, 60, 347)) && !modal_open(img); });
  ASSERT_TRUE(idle);
  click(228, 347);  // Play: the helper starts and opens the handheld
  auto attached = wait_screen("8_leave_attached", modal_open);
  ASSERT_TRUE(attached);
  pid_t helper = 0;
  std::ifstream(pid_file) >> helper;
  ASSERT_GT(helper, 0) << "the helper did not start";
  ASSERT_EQ(::kill(helper, SIGSTOP), 0);
  auto ok = button_row(*attached, kCentreX - 120, 150, 340);
  ASSERT_TRUE(ok);
  click(kCentreX, *ok);  // the character is read from the stopped helper
  ASSERT_TRUE(wait_screen("8_reading", [](const Image& img) { return !modal_open(img); }));

  click(557, 16);
  const auto status = wait_exit(15s);
  const bool helper_left = ::kill(helper, 0) == 0;
  if (helper_left) ::kill(helper, SIGKILL);
  ASSERT_TRUE(status) << "the program did not end after the close button";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_FALSE(helper_left) << "the stopped helper outlived the program";
}

// Quick key taps (no delay between press and release) and clicks while every frame of the
// program takes 200 ms, as on a loaded machine: Ctrl+H asks the window manager to minimise,
// the sign-in form opens with Username focused, Tab moves to Password, Enter there submits,
// and Ctrl+Q while the game runs asks first.
TEST_F(EndToEnd, QuickTapsOnSlowFramesHideSignInAndQuit) {
  ASSERT_FALSE(run("command -v xev").empty()) << "xev (x11-utils) is needed to see the minimise request";
  pocklet_flash::FlashCache cache(pocklet_device::DeviceBackend::mock());
  (void)pocklet_flash::character_read_from_cache(cache).value();
  fake_sync_server::Script script;
  script.expect(fake_sync_server::client_hello(), "HELLO").send(fake_sync_server::hello_reply());
  script.expect(fake_sync_server::client_login("alice", "s3cret"), "LOGIN").send(fake_sync_server::login_reply(0));
  script.expect_frame(0x00040000, "UPLOAD").send(fake_sync_server::upload_reply(0)).wait_gate("never");
  fake_sync_server::FakeSyncServer server(script);
  shot_prefix_ = "e2e_slow_";
  extra_env_ = {"POCKLET_TEST_SLOW_FRAME_MS=200"};
  start_program(server.port(), fake_sync_server::GameBehaviour::StayRunning);
  if (HasFatalFailure()) return;
  auto idle = wait_screen("1_idle", [](const Image& img) { return accent_button(at(img, 60, 347)) && !modal_open(img); });
  ASSERT_TRUE(idle);

  // Ctrl+H: the window system's minimise request reaches the root window (there is no window
  // manager here to carry it out).
  const fs::path xev_log = root_ / "xev.txt";
  platform::SpawnOptions xev_options;
  xev_options.extra_env = {"DISPLAY=" + g_display};
  auto xev = platform::spawn({"sh", "-c", "exec xev -root -event substructure > '" + xev_log.string() + "'"},
                             xev_options);
  ASSERT_TRUE(xev);
  // xev prints one block per event; a minimise request names the window it is for.
  const auto minimise_seen_for = [&](const std::string& window_hex) {
    std::ifstream in(xev_log);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    for (std::size_t at = 0; (at = text.find("window " + window_hex + ",", at)) != std::string::npos; ++at) {
      const std::size_t block_end = text.find("\n\n", at);
      if (text.substr(at, block_end == std::string::npos ? std::string::npos : block_end - at).find("WM_CHANGE_STATE") !=
          std::string::npos) {
        return true;
      }
    }
    return false;
  };
  // xev listens once it reports a probe: a minimise request for the root window itself.
  const std::string root_window = run("xwininfo -root | sed -n 's/.*Window id: \\(0x[0-9a-f]*\\).*/\\1/p'");
  ASSERT_FALSE(root_window.empty());
  bool xev_listens = false;
  for (const auto deadline = std::chrono::steady_clock::now() + 60s; !xev_listens && std::chrono::steady_clock::now() < deadline;) {
    run("xdotool windowminimize " + root_window);
    for (int i = 0; i < 20 && !xev_listens; ++i) {
      std::this_thread::sleep_for(50ms);
      xev_listens = minimise_seen_for(root_window);
    }
  }
  ASSERT_TRUE(xev_listens) << "xev never reported the probe";
  run("xdotool mousemove --window " + window_ + " 300 200 key --delay 0 ctrl+h");
  std::ostringstream our_window_hex;
  our_window_hex << "0x" << std::hex << std::stoul(window_);
  const std::string our_window = our_window_hex.str();
  bool minimise_asked = false;
  for (const auto deadline = std::chrono::steady_clock::now() + 60s; !minimise_asked && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(50ms);
    minimise_asked = minimise_seen_for(our_window);
  }
  xev->kill_and_reap();
  EXPECT_TRUE(minimise_asked) << "no minimise request for " << our_window << " after a quick Ctrl+H";

  click(228, 347);  // Play
  auto attached = wait_screen("2_leave_attached", modal_open);
  ASSERT_TRUE(attached);
  auto ok = button_row(*attached, kCentreX - 120, 150, 340);
  ASSERT_TRUE(ok);
  run("xdotool mousemove --window " + window_ + " " + std::to_string(kCentreX) + " " + std::to_string(*ok) +
      " click 1");
  // The form opens with Username focused: typing goes there without a click.
  auto form = wait_screen("3_sign_in", [](const Image& img) { return !modal_open(img) && !accent_button(at(img, 60, 347)); });
  ASSERT_TRUE(form);
  run("xdotool type --delay 40 alice");
  run("xdotool key --delay 0 Tab");
  run("xdotool type --delay 40 s3cret");
  run("xdotool key --delay 0 Return");
  std::optional<fake_sync_server::GameLaunch> launch;
  for (int i = 0; i < 300 && !launch; ++i) {
    std::this_thread::sleep_for(100ms);
    launch = fake_sync_server::read_game_launch(bin_);
  }
  ASSERT_TRUE(launch) << "the credentials were not submitted: "
                      << (server.failures().empty() ? "" : server.failures().front());

  // Ctrl+Q while the game runs: the quit question, not an exit.
  run("xdotool mousemove --window " + window_ + " 300 200 key --delay 0 ctrl+q");
  auto confirm = wait_screen("4_quit_confirm", modal_open);
  ASSERT_TRUE(confirm) << "a quick Ctrl+Q did not reach the window";
  EXPECT_FALSE(program_.poll().value() == platform::ChildState::Exited);
}

// The test hook of the program: the picture after N frames of the fixed-step clock, then the
// program ends by itself with status 0.
TEST(ScreenshotHook, ProgramWritesItsPictureAndEnds) {
  gui_test::PrivateXServer x;
  char pattern[] = "/tmp/pocklet-sync-shot-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path root = pattern;
  platform::SpawnOptions options;
  options.extra_env = {"POCKLET_SCREENSHOT=" + (root / "shot.png").string(), "POCKLET_SCREENSHOT_FRAMES=12",
                       "POCKLET_TEST_CLOCK=1", "POCKLET_TESSARINE_HOME=" + (root / "home").string()};
  if (!x.display().empty()) options.extra_env.push_back("DISPLAY=" + x.display());
  auto child = platform::spawn({test_paths::value("POCKLET_SYNC_PATH")}, options);
  ASSERT_TRUE(child);
  const auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  auto image = platform::gui::read_png(root / "shot.png");
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->width, 576);
  EXPECT_EQ(image->height, 367);
  const Rgb strip = at(*image, 200, 4);
  EXPECT_GT(strip.r + strip.g + strip.b, 3 * 200);  // the light title strip
  EXPECT_TRUE(accent_button(at(*image, 60, 347)));  // the Play button
  fs::remove_all(root);
}

TEST(NoDisplay, ProgramSaysErrorAndExits1) {
  char pattern[] = "/tmp/pocklet-sync-nodisplay-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path root = pattern;
  const fs::path err = root / "stderr.txt";
  const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  platform::SpawnOptions options;
  options.extra_env = {"DISPLAY=", "WAYLAND_DISPLAY=", "SDL_VIDEODRIVER=",
                       "POCKLET_TESSARINE_HOME=" + (root / "home").string(), "NO_COLOR=1"};
  options.stderr_fd = fd;
  auto child = platform::spawn({test_paths::value("POCKLET_SYNC_PATH")}, options);
  ::close(fd);
  ASSERT_TRUE(child);
  const auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
  std::ifstream in(err);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("Error: no display to open the window on (DISPLAY is not set)\n"), std::string::npos) << text;
  fs::remove_all(root);
}

}  // namespace
