// The renewbox program end to end under a private X server, driven with xdotool: a whole
// update of the mock handheld from the idle window to "Update Complete"; a firmware file of
// the wrong size and then a good one chosen through a stand-in zenity; and an update of the
// emulated handheld (an emulation thread of this test, reached in-process) interrupted by
// the close button, which asks first and, after "Quit anyway", ends the program with status 0.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include "../core/usb/brae_machine.hpp"
#include "../core/usb/emu_fixture.hpp"
#include "../platform-gui/x_window_test.hpp"
#include "libpocklet/pocklet.h"
#include "test-paths/test_paths.hpp"

namespace {

using namespace gui_test;

// Window pixels (the 480 × 306 point content at zoom 1.2).
constexpr int kUpdateX = 180, kButtonsY = 347;
constexpr int kFileX = 402, kAboutX = 507;
constexpr int kCloseX = 557, kCloseY = 16;

// The status card's progress bar, at the card's left: its fill is the accent blue.
bool progress_shown(const Image& img) { return accent_button(at(img, 50, 151)) && !modal_open(img); }
bool idle(const Image& img) { return accent_button(at(img, 60, kButtonsY)) && !modal_open(img); }

class RenewboxEndToEnd : public XWindowTest {
 protected:
  void SetUp() override {
    XWindowTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    shots_ = test_paths::binary_dir() / "tests/renewbox-gui/shots";
    // zenity stand-in: answers with the path in zenity-answer (cancels without one) and
    // records its arguments.
    fs::create_directories(root_ / "fakebin");
    write_script(root_ / "fakebin" / "zenity",
                 "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (root_ / "zenity-args").string() + "'\n" +
                     "[ -f '" + (root_ / "zenity-answer").string() + "' ] || exit 1\ncat '" +
                     (root_ / "zenity-answer").string() + "'\n");
  }

  void start(std::vector<std::string> env) {
    platform::SpawnOptions options;
    const std::string path =
        (root_ / "fakebin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    options.extra_env = {"PATH=" + path, "POCKLET_TESSARINE_HOME=" + (root_ / "home").string()};
    options.extra_env.insert(options.extra_env.end(), env.begin(), env.end());
    launch({test_paths::value("RENEWBOX_PATH")}, options, "Renewbox");
  }

  // The middle row of an open modal's primary button (taller than the card's heading band),
  // or nullopt.
  static std::optional<int> modal_button(const Image& img) { return button_row(img, kCentreX - 100, 120, 360, 30); }

  // Update, then "Start update" in the confirmation.
  void confirm_start() {
    click(kUpdateX, kButtonsY);
    auto confirm = wait_screen("2_confirm", [](const Image& img) { return modal_open(img) && modal_button(img); });
    ASSERT_TRUE(confirm);
    click(kCentreX, *modal_button(*confirm));
  }
  // The leave-attached note and its OK.
  void acknowledge_attach_note(std::chrono::seconds timeout) {
    // The note's card is the short one: its OK sits higher than the confirmation's buttons.
    auto note = wait_screen(
        "3_leave_attached",
        [](const Image& img) { return modal_open(img) && modal_button(img) && *modal_button(img) < 262; }, timeout);
    ASSERT_TRUE(note);
    click(kCentreX, *modal_button(*note));
  }
};

TEST_F(RenewboxEndToEnd, MockUpdateFromTheIdleWindowToUpdateComplete) {
  start({"RENEWBOX_MOCK=1"});
  if (HasFatalFailure()) return;
  ASSERT_TRUE(wait_screen("1_idle", idle));
  confirm_start();
  if (HasFatalFailure()) return;
  acknowledge_attach_note(30s);
  if (HasFatalFailure()) return;
  // The mock is written in a moment: "Update Complete" over a full progress bar.
  auto done = wait_screen("4_update_complete", [](const Image& img) {
    return modal_open(img) && modal_button(img) && accent_button(at(img, 50, 151));
  });
  ASSERT_TRUE(done);
  click(kCentreX, *modal_button(*done));
  ASSERT_TRUE(wait_screen("5_idle_again", idle));
  // The backup of the run is in the data folder.
  const auto backups = root_ / "home" / "data" / "renewbox" / "backups";
  ASSERT_TRUE(fs::is_directory(backups));
  const auto files = std::vector<fs::directory_entry>(fs::directory_iterator(backups), {});
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(fs::file_size(files[0]), 2'097'152u);

  click(kCloseX, kCloseY);  // idle: the window closes at once
  const auto status = wait_exit(15s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

TEST_F(RenewboxEndToEnd, FirmwareFilesAreCheckedWhenChosen) {
  const auto small = root_ / "small.bin";
  std::ofstream(small, std::ios::binary) << std::string(1000, 'x');
  std::ofstream(root_ / "zenity-answer") << small.string() << "\n";
  start({"RENEWBOX_MOCK=1"});
  if (HasFatalFailure()) return;
  ASSERT_TRUE(wait_screen("f1_idle", idle));
  click(kFileX, kButtonsY);
  auto error = wait_screen("f2_wrong_size", [](const Image& img) { return modal_open(img) && modal_button(img); });
  ASSERT_TRUE(error);
  EXPECT_EQ(run("cat " + (root_ / "zenity-args").string()), "--file-selection");
  click(kCentreX, *modal_button(*error));
  ASSERT_TRUE(wait_screen("f3_idle_after_error", idle));

  // A good file: the firmware row shows its name and a third small button, Built-in, appears;
  // the next dialog opens in the file's folder.
  const auto good = root_ / "images" / "custom-fw.bin";
  fs::create_directories(good.parent_path());
  std::ofstream(good, std::ios::binary) << std::string(2'097'152, '\x01');
  std::ofstream(root_ / "zenity-answer") << good.string() << "\n";
  click(kFileX, kButtonsY);
  // With three small buttons the Update button is narrower: the old File… place is now
  // another button's, and the row's blue ends further left.
  auto chosen = wait_screen("f4_file_chosen", [](const Image& img) {
    return idle(img) && !accent_button(at(img, 300, kButtonsY));
  });
  ASSERT_TRUE(chosen);
  fs::remove(root_ / "zenity-answer");
  click(kFileX, kButtonsY);  // File… again (Built-in now sits left of it); cancelled
  const std::string expected = "--file-selection\n--filename=" + (root_ / "images").string() + "/";
  std::string args;
  // The bound only ends a miss: on a loaded machine the click's frames come late.
  for (const auto until = std::chrono::steady_clock::now() + 60s; args != expected && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
    args = run("cat " + (root_ / "zenity-args").string());
  }
  EXPECT_EQ(args, expected);
}

// The emulated handheld is slow enough to watch: the backup's progress, then the close guard.
TEST_F(RenewboxEndToEnd, ClosingDuringAnUpdateAsksAndQuitAnywayEndsWithStatus0) {
  const fs::path usb = root_ / "usb";
  fs::create_directories(usb);
  fs::create_directories(root_ / "save");
  core::EmuThreadArgs args = core::test::brae_in_pc_mode(root_ / "save");
  core::test::RunningEmu emu(std::move(args), usb, core::EmuServices{}, "Brae");

  start({"POCKLET_DEVICE_HELPER=0", "VREL2_USB_DIR=" + usb.string()});
  if (HasFatalFailure()) return;
  ASSERT_TRUE(wait_screen("q1_idle", idle));
  confirm_start();
  if (HasFatalFailure()) return;
  // The firmware attaches to the cable a few seconds after its restart.
  acknowledge_attach_note(90s);
  if (HasFatalFailure()) return;
  auto progress = wait_screen("q2_backup_progress", progress_shown, 120s);
  ASSERT_TRUE(progress);
  click(kCloseX, kCloseY);
  auto prompt = wait_screen("q3_update_in_progress", [](const Image& img) { return modal_open(img) && modal_button(img); });
  ASSERT_TRUE(prompt) << "a close while updating must ask";
  EXPECT_FALSE(wait_exit(1s)) << "the program must not close before the answer";
  // "Quit anyway" is the secondary button below "Continue update".
  click(kCentreX, *modal_button(*prompt) + 50);
  const auto status = wait_exit(60s);
  ASSERT_TRUE(status) << "the program did not end after Quit anyway";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

}  // namespace
