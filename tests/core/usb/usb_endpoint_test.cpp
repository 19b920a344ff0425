// The endpoint server over real UNIX sockets: in front of a running emulation thread, and on
// its own where a test needs a machine side that never answers.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <regex>
#include <set>

#include "../log_capture.hpp"
#include "emu_fixture.hpp"
#include "libpocklet/emu_dir.h"
#include "endpoint_client.hpp"

namespace core::test {
namespace {

constexpr std::uint8_t kIn = 1, kOut = 2;

class UsbEndpointTest : public testing::Test {
 protected:
  TempFolder temp;
  std::filesystem::path usb_folder = temp.path() / "usb";
  std::filesystem::path save_folder = temp.path() / "save";
  CapturedLog err;  // the endpoint's notes

  void SetUp() override { std::filesystem::create_directories(save_folder); }

  std::unique_ptr<RunningEmu> start_emu() {
    auto emu = std::make_unique<RunningEmu>(small_machine(save_folder), usb_folder);
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(emu->endpoint_file); }));
    return emu;
  }
};

TEST_F(UsbEndpointTest, HelloThenDetachedUntilTheFirmwareAttaches) {
  auto emu = start_emu();
  EndpointClient client(emu->endpoint_file);
  ASSERT_TRUE(client.connected());
  auto hello = client.read(15 + 9);
  ASSERT_TRUE(hello);
  const Bytes expected = {'V', 'R', 'E', 'L', '2', 'U', 'S', 'B', 3, 0, 1, 9, 0, 0, 0,
                          'T', 'e', 's', 't', ' ', 's', 'a', 'v', 'e'};
  EXPECT_EQ(*hello, expected);
  // The looping firmware never writes usbcon: every transfer is Detached, the connection stays.
  for (int i = 0; i < 3; ++i) {
    auto r = client.transfer(1, kOut, Bytes(31, 0x55));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 4);
  }
  auto r = client.transfer(0, 0, Bytes(8));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 4);
}

TEST_F(UsbEndpointTest, SecondClientIsRefusedWhileOneHoldsTheCable) {
  auto emu = start_emu();
  auto first = std::make_unique<EndpointClient>(emu->endpoint_file);
  ASSERT_TRUE(first->hello());

  EndpointClient second(emu->endpoint_file);
  ASSERT_TRUE(second.connected());
  EXPECT_TRUE(second.closed_by_server());  // no hello
  EXPECT_TRUE(err.wait_for("USB endpoint client disconnected: another client holds the USB cable\n"));

  first.reset();  // the cable is free again once the server saw the end
  EXPECT_TRUE(eventually([&] {
    EndpointClient third(emu->endpoint_file);
    return third.hello().has_value();
  }));
}

TEST_F(UsbEndpointTest, BadRequestsEndTheConnectionButNotTheServer) {
  struct Case {
    Bytes request;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{1, 3, 0, 0, 0, 0}, "USB endpoint client disconnected: invalid USB token byte 3\n"},
      {{1, 255}, "USB endpoint client disconnected: invalid USB token byte 255\n"},
      // A payload announced at 4 GiB is refused before anything is allocated.
      {{1, kOut, 0xFF, 0xFF, 0xFF, 0xFF}, "USB endpoint client disconnected: USB request of 4294967295 payload bytes is over the limit of 4096\n"},
      {{1, kOut, 0x01, 0x10, 0x00, 0x00}, "USB endpoint client disconnected: USB request of 4097 payload bytes is over the limit of 4096\n"},
  };
  auto emu = start_emu();
  for (const Case& c : cases) {
    EndpointClient client(emu->endpoint_file);
    ASSERT_TRUE(client.hello());
    client.send(c.request);
    EXPECT_TRUE(client.closed_by_server());
    EXPECT_TRUE(err.wait_for(c.message)) << c.message;
  }
  // The server still serves.
  EXPECT_TRUE(eventually([&] {
    EndpointClient client(emu->endpoint_file);
    if (!client.hello()) return false;
    auto r = client.transfer(1, kIn);
    return r && r->status == 4;
  }));
}

TEST_F(UsbEndpointTest, UnpluggedCable) {
  auto emu = start_emu();
  {
    EndpointClient client(emu->endpoint_file);
    ASSERT_TRUE(client.hello());
    // Unplugging ends the connection at the next request, before it reaches the machine.
    emu->plugged->store(false);
    client.send(EndpointClient::request_bytes(1, kIn, {}));
    EXPECT_TRUE(client.closed_by_server());
    EXPECT_TRUE(err.wait_for("USB endpoint client disconnected: the USB cable was unplugged\n"));
  }
  // While unplugged a client gets the hello with flag bit 0 clear, then the end, silently.
  std::size_t lines_before = 0;
  EXPECT_TRUE(eventually([&] {
    lines_before = err.text().size();
    EndpointClient client(emu->endpoint_file);
    auto hello = client.hello();
    if (!hello) return false;
    EXPECT_EQ(hello->flags & 1, 0);
    EXPECT_TRUE(client.closed_by_server());
    return true;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(err.text().size(), lines_before);
}

// A listener on 127.0.0.1 for the ".port" files of the sweep.
struct TcpListener {
  int fd = -1;
  std::uint16_t port = 0;
  TcpListener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(fd, 4);
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~TcpListener() { ::close(fd); }
};

// A UNIX socket file whose listener is gone.
void dead_socket_file(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ::close(fd);
}

void write_text(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }

// Publishing sweeps the folder by the rule libpocklet's clients keep: only this user's stale
// sockets and stale regular ".port" files go. A FIFO under a ".port" name must not hold the
// publish (it once blocked the emulation thread, and its shutdown, for good).
TEST_F(UsbEndpointTest, PublishingSweepsOnlyStaleEndpointFiles) {
  namespace fs = std::filesystem;
  fs::create_directories(usb_folder);
  TcpListener live;
  std::uint16_t dead_port = 0;
  {
    TcpListener gone;
    dead_port = gone.port;
  }
  // A live endpoint of another emulator.
  auto other = make_usb_cable("other", std::make_shared<CableFlag>(true));
  auto other_endpoint = host::UsbEndpoint::publish(other.endpoint, temp.path() / "other", ::geteuid());
  ASSERT_TRUE(other_endpoint);
  fs::rename((*other_endpoint)->file(), usb_folder / "99999.sock");

  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    bool removed;
  };
  // A publisher's socket that never got its endpoint name: its process has ended, or is
  // still running (it is between bind and rename).
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  const std::string ended_binding = std::to_string(ended) + ".bind";
  const std::string running_binding = std::to_string(::getppid()) + ".bind";
  // Another user's stale files are not this user's to remove (root can make them).
  const auto theirs = [](const fs::path& p) { ASSERT_EQ(::lchown(p.c_str(), 65534, 65534), 0); };
  const bool root = ::geteuid() == 0;
  const Case cases[] = {
      {"12345.sock", [](const fs::path& p) { dead_socket_file(p); }, true},
      {"theirs.sock", [&](const fs::path& p) { dead_socket_file(p); if (root) theirs(p); }, !root},
      {"theirs.port", [&](const fs::path& p) { write_text(p, std::to_string(dead_port)); if (root) theirs(p); }, !root},
      {"dead.port", [&](const fs::path& p) { write_text(p, std::to_string(dead_port)); }, true},
      {"x.sock", [](const fs::path& p) { write_text(p, "a user's notes"); }, false},
      {"dir.sock", [](const fs::path& p) { fs::create_directory(p); }, false},
      {"1.port", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false},
      {"link.port", [&](const fs::path& p) { fs::create_symlink(temp.path() / "target.port", p); }, false},
      {"link.sock", [&](const fs::path& p) { fs::create_symlink(temp.path() / "target.sock", p); }, false},
      {"live.port", [&](const fs::path& p) { write_text(p, " +" + std::to_string(live.port) + "\n"); }, false},
      {"junk.port", [](const fs::path& p) { write_text(p, "eighty"); }, false},
      {"big.port", [](const fs::path& p) { write_text(p, "70000"); }, false},
      {".sock", [](const fs::path& p) { write_text(p, "a hidden name, no extension"); }, false},
      {"notes.txt", [](const fs::path& p) { write_text(p, "kept"); }, false},
      {"99999.sock", [](const fs::path&) {}, false},
      {ended_binding, [](const fs::path& p) { dead_socket_file(p); }, true},
      {running_binding, [](const fs::path& p) { dead_socket_file(p); }, false},
      {"1.bind", [](const fs::path& p) { write_text(p, "not a socket"); }, false},
  };
  // The links' targets are stale endpoint files themselves: a followed link would remove them.
  write_text(temp.path() / "target.port", std::to_string(dead_port));
  dead_socket_file(temp.path() / "target.sock");
  for (const Case& c : cases) c.make(usb_folder / c.name);

  auto cable = make_usb_cable("sweeper", std::make_shared<CableFlag>(true));
  auto publishing = std::async(std::launch::async,
                               [&] { return host::UsbEndpoint::publish(cable.endpoint, usb_folder, ::geteuid()); });
  if (publishing.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Let a blocked open of the FIFO go so the test can end, then fail.
    const int writer = ::open((usb_folder / "1.port").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
    ADD_FAILURE() << "publishing blocked on the FIFO";
  }
  auto endpoint = publishing.get();
  ASSERT_TRUE(endpoint) << endpoint.error();
  for (const Case& c : cases) {
    EXPECT_EQ(fs::exists(fs::symlink_status(usb_folder / c.name)), !c.removed) << c.name;
  }
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(usb_folder / "x.sock")));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(usb_folder / "dir.sock")));
  EXPECT_TRUE(fs::exists(temp.path() / "target.port"));
  EXPECT_TRUE(fs::exists(fs::symlink_status(temp.path() / "target.sock")));
  EXPECT_TRUE(fs::exists((*endpoint)->file()));
}

TEST_F(UsbEndpointTest, FolderIsMadePrivate) {
  auto emu = start_emu();
  struct stat st{};
  ASSERT_EQ(::stat(usb_folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Only this user's and root's clients are served.
TEST_F(UsbEndpointTest, ClientOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  std::filesystem::create_directories(usb_folder);
  ::chmod(usb_folder.c_str(), 0777);
  ::chmod(temp.path().c_str(), 0755);
  auto emu = start_emu();
  ::chmod(emu->endpoint_file.c_str(), 0777);

  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, emu->endpoint_file.c_str(), sizeof(a.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) ::_exit(4);
    char b;
    ::_exit(::recv(fd, &b, 1, 0) == 0 ? 0 : 5);  // closed without a hello
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(err.wait_for("USB endpoint client disconnected: user id 65534 may not use this emulator's USB cable\n"));
  // This user is still served.
  EndpointClient mine(emu->endpoint_file);
  EXPECT_TRUE(mine.hello());
}

// Clients that end before a request cost any local user nothing to make, hundreds a second:
// the first is logged as it is, the others as one count (logged here when the endpoint ends),
// so they cannot fill the emulator's log.
TEST_F(UsbEndpointTest, ClientsThatSayNothingAreLoggedAsACount) {
  constexpr int kClients = 200;
  struct Case {
    const char* name;
    uid_t uid;
    std::string why;
  };
  const Case cases[] = {
      {"this user, closing after the hello", ::geteuid(), "the client closed the connection"},
      {"another user, refused", 65534, "user id 65534 may not use this emulator's USB cable"},
  };
  std::filesystem::create_directories(usb_folder);
  ::chmod(usb_folder.c_str(), 0777);
  ::chmod(temp.path().c_str(), 0755);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.uid != ::geteuid() && ::geteuid() != 0) GTEST_FAIL() << "needs root to connect as another user";
    auto emu = start_emu();
    ::chmod(emu->endpoint_file.c_str(), 0777);
    err.clear();
    // One after another, each to the server's close; only system calls after the fork.
    const pid_t child = ::fork();
    if (child == 0) {
      if (c.uid != ::geteuid() && (::setgid(c.uid) != 0 || ::setuid(c.uid) != 0)) ::_exit(3);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::strncpy(a.sun_path, emu->endpoint_file.c_str(), sizeof(a.sun_path) - 1);
      for (int i = 0; i < kClients; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) ::_exit(4);
        ::shutdown(fd, SHUT_WR);
        char b[64];
        while (::recv(fd, b, sizeof b, 0) > 0) {
        }
        ::close(fd);
      }
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    emu.reset();
    std::vector<LogLine> lines = err.lines();
    std::erase_if(lines, [](const LogLine& line) { return line.target != "core::usb_endpoint"; });
    ASSERT_EQ(lines.size(), 2u) << err.text();
    EXPECT_EQ(lines[0].message, "USB endpoint client disconnected: " + c.why);
    EXPECT_TRUE(std::regex_match(lines[1].message,
                                 std::regex(fmt::format(R"(USB endpoint clients disconnected before a request: {} more in \d+ s \(the last: {}\))",
                                                        kClients - 1, c.why))))
        << lines[1].message;
  }
}

// Dropping the endpoint (as the end of an emulation thread does) ends the accept thread and
// every client thread, also one that waits for a machine that never answers.
TEST_F(UsbEndpointTest, TeardownLeavesNoThreadBehind) {
  const std::size_t threads_before = thread_count();
  auto plugged = std::make_shared<CableFlag>(true);
  auto cable = make_usb_cable("idle", plugged);  // nobody serves cable.link
  auto endpoint = host::UsbEndpoint::publish(cable.endpoint, usb_folder, ::geteuid());
  ASSERT_TRUE(endpoint);
  const auto file = (*endpoint)->file();

  EndpointClient waiting(file);
  ASSERT_TRUE(waiting.hello());
  waiting.send(EndpointClient::request_bytes(1, kIn, {}));  // blocks in the server for a reply
  EndpointClient refused(file);
  EXPECT_TRUE(refused.closed_by_server());
  EXPECT_TRUE(eventually([&] { return (*endpoint)->client_threads() == 1; }));
  EXPECT_GT(thread_count(), threads_before);

  endpoint->reset();
  EXPECT_EQ(thread_count(), threads_before);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(waiting.closed_by_server());
}

// A restart ends the emulation thread and starts another: the old endpoint is gone, with all
// its threads, and the new one serves.
TEST_F(UsbEndpointTest, RestartLeavesNoThreadBehind) {
  const std::size_t threads_before = thread_count();
  for (int round = 0; round < 3; ++round) {
    auto emu = start_emu();
    EndpointClient client(emu->endpoint_file);
    ASSERT_TRUE(client.hello());
    auto r = client.transfer(1, kIn);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 4);
    emu.reset();
    EXPECT_TRUE(client.closed_by_server());
    EXPECT_EQ(thread_count(), threads_before) << "round " << round;
  }
}

// Clients take a ".sock" whose connect is refused for a stale file and remove it, so an
// endpoint must never refuse under its name: not before it listens, not while it stops. Over
// many starts and stops, with clients looking the whole time, none is refused and none goes
// missing.
TEST_F(UsbEndpointTest, SearchingClientsNeverFindARefusingEndpoint) {
  namespace fs = std::filesystem;
  const fs::path file = usb_folder / (std::to_string(::getpid()) + ".sock");
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> looks{0}, refused{0};
  std::vector<std::thread> clients;
  // One client keeps the stale-file rule on the name; two just connect and count refusals.
  clients.emplace_back([&] {
    while (!stop) (void)pocklet_emu_remove_if_stale(file.c_str());
  });
  for (int i = 0; i < 2; ++i) {
    clients.emplace_back([&] {
      while (!stop) {
        int was_refused = 0;
        const int fd = pocklet_emu_connect_file(file.c_str(), &was_refused);
        if (fd >= 0) ::close(fd);
        if (was_refused) ++refused;
        ++looks;
      }
    });
  }
  int lost = 0;
  constexpr int kStarts = 100;
  for (int start = 0; start < kStarts; ++start) {
    auto cable = make_usb_cable("starting", std::make_shared<CableFlag>(true));
    auto endpoint = host::UsbEndpoint::publish(cable.endpoint, usb_folder, ::geteuid());
    ASSERT_TRUE(endpoint) << endpoint.error();
    const std::uint64_t seen = looks;
    ASSERT_TRUE(eventually([&] { return looks >= seen + 50; })) << "the clients keep looking";
    if (!fs::exists(fs::symlink_status(file))) ++lost;
  }
  stop = true;
  for (auto& t : clients) t.join();
  EXPECT_EQ(refused, 0u) << "connects refused under the endpoint's name in " << kStarts << " starts";
  EXPECT_EQ(lost, 0) << "endpoints removed by a searching client in " << kStarts << " starts";
  EXPECT_FALSE(fs::exists(fs::symlink_status(usb_folder / (std::to_string(::getpid()) + ".bind"))));
}

// Sets environment variables for one scope and puts the old values back.
class ScopedEnv {
 public:
  void set(const char* name, const char* value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// The server publishes where libpocklet looks, whatever the environment says.
TEST_F(UsbEndpointTest, EndpointFolderIsTheOneLibpockletSearches) {
  const std::string home = (temp.path() / "home").string();
  const std::string usb = (temp.path() / "usb-dir").string();
  const std::string tmp = (temp.path() / "tmp").string();
  std::filesystem::create_directory(tmp);
  std::filesystem::permissions(tmp, std::filesystem::perms::owner_all);  // a TMPDIR of this user alone
  const std::string longest = "/" + std::string(1022, 'u');
  using Value = std::optional<std::string>;
  struct Case {
    Value home, usb_dir, tmpdir;
    Value expected;  // nothing: no folder, on both sides
  };
  const std::vector<Case> cases = {
      {home, {}, tmp, home + "/runtime/vrel2"},
      {home, "", tmp, home + "/runtime/vrel2"},  // an empty VREL2_USB_DIR is ignored
      {home, usb, tmp, usb},
      {{}, {}, tmp, tmp + "/Pocklet Tessarine/vrel2"},
      {"", {}, tmp + "/", tmp + "/Pocklet Tessarine/vrel2"},
      {home, longest, tmp, longest},      // 1023 bytes: the longest folder there is
      {home, longest + "u", tmp, {}},     // 1024 bytes: none, the emulator publishes nowhere else
  };
  for (const Case& c : cases) {
    ScopedEnv env;
    const auto put = [&env](const char* name, const Value& v) { env.set(name, v ? v->c_str() : nullptr); };
    put("POCKLET_TESSARINE_HOME", c.home);
    put("VREL2_USB_DIR", c.usb_dir);
    put("TMPDIR", c.tmpdir);
    SCOPED_TRACE(c.usb_dir.value_or("(unset)").substr(0, 40));
    const auto folder = host::usb_endpoint_folder();
    char buffer[2048];
    const bool client_has_one = pocklet_emu_endpoint_dir(buffer, sizeof buffer) == 0;
    if (!c.expected) {
      ASSERT_FALSE(folder) << folder->string().substr(0, 40);
      EXPECT_EQ(folder.error(), "VREL2_USB_DIR is longer than 1023 bytes");
      EXPECT_FALSE(client_has_one);
      continue;
    }
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(folder->string(), *c.expected);
    ASSERT_TRUE(client_has_one);
    EXPECT_EQ(std::string(buffer), *c.expected);
  }
}

// The runtime folder of "vrel2" is checked as the endpoint is published there: a link in
// place of a folder of ours, or another user's folder, gets no cable (a client would search
// there for a handheld), and the error names the folder.
TEST_F(UsbEndpointTest, NoEndpointInARuntimeFolderOthersCouldChange) {
  namespace fs = std::filesystem;
  const fs::path tmp = temp.path() / "tmp";
  const fs::path product = tmp / "Pocklet Tessarine";
  const fs::path elsewhere = temp.path() / "elsewhere";
  struct Case {
    const char* what;
    std::function<void()> prepare;
    std::string error;  // empty: published
    bool needs_root = false;
  };
  const Case cases[] = {
      {"a link in place of the program folder",
       [&] {
         fs::create_directory(product);
         fs::create_directory_symlink(elsewhere, product / "vrel2");
       },
       "runtime folder " + (product / "vrel2").string() + " is a symbolic link"},
      {"a link in place of the product folder", [&] { fs::create_directory_symlink(elsewhere, product); },
       "runtime folder " + product.string() + " is a symbolic link"},
      {"another user's product folder",
       [&] {
         fs::create_directory(product);
         fs::permissions(product, fs::perms::all);
         ASSERT_EQ(::chown(product.c_str(), 65534, 65534), 0);
       },
       "runtime folder " + product.string() + " is owned by another user", true},
      {"our own folders, readable by others from an older version: narrowed and used",
       [&] {
         fs::create_directories(product / "vrel2");
         fs::permissions(product, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && ::geteuid() != 0) continue;  // giving a folder away needs root, as CI has
    fs::remove_all(tmp);
    fs::remove_all(elsewhere);
    fs::create_directory(tmp);
    fs::permissions(tmp, fs::perms::owner_all);
    fs::create_directory(elsewhere);
    fs::permissions(elsewhere, fs::perms::owner_all);
    c.prepare();
    ScopedEnv env;
    env.set("POCKLET_TESSARINE_HOME", nullptr);
    env.set("VREL2_USB_DIR", nullptr);
    env.set("TMPDIR", tmp.c_str());
    auto cable = make_usb_cable("checked", std::make_shared<CableFlag>(true));
    auto endpoint = host::UsbEndpoint::publish(cable.endpoint);
    EXPECT_TRUE(fs::is_empty(elsewhere));
    if (c.error.empty()) {
      ASSERT_TRUE(endpoint) << endpoint.error();
      EXPECT_EQ((*endpoint)->file().parent_path(), product / "vrel2");
      EXPECT_EQ(fs::status(product).permissions(), fs::perms::owner_all);
    } else {
      ASSERT_FALSE(endpoint) << (*endpoint)->file();
      EXPECT_EQ(endpoint.error(), c.error);
    }
  }
}

// Without an endpoint the machine runs on; the window is told why.
TEST_F(UsbEndpointTest, AnUnusableFolderLeavesTheMachineRunningWithoutEndpoint) {
  std::ofstream(temp.path() / "a file") << "in the way";
  RunningEmu emu(small_machine(save_folder), temp.path() / "a file" / "usb");
  emu.thread.stop();
  const auto events = emu.drain();
  const auto texts = statuses(events);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].rfind("USB discovery endpoint unavailable: cannot create ", 0), 0u) << texts[0];
  EXPECT_EQ(saved_count(events), 1u);
}

}  // namespace
}  // namespace core::test
