// Two vrel2 programs, each on a private display of its own, link their handhelds through the
// Friends dialog, driven by xdotool as a user would: each opens the dialog by its top-bar
// button, and a click on "Link" (this computer, sharing one temporary advert folder) or a typed
// friend code and "Join" (through the fake relay) pairs them. Both run the infrared ping-pong test program; the
// pinging side holds the action button while its save starts. The exchange has succeeded when
// both screens are green. Captures are kept under shots/.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <thread>

#include "desktop/new_save.hpp"
#include "desktop/save_slots.hpp"
#include "fake-relay/fake_relay.hpp"
#include "platform/child_guard.hpp"
#include "platform/gui/png.hpp"
#include "private_x_server.hpp"
#include "scratch/scratch.hpp"
#include "shot_pixels.hpp"
#include "test-paths/test_paths.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::gui::Image;

const fs::path kShots = test_paths::binary_dir() / "tests/desktop/shots";

using desktop_test::at;
using desktop_test::near;
using desktop_test::Rgb;
int count_near(const Image& image, Rgb colour, int tolerance) {
  int n = 0;
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x) n += near(at(image, x, y), colour, tolerance);
  return n;
}
constexpr Rgb kBoxFill{0xDA, 0xEC, 0xF8};
constexpr Rgb kLinkedDot{0x0D, 0x94, 0x64};
constexpr Rgb kScreenGreen{0, 255, 0};

// The dialog's filled box (nearby list or friend code): the widest run of its fill and the
// rows it spans along a column inside its left margin.
struct Box {
  int left = 0, width = 0, top = 0, bottom = 0;
};
std::optional<Box> find_box(const Image& image) {
  Box box;
  int row = -1;
  for (int y = 0; y < image.height; ++y) {
    int run = 0;
    for (int x = 0; x < image.width; ++x) {
      run = near(at(image, x, y), kBoxFill, 3) ? run + 1 : 0;
      if (run > box.width) {
        box.width = run;
        box.left = x - run + 1;
        row = y;
      }
    }
  }
  if (box.width < 370) return std::nullopt;
  const int x = box.left + 10;
  box.top = box.bottom = row;
  while (box.top > 0 && near(at(image, x, box.top - 1), kBoxFill, 3)) --box.top;
  while (box.bottom + 1 < image.height && near(at(image, x, box.bottom + 1), kBoxFill, 3)) ++box.bottom;
  return box;
}

// The dialog's height: the light rows along a column of its inner margin, around its box.
int dialog_height(const Image& image) {
  const auto box = find_box(image);
  if (!box) return 0;
  const int x = box->left - 4;  // inside the dialog's inner margin
  const auto light = [&](int y) {
    const Rgb c = at(image, x, y);
    return std::min({c.r, c.g, c.b}) >= 225;
  };
  int top = box->top, bottom = box->top;
  while (top > 0 && light(top - 1)) --top;
  while (bottom + 1 < image.height && light(bottom + 1)) ++bottom;
  return bottom - top + 1;
}

std::string run(const std::string& display, const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(("DISPLAY=" + display + " " + command).c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

std::optional<std::vector<std::uint8_t>> pingpong_otp() {
  std::ifstream in(fs::path(test_paths::value("POCKLET_TEST_FIRMWARE_DIR")) / "ir_pingpong.otp", std::ios::binary);
  if (!in) return std::nullopt;
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// One vrel2 program with its own home, its window and what the test does in it.
class Program {
 public:
  Program(std::string name, fs::path home) : name_(std::move(name)), home_(std::move(home)) {}
  bool has_display() const { return !display_.empty(); }
  ~Program() { child_.kill_and_reap(); }

  fs::path config_dir() const { return home_ / "config" / "vrel2-desktop"; }
  // A save of this program's name running the ping-pong program from its OTP.
  bool make_save(const std::vector<std::uint8_t>& otp) {
    desktop::NewSave save;
    save.name = name_;
    save.character = "Jub";
    save.custom_otp = otp;
    return desktop::create_save_folder(home_ / "data" / "vrel2-desktop" / "saves", save, 1'700'000'000).has_value();
  }
  bool start(const std::vector<std::string>& args, const fs::path& ir_dir) {
    std::vector<std::string> argv{test_paths::value("VREL2_PATH")};
    argv.insert(argv.end(), args.begin(), args.end());
    platform::SpawnOptions options;
    options.extra_env = {"DISPLAY=" + display_, "POCKLET_TESSARINE_HOME=" + home_.string(), "SDL_AUDIODRIVER=dummy",
                         "VREL2_USB_DIR=" + (home_ / "usb").string(), "VREL2_IR_DIR=" + ir_dir.string()};
    auto spawned = platform::spawn(argv, options);
    if (!spawned) return false;
    child_ = std::move(*spawned);
    // Asked again until found: a window that goes during a search (the GL setup's probe
    // window) ends it with an X error.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while ((window_ = run(display_, "xdotool search --pid " + std::to_string(child_.pid()) + " 2>/dev/null | head -1"))
               .empty()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
  }
  std::string title() const { return run(display_, "xdotool getwindowname " + window_); }
  void click(int x, int y) const {
    run(display_, "xdotool mousemove --window " + window_ + " " + std::to_string(x) + " " + std::to_string(y) +
                      " sleep 0.15 click 1 sleep 0.15");
  }
  void focus() const { run(display_, "xdotool windowfocus --sync " + window_); }
  void xdotool(const std::string& command) const { run(display_, "xdotool " + command); }
  Image grab() const {
    const fs::path file = home_ / "grab.png";
    run(display_, "import -window " + window_ + " png:" + file.string() + " 2>/dev/null");
    auto image = platform::gui::read_png(file);
    return image ? *image : Image{};
  }
  // Captures until `ready` holds; the last capture is kept under `shot` either way.
  std::optional<Image> wait_for(const std::string& shot, const std::function<bool(const Image&)>& ready,
                                std::chrono::seconds timeout = 90s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    Image last;
    bool ok = false;
    while (std::chrono::steady_clock::now() < end) {
      last = grab();
      if (last.width > 0 && ready(last)) {
        ok = true;
        break;
      }
      std::this_thread::sleep_for(200ms);
    }
    fs::create_directories(kShots);
    if (last.width > 0) (void)platform::gui::write_png(kShots / (shot + (ok ? "" : "_timeout") + ".png"), last);
    return ok ? std::optional<Image>(last) : std::nullopt;
  }
  bool wait_title(const std::string& want, std::chrono::seconds timeout = 60s) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (title() == want) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  // The play screen's top bar: "‹ Saves", "Device", "View", "Controls", "Friends". The play
  // screen may still be on its way after the save opened: clicked again until the dialog's
  // backdrop darkens the window.
  bool open_friends() {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
      click(270, 18);
      for (int i = 0; i < 10; ++i) {
        const Image image = grab();
        if (image.width > 0 && at(image, 12, 480).r < 200) return true;
        std::this_thread::sleep_for(100ms);
      }
    }
    fs::create_directories(kShots);
    (void)platform::gui::write_png(kShots / ("friends_" + name_ + "_no_dialog.png"), grab());
    return false;
  }
  // A click on the backdrop, outside the dialog, closes it.
  void close_dialog() const { click(12, 480); }

 private:
  std::string name_;
  fs::path home_;
  // Each program has a display of its own: no window covers the other's, and keys held or
  // typed reach only the one program.
  gui_test::PrivateXServer server_;
  std::string display_ = server_.display();
  platform::ChildGuard child_;
  std::string window_;
};

class FriendsLink : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(run("", "command -v xdotool").empty() || run("", "command -v import").empty() ||
                 run("", "command -v Xvfb").empty())
        << "xdotool, ImageMagick's import and Xvfb are needed (scripts/debian-packages.txt)";
    otp_ = pingpong_otp();
    ASSERT_TRUE(otp_) << "test firmware ir_pingpong.otp was not assembled (cc65 missing)";
    desk_ = std::make_unique<Program>("desk", root_.path() / "desk");
    sofa_ = std::make_unique<Program>("sofa", root_.path() / "sofa");
    ASSERT_TRUE(desk_->has_display() && sofa_->has_display()) << "two private X servers";
    ASSERT_TRUE(desk_->make_save(*otp_));
    ASSERT_TRUE(sofa_->make_save(*otp_));
  }
  void TearDown() override {
    desk_.reset();
    sofa_.reset();
  }
  void write_config(const std::string& text) {
    for (Program* p : {desk_.get(), sofa_.get()}) {
      fs::create_directories(p->config_dir());
      std::ofstream(p->config_dir() / "config.toml") << text;
    }
  }
  // Sofa answers: its save starts with --play. Desk pings: it starts in the library, and its
  // save is opened by a click on its card while "A" (the action button) is held.
  void start_both(const std::function<void()>& between = {}) {
    ASSERT_TRUE(sofa_->start({"--play", "sofa"}, ir_dir()));
    ASSERT_TRUE(sofa_->wait_title("Vrel2 Desktop: sofa"));
    if (between) between();
    ASSERT_TRUE(desk_->start({}, ir_dir()));
    desk_->focus();
    desk_->xdotool("keydown a");
    desk_->click(146, 128);
    ASSERT_TRUE(desk_->wait_title("Vrel2 Desktop: desk")) << "the card's click opens the save";
  }
  void both_screens_green(const std::string& prefix) {
    desk_->close_dialog();
    sofa_->close_dialog();
    const auto green = [](const Image& i) { return count_near(i, kScreenGreen, 12) > 20'000; };
    EXPECT_TRUE(desk_->wait_for(prefix + "_desk_green", green)) << "the pinging side's screen";
    EXPECT_TRUE(sofa_->wait_for(prefix + "_sofa_green", green)) << "the answering side's screen";
  }
  fs::path ir_dir() const { return root_.path() / "ir"; }

  pocklet_test::ScratchDir root_{"vrel2-friends-link"};
  std::optional<std::vector<std::uint8_t>> otp_;
  std::unique_ptr<Program> desk_, sofa_;
};

TEST_F(FriendsLink, TwoWindowsOnThisComputerLinkByAClickAndPlayPingPong) {
  fs::create_directories(ir_dir());
  start_both();
  ASSERT_TRUE(desk_->open_friends());
  ASSERT_TRUE(sofa_->open_friends());
  // Each lists exactly one window, the other one: one row of 26 points between 8-point margins.
  const auto one_row = [](const Image& i) {
    auto box = find_box(i);
    return box && std::abs(box->bottom - box->top + 1 - (8 + 26 + 8)) <= 3;
  };
  const auto desk_list = desk_->wait_for("friends_link_desk_nearby", one_row);
  ASSERT_TRUE(desk_list) << "desk lists sofa";
  ASSERT_TRUE(sofa_->wait_for("friends_link_sofa_nearby", one_row)) << "sofa lists desk";

  // "Link" at the row's right end.
  const Box box = *find_box(*desk_list);
  desk_->click(box.left + box.width - 14 - 23, box.top + 8 + 13);
  const auto linked = [](const Image& i) { return count_near(i, kLinkedDot, 10) >= 20 && !find_box(i); };
  EXPECT_TRUE(desk_->wait_for("friends_link_desk_linked", linked)) << "desk: \"Linked with sofa\"";
  EXPECT_TRUE(sofa_->wait_for("friends_link_sofa_linked", linked)) << "sofa: \"Linked with a nearby player\"";
  both_screens_green("friends_link_nearby");
}

TEST_F(FriendsLink, TwoWindowsPairThroughTheRelayByFriendCodeAndPlayPingPong) {
  fake_relay::FakeRelay relay;  // codes in order of connection: sofa ABC234, desk XYZ789
  write_config("[ir]\nmode = \"online\"\nrelay = \"" + relay.address() + "\"\n");
  start_both([&] { ASSERT_TRUE(fake_relay::FakeRelay::wait_until([&] { return relay.clients() == 1; }, 90s)); });
  ASSERT_TRUE(fake_relay::FakeRelay::wait_until([&] { return relay.clients() == 2; }, 90s));
  ASSERT_TRUE(desk_->open_friends());
  ASSERT_TRUE(sofa_->open_friends());
  // Both show their code box once the relay has welcomed them.
  ASSERT_TRUE(desk_->wait_for("friends_relay_desk_code", [](const Image& i) { return find_box(i).has_value(); }));
  const auto sofa_code = sofa_->wait_for("friends_relay_sofa_code", [](const Image& i) { return find_box(i).has_value(); });
  ASSERT_TRUE(sofa_code);

  // Sofa types desk's code into "their code" (below "Join a friend") and joins.
  const Box box = *find_box(*sofa_code);
  const int sofa_connected_height = dialog_height(*sofa_code);
  const std::array<std::uint8_t, 6> xyz789{'X', 'Y', 'Z', '7', '8', '9'};
  const int field_y = box.bottom + 37;
  sofa_->click(box.left + 55, field_y);
  sofa_->focus();
  sofa_->xdotool("type --delay 80 xyz789");
  sofa_->click(box.left + 145, field_y);
  ASSERT_TRUE(fake_relay::FakeRelay::wait_until(
      [&] {
        for (const auto& m : relay.received(0))
          if (auto* join = std::get_if<netplay::relay::Join>(&m)) return join->code.bytes == xyz789;
        return false;
      },
      90s))
      << "sofa sent Join with the typed code";
  // "Paired with a friend": "Join a friend" and its row give way to the one button "Leave the
  // pairing", so the dialog is shorter by a line of text.
  const auto paired = [&](const Image& i) {
    auto b = find_box(i);
    return b && count_near(i, kLinkedDot, 10) >= 20 && dialog_height(i) <= sofa_connected_height - 12;
  };
  EXPECT_TRUE(desk_->wait_for("friends_relay_desk_paired", paired))
      << "connected " << sofa_connected_height << ", now " << dialog_height(desk_->grab());
  EXPECT_TRUE(sofa_->wait_for("friends_relay_sofa_paired", paired))
      << "connected " << sofa_connected_height << ", now " << dialog_height(sofa_->grab());
  both_screens_green("friends_relay");
}

}  // namespace
