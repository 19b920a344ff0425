// The device-helper client against the real helper program: arming through a recording
// stand-in for pkexec, the session folder and token, the start, the greeting, and every way
// a start can fail without leaving a process behind.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include "common/log.hpp"
#include "fake-endpoint/fake_endpoint.hpp"
#include "handheld-model/handheld_model.hpp"
#include "platform/admin_prompt.hpp"
#include "pocklet-device/device_backend.hpp"
#include "pocklet-device/helper_spawn.hpp"
#include "scratch/scratch.hpp"
#include "test-paths/test_paths.hpp"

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

// Any user id that is not ours, for folders another user made (giving them away needs root).
constexpr uid_t kOtherUid = 65534;

// A folder with exactly `mode`, owned by `owner`.
void make_folder(const fs::path& path, mode_t mode, uid_t owner = ::getuid()) {
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0) << path;
}

// Every path below `folder`, links not followed.
std::vector<fs::path> everything_below(const fs::path& folder) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    found.push_back(it->path());
  }
  return found;
}

// The working folder for one scope: relative values are read against it.
class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& folder) : old_(fs::current_path()) { fs::current_path(folder); }
  ~ScopedCwd() { fs::current_path(old_); }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  fs::path old_;
};

// A process that is not the started helper listening on the helper's socket: it binds the
// path the helper was given (once `named` holds it), accepts one connection and keeps every
// byte it receives until the client closes or 5 seconds pass in silence.
struct Impostor {
  bool accepted = false;
  std::string received;

  void run(const fs::path& named) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string path;
    while (path.empty() && std::chrono::steady_clock::now() < deadline) {
      path = read_text(named);
      if (path.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (path.empty()) return;
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof address.sun_path - 1));
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(listener, 4) == 0) {
      pollfd waiting{listener, POLLIN, 0};
      if (::poll(&waiting, 1, 10000) == 1) {
        const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        accepted = connection >= 0;
        char buffer[256];
        for (pollfd data{connection, POLLIN, 0}; accepted && ::poll(&data, 1, 5000) == 1;) {
          const ssize_t n = ::read(connection, buffer, sizeof buffer);
          if (n <= 0) break;
          received.append(buffer, static_cast<std::size_t>(n));
        }
        if (connection >= 0) ::close(connection);
      }
    }
    ::close(listener);
  }
};

class HelperClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"PATH", "POCKLET_DEVICE_HELPER_BIN", "POCKLET_TESSARINE_HOME", "VREL2_USB_DIR", "TMPDIR",
                             "XDG_RUNTIME_DIR"}) {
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
    fs::copy_file(test_paths::value("POCKLET_DEVICE_HELPER_PATH"), copy, fs::copy_options::overwrite_existing);
    ::setenv("POCKLET_DEVICE_HELPER_BIN", copy.c_str(), 1);
    return copy;
  }
  // A stand-in helper: a shell script that may run the real program as `real`.
  fs::path install_script(const std::string& body) {
    const fs::path script = root_ / "script-helper";
    write_script(script, "#!/bin/sh\nreal='" + std::string(test_paths::value("POCKLET_DEVICE_HELPER_PATH")) + "'\n" + body + "\n");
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
  capture_log("warn,pocklet_device=info");
  const fs::path helper = install_helper(root_ / "it's here");

  auto connection = helper_session_open("sync");
  ASSERT_TRUE(connection) << device_error_message(connection.error());
  // What the client found out, in words (the copy has no set-user-ID bit).
  const std::string facts = "  INFO pocklet_device::spawn: device helper " + helper.string() + " is not set-user-ID root\n";
  EXPECT_NE(read_text(client_log()).find(facts), std::string::npos) << facts << read_text(client_log());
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

// Runtime folders another user made first, or swapped for a link: the session folder and its
// token never land in one. A TMPDIR that is not a private folder of this user (a shared
// folder like /tmp, a link, a relative path) and a relative POCKLET_TESSARINE_HOME are passed
// over for the private XDG_RUNTIME_DIR; a hostile folder below a usable one ends the start,
// and the log names it and says why.
TEST_F(HelperClientTest, ASessionNeverOpensInARuntimeFolderAnotherUserCouldReach) {
  if (::geteuid() != 0) GTEST_SKIP() << "folders of another user need root to make, as CI has";
  capture_log();
  install_helper(root_ / "bin");
  const fs::path xdg = root_ / "xdg";
  make_folder(xdg, 0700);
  const fs::path safe = xdg / "Pocklet Tessarine" / "sync";
  ::setenv("XDG_RUNTIME_DIR", xdg.c_str(), 1);
  const std::string pt = "Pocklet Tessarine";

  struct Case {
    const char* what;
    std::function<void(const fs::path& at)> prepare;  // `at`: the case's own folder, also the working folder
    std::function<std::optional<std::string>(const fs::path& at)> tmpdir, home;
    std::function<fs::path(const fs::path& at)> hostile;  // must keep exactly what it held
    std::function<std::string(const fs::path& at)> refused;  // empty: the session opens in `safe`
  };
  const auto none = [](const fs::path&) { return std::optional<std::string>(); };
  const auto opens = [](const fs::path&) { return std::string(); };
  const std::vector<Case> cases{
      {"TMPDIR is a shared folder like /tmp", [](const fs::path& at) { make_folder(at / "shared", 01777); },
       [](const fs::path& at) { return (at / "shared").string(); }, none,
       [](const fs::path& at) { return at / "shared"; }, opens},
      {"another user made the product and program folders in a shared TMPDIR first",
       [&](const fs::path& at) {
         make_folder(at / "shared", 01777);
         make_folder(at / "shared" / pt, 0777, kOtherUid);
         make_folder(at / "shared" / pt / "sync", 0777, kOtherUid);
       },
       [](const fs::path& at) { return (at / "shared").string(); }, none,
       [](const fs::path& at) { return at / "shared"; }, opens},
      {"TMPDIR is a link to a private folder",
       [](const fs::path& at) {
         make_folder(at / "private", 0700);
         fs::create_directory_symlink(at / "private", at / "link");
       },
       [](const fs::path& at) { return (at / "link").string(); }, none,
       [](const fs::path& at) { return at / "private"; }, opens},
      {"TMPDIR is relative", [](const fs::path& at) { make_folder(at / "tmp", 0700); },
       [](const fs::path&) { return std::optional<std::string>("tmp"); }, none,
       [](const fs::path& at) { return at / "tmp"; }, opens},
      {"POCKLET_TESSARINE_HOME is relative", [](const fs::path& at) { make_folder(at / "pt", 0700); }, none,
       [](const fs::path&) { return std::optional<std::string>("pt"); },
       [](const fs::path& at) { return at / "pt"; }, opens},
      {"another user's product folder in a private TMPDIR",
       [&](const fs::path& at) {
         make_folder(at / "tmp", 0700);
         make_folder(at / "tmp" / pt, 0777, kOtherUid);
       },
       [](const fs::path& at) { return (at / "tmp").string(); }, none,
       [&](const fs::path& at) { return at / "tmp" / pt; },
       [&](const fs::path& at) { return "runtime folder " + (at / "tmp" / pt).string() + " is owned by another user"; }},
      {"another user's program folder in our product folder",
       [&](const fs::path& at) {
         make_folder(at / "tmp", 0700);
         make_folder(at / "tmp" / pt, 0700);
         make_folder(at / "tmp" / pt / "sync", 0777, kOtherUid);
       },
       [](const fs::path& at) { return (at / "tmp").string(); }, none,
       [&](const fs::path& at) { return at / "tmp" / pt / "sync"; },
       [&](const fs::path& at) {
         return "runtime folder " + (at / "tmp" / pt / "sync").string() + " is owned by another user";
       }},
      {"a link in place of the product folder",
       [&](const fs::path& at) {
         make_folder(at / "tmp", 0700);
         make_folder(at / "elsewhere", 0700);
         fs::create_directory_symlink(at / "elsewhere", at / "tmp" / pt);
       },
       [](const fs::path& at) { return (at / "tmp").string(); }, none,
       [](const fs::path& at) { return at / "elsewhere"; },
       [&](const fs::path& at) { return "runtime folder " + (at / "tmp" / pt).string() + " is a symbolic link"; }},
      {"a link in place of the program folder",
       [&](const fs::path& at) {
         make_folder(at / "tmp", 0700);
         make_folder(at / "tmp" / pt, 0700);
         make_folder(at / "elsewhere", 0700);
         fs::create_directory_symlink(at / "elsewhere", at / "tmp" / pt / "sync");
       },
       [](const fs::path& at) { return (at / "tmp").string(); }, none,
       [](const fs::path& at) { return at / "elsewhere"; },
       [&](const fs::path& at) {
         return "runtime folder " + (at / "tmp" / pt / "sync").string() + " is a symbolic link";
       }},
      {"our own program folder writable by everyone",
       [&](const fs::path& at) {
         make_folder(at / "tmp", 0700);
         make_folder(at / "tmp" / pt, 0700);
         make_folder(at / "tmp" / pt / "sync", 0777);
       },
       [](const fs::path& at) { return (at / "tmp").string(); }, none,
       [&](const fs::path& at) { return at / "tmp" / pt / "sync"; },
       [&](const fs::path& at) {
         return "runtime folder " + (at / "tmp" / pt / "sync").string() + " is open to other users";
       }},
      {"another user made the runtime folder of POCKLET_TESSARINE_HOME",
       [](const fs::path& at) {
         make_folder(at / "home", 0755);
         make_folder(at / "home" / "runtime", 0777, kOtherUid);
       },
       none, [](const fs::path& at) { return (at / "home").string(); },
       [](const fs::path& at) { return at / "home" / "runtime"; },
       [](const fs::path& at) {
         return "runtime folder " + (at / "home" / "runtime").string() + " is owned by another user";
       }},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path at = root_ / ("case-" + std::to_string(index++));
    make_folder(at, 0700);
    ScopedCwd cwd(at);
    c.prepare(at);
    if (HasFatalFailure()) return;
    for (const auto& [name, value] : {std::pair{"TMPDIR", c.tmpdir(at)}, std::pair{"POCKLET_TESSARINE_HOME", c.home(at)}}) {
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
    const fs::path hostile = c.hostile(at);
    const auto held_before = everything_below(hostile);
    const std::string refused = c.refused(at);

    auto connection = helper_session_open("sync");
    EXPECT_EQ(everything_below(hostile), held_before) << "something of the session was made in " << hostile;
    if (refused.empty()) {
      EXPECT_TRUE(connection) << device_error_message(connection.error());
      EXPECT_EQ(everything_below(safe).size(), 2u) << "the session folder and its socket";
    } else {
      EXPECT_FALSE(connection);
      if (!connection) {
        EXPECT_EQ(connection.error(), DeviceError{DeviceError::Kind::HelperFailedToStart});
      }
      const std::string line = " WARN pocklet_device::spawn: failed to set up helper session: " + refused + "\n";
      EXPECT_NE(read_text(client_log()).find(line), std::string::npos) << line << read_text(client_log());
    }
    connection = std::unexpected(DeviceError{DeviceError::Kind::NotFound});  // closes an open session
    EXPECT_TRUE(no_children_left());
  }
}

// Without the helper the program searches the emulator's runtime folder itself, and only
// when it is this user's own: a cable planted where a link leads is no handheld (it would
// give the character of someone else's choosing), and the log says why none was found.
TEST_F(HelperClientTest, ACableInARuntimeFolderOthersCouldChangeIsNotTaken) {
  capture_log();
  ::unsetenv("POCKLET_TESSARINE_HOME");
  ::unsetenv("VREL2_USB_DIR");
  const fs::path tmp = root_ / "tmp";
  make_folder(tmp, 0700);
  make_folder(root_ / "planted", 0700);
  make_folder(root_ / "planted" / "vrel2", 0700);
  fs::create_directory_symlink(root_ / "planted", tmp / "Pocklet Tessarine");
  ::setenv("TMPDIR", tmp.c_str(), 1);
  pocklet_test::HandheldModel model;
  pocklet_test::FakeEndpoint endpoint(root_ / "planted" / "vrel2", model);

  auto backend = DeviceBackend::open_in_process();
  ASSERT_FALSE(backend) << "took the planted cable " << endpoint.handle_name();
  EXPECT_EQ(backend.error(), DeviceError{DeviceError::Kind::NotFound});
  const std::string line = " WARN pocklet_device::discovery: the emulator's USB cable is not looked for: runtime folder " +
                           (tmp / "Pocklet Tessarine").string() + " is a symbolic link\n";
  EXPECT_NE(read_text(client_log()).find(line), std::string::npos) << line << read_text(client_log());
}

// Whatever listens on the session socket gets the token only when it is the helper that was
// started. Here the started "helper" only tells its socket path and waits, and another
// process (this test program: the same user, even root, but not the child) listens there.
TEST_F(HelperClientTest, AnImpostorOnTheSessionSocketReceivesNoToken) {
  capture_log();
  const fs::path named = root_ / "socket-path";
  install_script("printf '%s' \"$2\" > '" + named.string() + "'\nexec sleep 30");
  Impostor impostor;
  std::thread listening([&] { impostor.run(named); });
  auto connection = helper_session_open("sync");
  listening.join();
  ASSERT_TRUE(impostor.accepted) << "the client never connected to the impostor";
  EXPECT_EQ(impostor.received.size(), 0u) << "the impostor received bytes, the token among them";
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error(), DeviceError{DeviceError::Kind::HelperFailedToStart});
  const std::string log = read_text(client_log());
  EXPECT_TRUE(std::regex_search(log, std::regex(" WARN pocklet_device::spawn: not greeting the device helper: the process "
                                                "listening on its socket is process [0-9]+ of user [0-9]+, not the "
                                                "helper that was started \\(process [0-9]+\\); the token was not sent\n")))
      << log;
  EXPECT_TRUE(no_children_left());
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
      // Serves without the token file, so the greeting is refused.
      {"refuses the greeting", "exec \"$real\" --serve \"$2\" --mock", DeviceError::io(-1), true},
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
  fs::permissions(root_ / "tmp", fs::perms::owner_all);  // a TMPDIR of this user alone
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
