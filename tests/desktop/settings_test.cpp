// config.toml: the default file byte for byte, the forms the reader accepts, the malformed
// table (message, all defaults, the file kept as config.toml.bad), string quoting, and a
// failed write that leaves the old file whole.
#include "desktop/settings.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include "scratch/scratch.hpp"

namespace {

using namespace desktop;
namespace fs = std::filesystem;

constexpr std::string_view kDefaultFile =
    "[usb]\n"
    "plugged = true\n"
    "\n"
    "[ir]\n"
    "relay = \"relay.pocklet-tessarine.net:5885\"\n"
    "mode = \"local\"\n"
    "\n"
    "[video]\n"
    "integer_scaling = true\n"
    "\n"
    "[controls]\n"
    "action = \"A\"\n"
    "down = \"Down\"\n"
    "left = \"Left\"\n"
    "menu = \"M\"\n"
    "mute = \"U\"\n"
    "power = \"P\"\n"
    "right = \"Right\"\n"
    "screen_bottom_left = \"Z\"\n"
    "screen_bottom_right = \"C\"\n"
    "screen_top_left = \"Q\"\n"
    "screen_top_right = \"E\"\n"
    "up = \"Up\"\n";

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
void write(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

DesktopConfig with_default_controls() {
  DesktopConfig c;
  c.controls = controls_table(default_bindings());
  return c;
}

TEST(Settings, DefaultFileByteForByteAndReadBack) {
  pocklet_test::ScratchDir dir("vrel2-cfg");
  const fs::path path = dir.path() / "nested" / "config" / "config.toml";  // folders made on write
  ASSERT_TRUE(config_serialize(with_default_controls(), path));
  EXPECT_EQ(read(path), kDefaultFile);
  EXPECT_EQ(config_deserialize(path), with_default_controls());
  for (const auto& e : fs::directory_iterator(path.parent_path()))
    EXPECT_EQ(e.path().filename(), "config.toml") << "left behind: " << e.path();
}

TEST(Settings, MissingEmptyAndAcceptedForms) {
  pocklet_test::ScratchDir dir("vrel2-cfg");
  const fs::path path = dir.path() / "config.toml";
  testing::internal::CaptureStderr();
  EXPECT_EQ(config_deserialize(path), DesktopConfig{});
  write(path, "");
  EXPECT_EQ(config_deserialize(path), DesktopConfig{});
  fs::create_directory(dir.path() / "folder.toml");
  EXPECT_EQ(config_deserialize(dir.path() / "folder.toml"), DesktopConfig{});
  write(path, "[ir]\nmode = \"online\"\n");  // the relay keeps its default
  auto online = config_deserialize(path);
  EXPECT_EQ(online.ir.mode, IrMode::Online);
  EXPECT_EQ(online.ir.relay, kDefaultRelay);
  write(path, "[ir]\nmode = { online = {} }\n");
  EXPECT_EQ(config_deserialize(path).ir.mode, IrMode::Online);
  write(path, "[ir]\nmode = { local = [] }\n");
  EXPECT_EQ(config_deserialize(path).ir.mode, IrMode::Local);
  write(path, "usb = [false]\nir = [\"h:1\", \"online\", 7]\nvideo = []\n");
  auto arrays = config_deserialize(path);
  EXPECT_FALSE(arrays.usb.plugged);
  EXPECT_EQ(arrays.ir.relay, "h:1");
  EXPECT_EQ(arrays.ir.mode, IrMode::Online);
  EXPECT_TRUE(arrays.video.integer_scaling);
  write(path, "[extra]\nx = 1\n[ir]\nunknown = 3\n[controls]\nup = \"\"\njump = \"J\"\n");
  auto unknown = config_deserialize(path);
  EXPECT_EQ(unknown.controls.at("up"), "");
  EXPECT_EQ(unknown.controls.at("jump"), "J");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "none of these is malformed";
  EXPECT_FALSE(fs::exists(dir.path() / "config.toml.bad"));
}

TEST(Settings, MalformedFilesGiveAllDefaultsAMessageAndAreKeptAsBad) {
  const std::string_view cases[] = {
      "[ir]\nmode = \"Online\"\n[controls]\nup = \"W\"\n",
      "[usb]\nplugged = \"yes\"\n",
      "[ir]\nrelay = 5885\n",
      "[video]\ninteger_scaling = 1\n",
      "usb = 3\n",
      "[controls]\nup = 7\n",
      "[usb]\nplugged = true\nplugged = false\n",
      "[usb\n",
      "[ir]\nmode = { online = { x = 1 } }\n",
      "[ir]\nmode = { remote = {} }\n",
      "controls = [\"A\"]\n",
  };
  for (auto text : cases) {
    pocklet_test::ScratchDir dir("vrel2-cfg");
    const fs::path path = dir.path() / "config.toml";
    write(path, text);
    testing::internal::CaptureStderr();
    EXPECT_EQ(config_deserialize(path), DesktopConfig{}) << text;
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string prefix = "Config file " + path.string() + " is malformed (";
    EXPECT_EQ(err.rfind(prefix, 0), 0u) << err;
    EXPECT_TRUE(err.ends_with("); using defaults\n")) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(read(dir.path() / "config.toml.bad"), text) << "the user's file is kept";
    EXPECT_EQ(read(path), text) << "reading changes nothing in the file itself";
  }
}

TEST(Settings, StringsAndKeysAreQuotedSoTheyReadBack) {
  EXPECT_EQ(toml_string("plain 'it' ok"), "\"plain 'it' ok\"");
  EXPECT_EQ(toml_string("say \"hi\""), "'say \"hi\"'");
  EXPECT_EQ(toml_string("back\\slash"), "'back\\slash'");
  EXPECT_EQ(toml_string("both \" and '"), "\"both \\\" and '\"");
  EXPECT_EQ(toml_string("line\nbreak"), "\"line\\nbreak\"");

  pocklet_test::ScratchDir dir("vrel2-cfg");
  const fs::path path = dir.path() / "config.toml";
  DesktopConfig c;
  c.ir.relay = "we\"ird\\host:5885";
  c.ir.mode = IrMode::Online;
  c.usb.plugged = false;
  c.controls = {{"up", "\""}, {"odd key", "'"}, {"tab\tkey", "x\ny"}, {"", "e"}};
  ASSERT_TRUE(config_serialize(c, path));
  EXPECT_NE(read(path).find("relay = 'we\"ird\\host:5885'\n"), std::string::npos) << read(path);
  EXPECT_EQ(config_deserialize(path), c);
}

TEST(Settings, AFailedWriteLeavesTheOldFileWholeAndSaysSo) {
  pocklet_test::ScratchDir dir("vrel2-cfg");
  const fs::path path = dir.path() / "config.toml";
  ASSERT_TRUE(config_serialize(with_default_controls(), path));
  // A file-size limit makes the write fail as it would on a full disk, also for root.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{64, 64};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::dup2(pipe_fds[1], 2);
    DesktopConfig big;
    big.ir.relay = std::string(4000, 'r');
    ::_exit(config_serialize(big, path) ? 0 : 3);
  }
  ::close(pipe_fds[1]);
  std::string err;
  char buf[512];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) err.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_EQ(err.rfind("Could not save config to " + path.string() + ": ", 0), 0u) << err;
  EXPECT_EQ(read(path), kDefaultFile);

  // A folder that cannot be made: its place is taken by a file.
  write(dir.path() / "blocker", "x");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(config_serialize(DesktopConfig{}, dir.path() / "blocker" / "config.toml"));
  const auto folder_err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(folder_err.rfind("Could not create config directory " + (dir.path() / "blocker").string() + ": ", 0), 0u)
      << folder_err;
}

TEST(Settings, TwoWindowsWritingAtOnceNeverPublishATornFile) {
  pocklet_test::ScratchDir dir("vrel2-cfg");
  const fs::path path = dir.path() / "config.toml";
  DesktopConfig a = with_default_controls(), b = with_default_controls();
  a.ir.relay = std::string(3000, 'a') + ":5885";
  b.ir.relay = std::string(5000, 'b') + ":5885";
  b.usb.plugged = false;
  ASSERT_TRUE(config_serialize(a, path));
  std::vector<pid_t> writers;
  for (const DesktopConfig* config : {&a, &b}) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < 300; ++i)
        if (!config_serialize(*config, path)) ::_exit(1);
      ::_exit(0);
    }
    writers.push_back(pid);
  }
  const std::string text_a = config_text(a), text_b = config_text(b);
  int reads = 0;
  for (bool running = true; running; ++reads) {
    const std::string seen = read(path);
    ASSERT_TRUE(seen == text_a || seen == text_b) << "a torn file of " << seen.size() << " bytes";
    running = false;
    for (pid_t pid : writers) running |= ::waitpid(pid, nullptr, WNOHANG) == 0;
  }
  for (pid_t pid : writers) ::waitpid(pid, nullptr, 0);
  EXPECT_GT(reads, 0);
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename(), "config.toml") << "left behind: " << e.path();
}

}  // namespace
