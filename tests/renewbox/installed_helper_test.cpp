// The installed renewbox reaches the emulated handheld through the device helper by its
// default route. The build is installed into a temporary folder with `cmake --install`, as a
// user installs it; nothing points the program at its helper. It must find the install
// tree's one helper (Device/pocklet-device-helper, shared with the sync program), start it
// and read the handheld's pages through it, under a private X server, driven with xdotool.
//
// Run as root (as CI is), the test does what an administrator does: arms the helper by hand
// (root-owned, set-user-ID) and runs renewbox as an unprivileged user, so the helper really
// starts set-user-ID root for that user and serves the user's own emulator. Run as a user, it
// runs renewbox as itself; the stand-in prompt agrees without arming, and the helper serves
// with the user's rights, which the emulated handheld needs.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "../core/usb/brae_machine.hpp"
#include "../core/usb/emu_fixture.hpp"
#include "../platform-gui/x_window_test.hpp"
#include "emulated-handheld/emulated_handheld.hpp"
#include "scratch/scratch.hpp"
#include "test-paths/test_paths.hpp"

namespace {

using namespace gui_test;
using pocklet_test::read_text;

constexpr uid_t kUser = 65534;
// Window pixels of the updater (its 480 × 306 point content at zoom 1.2).
constexpr int kUpdateX = 180, kButtonsY = 347;
constexpr int kCloseX = 557, kCloseY = 16;

bool idle(const Image& img) { return accent_button(at(img, 60, kButtonsY)) && !modal_open(img); }
// The status card's progress bar fills with the accent blue from its left.
bool progress_shown(const Image& img) { return accent_button(at(img, 50, 151)) && !modal_open(img); }
std::optional<int> modal_button(const Image& img) { return button_row(img, kCentreX - 100, 120, 360, 30); }

// The "Uid:" line of every running process whose program is `exe`.
std::vector<std::string> uid_lines_of(const fs::path& exe) {
  std::vector<std::string> lines;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::error_code link_error;
    if (fs::read_symlink(entry.path() / "exe", link_error) != exe) continue;
    std::ifstream status(entry.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("Uid:")) lines.push_back(line);
    }
  }
  return lines;
}

class InstalledRenewbox : public XWindowTest {
 protected:
  void SetUp() override {
    XWindowTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    shots_ = test_paths::binary_dir() / "tests/renewbox/shots";
    shot_prefix_ = "installed_";
    as_root_ = ::geteuid() == 0;
    user_ = as_root_ ? kUser : ::geteuid();
    // Nothing of the test's surroundings may choose the route or the helper.
    env_.set("POCKLET_DEVICE_HELPER", std::nullopt);
    env_.set("POCKLET_DEVICE_HELPER_BIN", std::nullopt);
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);  // the user reaches the installed tree
    prefix_ = root_ / "installed";
    const std::string command = std::string("'") + test_paths::value("POCKLET_CMAKE_COMMAND") + "' --install '" + test_paths::value("BINARY_DIR") +
                                "' --prefix '" + prefix_.string() + "' 2>&1; echo \"exit $?\"";
    const std::string output = run(command);
    ASSERT_TRUE(output.ends_with("exit 0")) << command << "\n" << output;
  }

  // A folder that belongs to the user renewbox runs as.
  fs::path user_folder(const std::string& name, fs::perms perms = fs::perms::owner_all) {
    const fs::path folder = root_ / name;
    fs::create_directories(folder);
    fs::permissions(folder, perms);
    EXPECT_EQ(::chown(folder.c_str(), user_, user_), 0);
    return folder;
  }

  pocklet_test::ScopedEnv env_;
  bool as_root_ = false;
  uid_t user_ = 0;
  fs::path prefix_;
};

TEST_F(InstalledRenewbox, TheDefaultRouteFindsTheInstallTreesHelperAndReadsTheEmulatedHandheld) {
  // One helper in the tree, where both programs look: in Device/ above their folders.
  const fs::path helper = prefix_ / "Device" / "pocklet-device-helper";
  ASSERT_TRUE(fs::is_regular_file(helper));
  ASSERT_TRUE(fs::is_regular_file(prefix_ / "Update" / "renewbox"));
  ASSERT_TRUE(fs::is_regular_file(prefix_ / "Glimvale" / "pocklet-sync"));
  EXPECT_FALSE(fs::exists(prefix_ / "Update" / "pocklet-device-helper"));
  EXPECT_FALSE(fs::exists(prefix_ / "Glimvale" / "pocklet-device-helper"));

  // The emulated handheld: the built-in Brae 1.09.03 image restarted into PC-connection mode,
  // its USB endpoint published for the user in the user's folder.
  const fs::path usb = user_folder("usb");
  env_.set("VREL2_USB_DIR", usb.string());
  fs::create_directories(root_ / "save");
  core::EmuThreadArgs args = core::test::brae_in_pc_mode(root_ / "save");
  core::EmuServices services;
  const uid_t user = user_;
  services.publish_endpoint = [usb, user](std::shared_ptr<core::UsbEndpointShared> shared)
      -> std::expected<core::KeepAlive, std::string> {
    auto endpoint = core::host::UsbEndpoint::publish(std::move(shared), usb, user);
    if (!endpoint) return std::unexpected(endpoint.error());
    return core::KeepAlive(std::move(*endpoint));
  };
  core::test::RunningEmu emu(std::move(args), usb, std::move(services), "Brae");
  const fs::path endpoint = usb / (std::to_string(::getpid()) + ".sock");
  ASSERT_TRUE(pocklet_test::wait_for_one_handheld(std::chrono::seconds(60))) << "the emulated handheld did not attach";
  ASSERT_EQ(::chown(endpoint.c_str(), user_, user_), 0);

  // The stand-in prompt records each call; unprivileged it can only agree.
  const fs::path prompt = user_folder("prompt", fs::perms::all);
  const fs::path prompt_log = prompt / "calls";
  fs::create_directories(root_ / "fakebin");
  write_script(root_ / "fakebin" / "pkexec",
               "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + prompt_log.string() + "'\nexit 0\n");

  std::vector<std::string> argv{(prefix_ / "Update" / "renewbox").string()};
  if (as_root_) {
    // Armed by hand, as the README tells an administrator.
    ASSERT_EQ(::chown(helper.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(helper.c_str(), 04755), 0);
    ASSERT_EQ(::access("/usr/bin/setpriv", X_OK), 0) << "setpriv (util-linux) runs renewbox as a user";
    const std::string id = std::to_string(user_);
    argv.insert(argv.begin(), {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"});
  }
  const fs::path home = user_folder("home");
  platform::SpawnOptions options;
  const char* path = std::getenv("PATH");
  options.extra_env = {"PATH=" + (root_ / "fakebin").string() + ":" + (path ? path : "/usr/bin:/bin"),
                       "HOME=" + home.string(),
                       "POCKLET_TESSARINE_HOME=" + home.string(),
                       "XDG_RUNTIME_DIR=" + user_folder("xdg-runtime").string(),
                       "TMPDIR=" + user_folder("tmp").string(),
                       "VREL2_USB_DIR=" + usb.string()};
  launch(argv, options, "Renewbox");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(wait_screen("1_idle", idle));

  // Update, "Start update"; the leave-attached note comes once the helper has the handheld.
  click(kUpdateX, kButtonsY);
  auto confirm = wait_screen("2_confirm", [](const Image& img) { return modal_open(img) && modal_button(img); });
  ASSERT_TRUE(confirm);
  click(kCentreX, *modal_button(*confirm));
  auto note = wait_screen(
      "3_leave_attached", [](const Image& img) { return modal_open(img) && modal_button(img) && *modal_button(img) < 262; },
      std::chrono::seconds(90));
  ASSERT_TRUE(note) << read_text(home / "state" / "renewbox" / "renewbox.log");
  click(kCentreX, *modal_button(*note));
  // The backup's progress: pages of the emulated flash read through the helper.
  ASSERT_TRUE(wait_screen("4_backup_progress", progress_shown, std::chrono::seconds(120)));

  const auto helper_uids = uid_lines_of(helper);
  ASSERT_EQ(helper_uids.size(), 1u) << "one helper serves the run";
  const std::string id = std::to_string(user_);
  struct statvfs mount {};
  ASSERT_EQ(::statvfs(prefix_.c_str(), &mount), 0);
  // Real, effective, saved and file-system user ids. A helper that started set-user-ID root
  // keeps root as its saved id, takes it up for each call that reaches the device and works
  // with the user's otherwise; one started without the bit has the user's alone.
  const bool setuid_effective = as_root_ && (mount.f_flag & ST_NOSUID) == 0;
  const std::string of_user = "Uid:\t" + id + "\t" + id + "\t" + (setuid_effective ? "0" : id) + "\t" + id;
  const std::string in_device_call = "Uid:\t" + id + "\t0\t0\t0";
  if (setuid_effective) {
    EXPECT_TRUE(helper_uids[0] == of_user || helper_uids[0] == in_device_call) << helper_uids[0];
  } else {
    EXPECT_EQ(helper_uids[0], of_user);
  }

  // Quit during the backup: the close asks first, "Quit anyway" ends the program.
  click(kCloseX, kCloseY);
  auto ask = wait_screen("5_update_in_progress", [](const Image& img) { return modal_open(img) && modal_button(img); });
  ASSERT_TRUE(ask);
  click(kCentreX, *modal_button(*ask) + 50);
  const auto status = wait_exit(std::chrono::seconds(60));
  ASSERT_TRUE(status) << "the program did not end after Quit anyway";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;

  const std::string log = read_text(home / "state" / "renewbox" / "renewbox.log");
  EXPECT_NE(log.find("  INFO renewbox::session: acquiring handheld through the privileged device helper\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("  INFO pocklet_device::spawn: device helper " + helper.string() +
                     (as_root_ ? " is set-user-ID root\n" : " is not set-user-ID root\n")),
            std::string::npos)
      << log;
  // Armed once: by hand before the run as root (no prompt), through the prompt otherwise.
  const std::string quoted = "'" + helper.string() + "'";
  EXPECT_EQ(read_text(prompt_log), as_root_ ? "" : "--disable-internal-agent\n/bin/sh\n-c\nchown root:root " + quoted +
                                                       " && chmod 4755 " + quoted + "\n");
}

}  // namespace
