// The device-helper client against the real helper program: arming through a recording
// stand-in for pkexec, the session folder and token, the start, the greeting, and every way
// a start can fail without leaving a process behind.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <regex>
#include <sstream>

#include "common/log.hpp"
#include "fake-endpoint/fake_endpoint.hpp"
#include "handheld-model/handheld_model.hpp"
#include "platform/admin_prompt.hpp"
#include "pocklet-device/device_backend.hpp"
#include "pocklet-device/helper_spawn.hpp"
#include "scratch/scratch.hpp"

namespace pocklet_device {

// Failures name the error, and for an unarmed helper what the window is told.
void PrintTo(const DeviceError& error, std::ostream* out) {
  *out << device_error_message(error) << " (code " << error.code << ")";
  if (error.arming) *out << " [cause: " << error.arming->cause << "; by hand: " << error.arming->by_hand << "]";
}

namespace {

namespace fs = std::filesystem;
using pocklet_test::read_text;

void write_script(const fs::path& path, const std::string& text) {
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

// True when this process has no child at all, running or unreaped.
bool no_children_left() { return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

class HelperClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"PATH", "POCKLET_DEVICE_HELPER_BIN", "POCKLET_TESSARINE_HOME", "VREL2_USB_DIR", "TMPDIR"}) {
      saved_.save(name);
    }
    const char* path = std::getenv("PATH");
    saved_path_ = path != nullptr ? path : "/usr/bin:/bin";
    root_ = scratch_.path();
    fs::create_directories(root_ / "fakebin");
    fs::create_directories(root_ / "endpoints");
    // Records each call's arguments, one per line, then answers with FAKE_PKEXEC_STATUS.
    write_script(root_ / "fakebin" / "pkexec",
                 "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"" + pkexec_log().string() +
                     "\"\nprintf -- '---\\n' >> \"" + pkexec_log().string() +
                     "\"\n[ -z \"$FAKE_PKEXEC_SAY\" ] || echo \"$FAKE_PKEXEC_SAY\"\nexit ${FAKE_PKEXEC_STATUS:-0}\n");
    ::setenv("PATH", ((root_ / "fakebin").string() + ":" + saved_path()).c_str(), 1);
    ::setenv("POCKLET_TESSARINE_HOME", (root_ / "home").c_str(), 1);
    ::setenv("VREL2_USB_DIR", (root_ / "endpoints").c_str(), 1);
    ::unsetenv("FAKE_PKEXEC_STATUS");
    ::unsetenv("FAKE_PKEXEC_SAY");
  }
  void TearDown() override {
    ::unsetenv("FAKE_PKEXEC_STATUS");
    ::unsetenv("FAKE_PKEXEC_SAY");
    common::log::testing::reset();
  }
  // Sends the client's records of level WARN and above (or as `filter` says) to client_log()
  // as well.
  void capture_log(const std::string& filter = "warn") {
    saved_.set(common::log::kFilterVariable, std::nullopt);
    ASSERT_TRUE(common::log::install({filter, client_log(), "test"}));
  }
  fs::path client_log() const { return root_ / "client.log"; }
  const std::string& saved_path() const { return saved_path_; }
  fs::path pkexec_log() const { return root_ / "pkexec.log"; }
  // Calls of the stand-in pkexec, each as its argument list.
  std::vector<std::vector<std::string>> prompts() const {
    std::vector<std::vector<std::string>> calls(1);
    std::istringstream lines(read_text(pkexec_log()));
    for (std::string line; std::getline(lines, line);) {
      if (line == "---") {
        calls.emplace_back();
      } else {
        calls.back().push_back(line);
      }
    }
    calls.pop_back();
    return calls;
  }
  // A copy of the helper program in `folder`, named as the client looks for it.
  fs::path install_helper(const fs::path& folder) {
    fs::create_directories(folder);
    const fs::path copy = folder / kHelperProgramName;
    fs::copy_file(POCKLET_DEVICE_HELPER_PATH, copy, fs::copy_options::overwrite_existing);
    ::setenv("POCKLET_DEVICE_HELPER_BIN", copy.c_str(), 1);
    return copy;
  }
  // A stand-in helper: a shell script that may run the real program as `real`.
  fs::path install_script(const std::string& body) {
    const fs::path script = root_ / "script-helper";
    write_script(script, "#!/bin/sh\nreal='" + std::string(POCKLET_DEVICE_HELPER_PATH) + "'\n" + body + "\n");
    ::setenv("POCKLET_DEVICE_HELPER_BIN", script.c_str(), 1);
    return script;
  }
  fs::path session_runtime() const { return root_ / "home" / "runtime" / "sync"; }
  std::vector<fs::path> session_folders() const {
    std::vector<fs::path> folders;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(session_runtime(), ec)) folders.push_back(entry.path());
    return folders;
  }

  pocklet_test::ScopedEnv saved_;
  std::string saved_path_;
  pocklet_test::ScratchDir scratch_{"pdc"};
  fs::path root_;
};

TEST_F(HelperClientTest, ArmsOnceStartsGreetsAndServesPagesOfTheHandheld) {
  pocklet_test::HandheldModel model;
  pocklet_test::FakeEndpoint endpoint(root_ / "endpoints", model);
  const fs::path helper = install_helper(root_ / "it's here");

  auto connection = helper_session_open("sync");
  ASSERT_TRUE(connection) << device_error_message(connection.error());
  const auto calls = prompts();
  ASSERT_EQ(calls.size(), 1u);
  const std::string quoted = "'" + (root_ / "it'\\''s here" / kHelperProgramName).string() + "'";
  EXPECT_EQ(calls[0], (std::vector<std::string>{"--disable-internal-agent", "/bin/sh", "-c",
                                                "chown root:root " + quoted + " && chmod 4755 " + quoted}));

  // The session folder is private, named by 6 random bytes, and its token is gone.
  const auto folders = session_folders();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_TRUE(std::regex_match(folders[0].filename().string(), std::regex("s-[0-9a-f]{12}")));
  EXPECT_EQ(fs::status(folders[0]).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(folders[0] / "token"));
  EXPECT_TRUE(fs::exists(folders[0] / "sock"));

  auto backend = open_through_helper(std::move(*connection));
  ASSERT_TRUE(backend) << device_error_message(backend.error().error);
  auto header = backend->read_page(511);
  ASSERT_TRUE(header);
  const auto expected = pocklet_test::HandheldModel::pattern_page(511);
  EXPECT_TRUE(std::equal(header->begin(), header->end(), expected.begin()));
  Page data;
  data.fill(0xC3);
  ASSERT_TRUE(backend->write_page(9, data));
  backend->finish();
  const auto stored = model.page(9);
  EXPECT_TRUE(std::equal(stored.begin(), stored.end(), data.begin()));
  EXPECT_EQ(model.stats().finishing_reads, 1);

  *backend = DeviceBackend::mock();  // closes the helper connection
  EXPECT_TRUE(no_children_left());
  EXPECT_EQ(session_folders(), std::vector<fs::path>{});  // the session folder went with it
}

// A window that closes during the write-back cuts the exchange of a page write short: the helper
// is given the moment to finish the page under way, and ends by itself, before it would be
// killed, so the handheld is not left with a half-written page.
TEST_F(HelperClientTest, AWriteCutShortByAnInterruptIsFinishedByTheHelperBeforeItEnds) {
  pocklet_test::HandheldModel model;
  pocklet_test::FakeEndpoint endpoint(root_ / "endpoints", model);
  install_helper(root_ / "bin");
  auto connection = helper_session_open("sync");
  ASSERT_TRUE(connection) << device_error_message(connection.error());
  SocketInterrupt interrupt;
  connection->watch_with(interrupt);
  auto backend = open_through_helper(std::move(*connection));
  ASSERT_TRUE(backend) << device_error_message(backend.error().error);

  Page data;
  data.fill(0x3C);
  auto write = std::async(std::launch::async, [&] { return backend->write_page(9, data); });
  const auto begun_by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (model.stats().begins == 0 && std::chrono::steady_clock::now() < begun_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(model.stats().begins, 1) << "the page write did not begin";
  interrupt.interrupt();
  EXPECT_FALSE(write.get());
  const auto stats = model.stats();
  EXPECT_EQ(stats.begins, stats.ends) << "the helper ended inside the page write";
  EXPECT_TRUE(model.page(9) == data) << "page 9 does not hold what was written";
  EXPECT_TRUE(no_children_left());
}

// A client killed while its helper session is open leaves its session folder behind; the next
// start sweeps it away, and never takes the folder of a session that is still open.
TEST_F(HelperClientTest, AKilledClientsSessionFolderIsSweptAndALiveOneIsKept) {
  pocklet_test::HandheldModel model;
  pocklet_test::FakeEndpoint endpoint(root_ / "endpoints", model);
  install_helper(root_ / "bin");
  auto live = helper_session_open("sync");
  ASSERT_TRUE(live) << device_error_message(live.error());
  const auto live_folders = session_folders();
  ASSERT_EQ(live_folders.size(), 1u);

  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t client = ::fork();
  ASSERT_GE(client, 0);
  if (client == 0) {
    auto connection = helper_session_open("sync");
    const char ok = connection ? 1 : 0;
    (void)::write(ready[1], &ok, 1);
    for (;;) ::pause();  // killed here, its session open
  }
  ::close(ready[1]);
  char ok = 0;
  const bool told = ::read(ready[0], &ok, 1) == 1;
  ::close(ready[0]);
  ::kill(client, SIGKILL);
  ASSERT_EQ(::waitpid(client, nullptr, 0), client);
  ASSERT_TRUE(told && ok == 1) << "the client did not open its session";
  const auto after_kill = session_folders();
  ASSERT_EQ(after_kill.size(), 2u);
  const fs::path abandoned = after_kill[0] == live_folders[0] ? after_kill[1] : after_kill[0];

  auto next = helper_session_open("sync");
  ASSERT_TRUE(next) << device_error_message(next.error());
  EXPECT_FALSE(fs::exists(abandoned));
  EXPECT_TRUE(fs::exists(live_folders[0] / "sock"));
  EXPECT_EQ(session_folders().size(), 2u);
  next->close();
  EXPECT_EQ(session_folders(), live_folders);

  // The live session still serves after the sweep, and its folder goes when it closes.
  auto backend = open_through_helper(std::move(*live));
  ASSERT_TRUE(backend) << device_error_message(backend.error().error);
  EXPECT_TRUE(backend->read_page(511));
  *backend = DeviceBackend::mock();
  EXPECT_EQ(session_folders(), std::vector<fs::path>{});
}

TEST_F(HelperClientTest, PromptOutcomesMapToDeviceErrorsAndTheLogSaysWhy) {
  capture_log();
  const fs::path helper = install_helper(root_ / "bin");
  const std::string commands =
      "chown root:root '" + helper.string() + "' && chmod 4755 '" + helper.string() + "'";
  const std::string by_hand =
      "; arm it by hand as root (" + commands +
      "), or set POCKLET_DEVICE_HELPER=0 to reach the emulator without the helper\n";
  // Where no prompt can be shown the error carries the cause and the commands, for the window.
  const auto cannot_ask = [&](std::string cause) {
    return DeviceError{DeviceError::Kind::HelperFailedToStart, 0, HelperArming{std::move(cause), commands}};
  };
  const std::string no_authority =
      "Error getting authority: Error initializing authority: Could not connect: No such file or directory";
  const std::string no_agent = "Error executing command as another user: No authentication agent found.";
  struct Case {
    const char* what;
    std::optional<std::string> status;  // nullopt: no pkexec on PATH
    std::string says;                   // what the prompt prints
    DeviceError error;
    std::string logged;
  };
  const std::vector<Case> cases{
      {"dialog dismissed", "126", "", {DeviceError::Kind::NotAuthorized},
       "device helper " + helper.string() + " not armed: the administrator prompt was dismissed or not authorised"},
      {"prompt failed silently", "1", "", {DeviceError::Kind::HelperFailedToStart},
       "arming device helper " + helper.string() + " failed: exit status 1\n"},
      {"prompt failed", "1", "chmod: Read-only file system", {DeviceError::Kind::HelperFailedToStart},
       "arming device helper " + helper.string() + " failed: chmod: Read-only file system\n"},
      // Where no prompt can be shown, the log names pkexec's failure and the ways round it.
      {"no polkit service", "127", no_authority, cannot_ask("no polkit service is running"),
       "arming device helper " + helper.string() +
           " failed: pkexec cannot ask for an administrator's password here: no polkit service is running (pkexec "
           "said: " +
           no_authority + ")" + by_hand},
      {"no authentication agent", "127", no_agent, cannot_ask("no polkit authentication agent runs in this session"),
       "arming device helper " + helper.string() +
           " failed: pkexec cannot ask for an administrator's password here: no polkit authentication agent runs in "
           "this session (pkexec said: " +
           no_agent + ")" + by_hand},
      {"pkexec missing", std::nullopt, "",
       cannot_ask("pkexec could not be started: No such file or directory (os error 2)"),
       "cannot arm device helper " + helper.string() +
           ": pkexec could not be started: No such file or directory (os error 2)" + by_hand},
  };
  for (const auto& c : cases) {
    ::setenv("FAKE_PKEXEC_SAY", c.says.c_str(), 1);
    if (c.status) {
      ::setenv("FAKE_PKEXEC_STATUS", c.status->c_str(), 1);
      ::setenv("PATH", ((root_ / "fakebin").string() + ":" + saved_path()).c_str(), 1);
    } else {
      ::setenv("PATH", (root_ / "endpoints").c_str(), 1);
    }
    auto connection = helper_session_open("sync");
    ASSERT_FALSE(connection) << c.what;
    EXPECT_EQ(connection.error(), c.error) << c.what;
    EXPECT_TRUE(no_children_left()) << c.what;
    EXPECT_EQ(session_folders(), std::vector<fs::path>{}) << c.what;  // nor its session folder and token
    EXPECT_NE(read_text(client_log()).find(c.logged), std::string::npos) << c.what << "\n" << read_text(client_log());
  }
  EXPECT_EQ(prompts().size(), 5u);
}

TEST_F(HelperClientTest, NoPromptForAHelperThatIsNotAnAbsoluteRegularFileAndTheLogSaysWhich) {
  capture_log();
  fs::create_directories(root_ / "a-folder");
  fs::create_symlink(root_ / "gone", root_ / "dangling");
  const std::vector<std::pair<std::string, std::string>> cases{
      {"relative/pocklet-device-helper", "not an absolute path"},
      {(root_ / "missing").string(), "no such file"},
      {(root_ / "dangling").string(), "no such file"},
      {(root_ / "missing-folder" / "pocklet-device-helper").string(), "no such file"},
      {(root_ / "a-folder").string(), "not a regular file"},
  };
  for (const auto& [path, why] : cases) {
    ::setenv("POCKLET_DEVICE_HELPER_BIN", path.c_str(), 1);
    auto connection = helper_session_open("sync");
    ASSERT_FALSE(connection) << path;
    EXPECT_EQ(connection.error(), DeviceError{DeviceError::Kind::HelperFailedToStart}) << path;
    const std::string line = "cannot arm device helper " + path + ": " + why + "\n";
    EXPECT_NE(read_text(client_log()).find(line), std::string::npos) << line << read_text(client_log());
  }
  EXPECT_FALSE(fs::exists(pkexec_log()));
}

TEST_F(HelperClientTest, FailedStartsLeaveNoProcessBehind) {
  struct Case {
    const char* what;
    std::string script;
    DeviceError error;
    bool greeted;
  };
  const std::vector<Case> cases{
      {"exits before serving", "exit 3", {DeviceError::Kind::HelperFailedToStart}, false},
      {"killed before serving", "kill -9 $$", {DeviceError::Kind::HelperFailedToStart}, false},
      // Serves without the token file, so the greeting is refused; then lingers.
      {"refuses the greeting", "\"$real\" --serve \"$2\" --mock\nexec sleep 30", DeviceError::io(-1), true},
  };
  for (const auto& c : cases) {
    install_script(c.script);
    const auto before = session_folders();
    auto connection = helper_session_open("sync");
    ASSERT_FALSE(connection) << c.what;
    EXPECT_EQ(connection.error(), c.error) << c.what;
    EXPECT_TRUE(no_children_left()) << c.what;
    // Nothing of the session stays: neither its folder nor the token in it.
    EXPECT_EQ(session_folders(), before) << c.what;
  }
}

// The helper's own lines (its search, why it did not serve) go into the program's log, where
// a user's report finds them, not only to a standard error nobody sees.
TEST_F(HelperClientTest, TheHelpersMessagesReachTheProgramsLog) {
  capture_log("warn,pocklet_device=info");
  install_helper(root_ / "bin");
  pocklet_test::HandheldModel model;
  model.set_identifiable(false);
  pocklet_test::FakeEndpoint endpoint(root_ / "endpoints", model);
  {
    auto connection = helper_session_open("sync");
    ASSERT_TRUE(connection) << device_error_message(connection.error());
    auto backend = open_through_helper(std::move(*connection));
    ASSERT_FALSE(backend);
    EXPECT_EQ(backend.error().error, DeviceError{DeviceError::Kind::NotFound});
    const std::string line = "  INFO pocklet_device::helper: passed over the emulator endpoint " +
                             endpoint.file().string() +
                             ": the emulated handheld is not in USB mode (not at its PC connection screen); choose "
                             "Device -> Restart to PC connection in the emulator\n";
    EXPECT_NE(read_text(client_log()).find(line), std::string::npos) << line << read_text(client_log());
  }

  // A helper that cannot serve says why before the client says that it ended.
  std::string deep = (root_ / "home").string();
  while (deep.size() < 110) deep += "/deeper";
  ::setenv("POCKLET_TESSARINE_HOME", deep.c_str(), 1);
  ASSERT_FALSE(helper_session_open("sync"));
  const std::string log = read_text(client_log());
  const auto why = log.find("  INFO pocklet_device::helper: bind \"" + deep + "/runtime/sync/s-");
  const auto ended = log.find(" WARN pocklet_device::spawn: device helper exited before serving: exit status: 1");
  ASSERT_NE(why, std::string::npos) << log;
  EXPECT_NE(log.find("\" failed: path must be shorter than SUN_LEN\n", why), std::string::npos) << log;
  EXPECT_LT(why, ended) << log;
  EXPECT_TRUE(no_children_left());
}

TEST_F(HelperClientTest, ASocketPathThatCannotBeBoundEndsTheStart) {
  install_helper(root_ / "bin");
  std::string deep = (root_ / "home").string();
  while (deep.size() < 110) deep += "/deeper";
  ::setenv("POCKLET_TESSARINE_HOME", deep.c_str(), 1);
  auto connection = helper_session_open("sync");
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error(), DeviceError{DeviceError::Kind::HelperFailedToStart});
  EXPECT_TRUE(no_children_left());
}

TEST_F(HelperClientTest, HelperFindsTheSameEndpointWhenTheLoaderStripsTmpdir) {
  // With no endpoint folder of its own (VREL2_USB_DIR unset, or empty, which libpocklet
  // ignores), the client searches the runtime folder under TMPDIR. A set-user-ID helper never
  // sees TMPDIR; the wrapper takes it away the same way.
  ::unsetenv("POCKLET_TESSARINE_HOME");
  ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
  const fs::path endpoints = root_ / "tmp" / "Pocklet Tessarine" / "vrel2";
  fs::create_directories(endpoints);
  install_script("exec env -u TMPDIR \"$real\" \"$@\"");
  for (const std::optional<std::string>& own : {std::optional<std::string>(), std::optional<std::string>("")}) {
    const std::string what = own ? "VREL2_USB_DIR empty" : "VREL2_USB_DIR unset";
    if (own) {
      ::setenv("VREL2_USB_DIR", own->c_str(), 1);
    } else {
      ::unsetenv("VREL2_USB_DIR");
    }
    pocklet_test::HandheldModel model;
    pocklet_test::FakeEndpoint endpoint(endpoints, model);
    {
      auto in_process = DeviceBackend::open_in_process();
      ASSERT_TRUE(in_process) << what << ": " << device_error_message(in_process.error());
      EXPECT_EQ(in_process->in_process()->selected_name(), endpoint.handle_name()) << what;
    }
    auto connection = helper_session_open("sync");
    ASSERT_TRUE(connection) << what << ": " << device_error_message(connection.error());
    auto backend = open_through_helper(std::move(*connection));
    ASSERT_TRUE(backend) << what << ": " << device_error_message(backend.error().error);
    EXPECT_TRUE(backend->read_page(0)) << what;
  }
}

TEST_F(HelperClientTest, HelperCommandLineAndLocation) {
  const HelperSessionRequest request{"/r/s-1/sock", "/r/s-1/token", 1000, 4242};
  EXPECT_EQ(helper_command_line("/opt/h", request),
            (std::vector<std::string>{"/opt/h", "--serve", "/r/s-1/sock", "--token-file", "/r/s-1/token", "--peer-uid",
                                      "1000", "--watch-pid", "4242"}));
  ::setenv("POCKLET_DEVICE_HELPER_BIN", "/no/such/helper", 1);
  EXPECT_EQ(helper_locate(), fs::path("/no/such/helper"));
  ::unsetenv("POCKLET_DEVICE_HELPER_BIN");
  // Nothing beside this test program or in a Device folder above it: the path beside it.
  const fs::path exe = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(helper_locate(), exe.parent_path() / kHelperProgramName);
  EXPECT_EQ(platform::shell_quote("/tmp/it's/helper"), "'/tmp/it'\\''s/helper'");
  EXPECT_TRUE(helper_arming_commands("/x", HelperFacts{.setuid_root = true}).empty());
}

}  // namespace
}  // namespace pocklet_device
