// The installed pocklet-sync end to end: the build is installed into a temporary folder with
// `cmake --install`, as a user installs it, and the program is started from there with nothing
// pointing it at its helper. It must find the one pocklet-device-helper of the install tree, in
// Device/ above its own folder (the helper the updater uses too), have it armed
// through the administrator prompt (a stand-in for pkexec that runs the commands when the test
// is root, as CI is, so the installed helper really becomes set-user-ID root), and reach the
// handheld through it: a fake emulator endpoint in front of a handheld model holding the mock
// handheld's flash. xdotool then drives Play, the sign-in form, the 3D client stand-in and the
// write-back against the scripted world server.
#include "e2e_fixture.hpp"

#include "fake-endpoint/fake_endpoint.hpp"
#include "handheld-model/handheld_model.hpp"
#include "scratch/scratch.hpp"
#include "test-paths/test_paths.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

namespace {

using namespace sync_e2e;
namespace fs = std::filesystem;
using pocklet_test::read_text;
using namespace std::chrono_literals;

class StagedEndToEnd : public EndToEnd {
 protected:
  void SetUp() override {
    EndToEnd::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    shot_prefix_ = "e2e_staged_";
    // Nothing of the test's own surroundings may point the program at a helper.
    env_.set("POCKLET_DEVICE_HELPER_BIN", std::nullopt);
    env_.set("POCKLET_DEVICE_HELPER", std::nullopt);
    prefix_ = root_ / "installed";
    const std::string command = std::string("'") + test_paths::value("POCKLET_CMAKE_COMMAND") + "' --install '" + test_paths::value("BINARY_DIR") +
                                "' --prefix '" + prefix_.string() + "' 2>&1; echo \"exit $?\"";
    const std::string output = run(command);
    ASSERT_TRUE(output.ends_with("exit 0")) << command << "\n" << output;
    program_dir_ = prefix_ / "Glimvale";
  }

  pocklet_test::ScopedEnv env_;
  fs::path prefix_, program_dir_;
};

TEST_F(StagedEndToEnd, InstalledProgramFindsTheSharedHelperAndPlayReachesTheHandheld) {
  // The installed tree: the program, the one helper in Device/, and the udev rule.
  ASSERT_TRUE(fs::is_regular_file(program_dir_ / "pocklet-sync"));
  const fs::path helper = prefix_ / "Device" / "pocklet-device-helper";
  ASSERT_TRUE(fs::is_regular_file(helper));
  EXPECT_FALSE(fs::exists(program_dir_ / "pocklet-device-helper")) << "a second helper would be armed apart";
  EXPECT_NE(read_text(prefix_ / "share/udev/rules.d/70-pocklet.rules")
                .find(R"(ATTR{idVendor}=="1403", ATTR{idProduct}=="0001", TAG+="uaccess")"),
            std::string::npos);

  // The handheld: the mock handheld's flash (character 0, Brae) behind an emulator endpoint.
  pocklet_test::HandheldModel model;
  auto mock = pocklet_device::DeviceBackend::mock();
  for (std::uint32_t page = 0; page < pocklet_test::kPageCount; ++page) {
    const auto data = mock.read_page(static_cast<std::uint16_t>(page));
    ASSERT_TRUE(data);
    pocklet_test::Page copy;
    std::copy(data->begin(), data->end(), copy.begin());
    model.set_page(page, copy);
  }
  const fs::path usb = root_ / "usb";
  fs::create_directories(usb);
  pocklet_test::FakeEndpoint endpoint(usb, model);

  pocklet_flash::FlashCache cache(pocklet_device::DeviceBackend::mock());
  const auto uploaded = pocklet_flash::character_read_from_cache(cache).value();
  auto downloaded = uploaded;
  constexpr std::size_t kChangedByte = 100;
  downloaded[kChangedByte] ^= 0x42;
  fake_sync_server::FakeSyncServer server(fake_sync_server::Script::whole_session("alice", "s3cret", downloaded));

  // The user's files beside the installed program: the server's address and the 3D client.
  std::ofstream(program_dir_ / "quenby.ini") << "[sync]\nhost = 127.0.0.1\nport = " << server.port() << "\n";
  fake_sync_server::write_fake_game_client(program_dir_ / "browser", fake_sync_server::GameBehaviour::ExitAtOnce);
  // The administrator prompt records its call and runs it as pkexec would. Unprivileged, it
  // cannot change the owner, so it only agrees and the helper runs as the user.
  const fs::path prompt_log = root_ / "pkexec-args";
  fs::create_directories(root_ / "fakebin");
  write_script(root_ / "fakebin" / "pkexec", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + prompt_log.string() +
                                                 "'\n[ \"$(id -u)\" = 0 ] || exit 0\nshift\nexec \"$@\"\n");

  launch(program_dir_ / "pocklet-sync", {"VREL2_USB_DIR=" + usb.string()});
  if (HasFatalFailure()) return;
  play_and_sign_in();
  if (HasFatalFailure()) return;

  // The shared helper was armed in place, once.
  const std::string quoted = "'" + helper.string() + "'";
  EXPECT_EQ(read_text(prompt_log), "--disable-internal-agent\n/bin/sh\n-c\nchown root:root " + quoted +
                                       " && chmod 4755 " + quoted + "\n");
  if (::geteuid() == 0) {
    struct stat st {};
    ASSERT_EQ(::stat(helper.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 04755u);
  }

  eject_and_return_to_idle(server);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(fake_sync_server::read_game_launch(program_dir_)) << "the 3D client was not started";
  // The record the server handed back went through the helper into the handheld.
  const auto header = model.page(511);
  EXPECT_EQ(header[pocklet_flash::kStateOffset + kChangedByte], downloaded[kChangedByte]);
  EXPECT_NE(downloaded[kChangedByte], uploaded[kChangedByte]);

  click(557, 16);  // close while idle
  const auto status = wait_exit(15s);
  ASSERT_TRUE(status) << "the program did not end after the close button";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

}  // namespace
