// The Friends dialog through the program's own window under the test run's display: --shot
// with the "friends" preset over a running save, once on "This computer" with fixture adverts
// in the advert folder and once "Online" with the fake relay's friend code. Checked by colours
// at the places the layout gives (a 380-point content centred in the window) and kept under
// shots/ for a look.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "fake-relay/fake_relay.hpp"
#include "platform/gui/png.hpp"
#include "run_program.hpp"
#include "scratch/scratch.hpp"
#include "shot_pixels.hpp"
#include "test-paths/test_paths.hpp"

namespace {

namespace fs = std::filesystem;
using platform::gui::Image;

const fs::path kShots = test_paths::binary_dir() / "tests/desktop/shots";
constexpr int kWidth = 800, kHeight = 600;
// The dialog's content: 380 points wide, centred.
constexpr int kContentLeft = (kWidth - 380) / 2;

using desktop_test::at;
using desktop_test::near;
using desktop_test::Rgb;
int count_near(const Image& image, int x0, int y0, int x1, int y1, Rgb colour, int tolerance) {
  int n = 0;
  for (int y = std::max(0, y0); y < std::min(image.height, y1); ++y)
    for (int x = std::max(0, x0); x < std::min(image.width, x1); ++x) n += near(at(image, x, y), colour, tolerance);
  return n;
}
constexpr Rgb kBoxFill{0xDA, 0xEC, 0xF8};

// The rows whose box-fill run is the widest, with that run's left edge and width.
struct BoxRow {
  int y = -1, left = 0, width = 0;
};
BoxRow widest_box_row(const Image& image) {
  BoxRow best;
  for (int y = 0; y < image.height; ++y) {
    int run = 0;
    for (int x = 0; x < image.width; ++x) {
      run = near(at(image, x, y), kBoxFill, 3) ? run + 1 : 0;
      if (run > best.width) best = {y, x - run + 1, run};
    }
  }
  return best;
}

// Keeps fixture adverts fresh while the window runs, as their windows would: an advert older
// than its maximum age is not listed, and a slow start on a busy machine can outlast it.
class AdvertRefresher {
 public:
  explicit AdvertRefresher(std::vector<fs::path> files) : files_(std::move(files)), thread_([this] { run(); }) {}
  ~AdvertRefresher() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  AdvertRefresher(const AdvertRefresher&) = delete;
  AdvertRefresher& operator=(const AdvertRefresher&) = delete;

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, std::chrono::seconds(2), [this] { return stop_; })) {
      std::error_code ignored;
      for (const fs::path& file : files_) fs::last_write_time(file, fs::file_time_type::clock::now(), ignored);
    }
  }
  std::vector<fs::path> files_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

class FriendsShot : public testing::Test {
 protected:
  void SetUp() override {
    if (!::getenv("DISPLAY") && !::getenv("SDL_VIDEODRIVER")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    fs::create_directories(kShots);
    fs::create_directories(ir_dir());
  }
  fs::path ir_dir() const { return home_.path() / "ir"; }
  Image shoot(const std::string& name) {
    const fs::path png = kShots / name;
    desktop_test::RunOptions options;
    desktop_test::add_private_home(options, home_.path());
    // Enough frames for the link thread to report ready (and reach a relay) first.
    const auto ran = desktop_test::run_program(
        test_paths::value("VREL2_PATH"),
        {"--play", "jub", "--shot", png.string(), "--shot-ui", "friends", "--shot-frames", "150", "--shot-size",
         std::to_string(kWidth) + "x" + std::to_string(kHeight)},
        options);
    EXPECT_EQ(ran.status, 0) << ran.err;
    auto image = platform::gui::read_png(png);
    EXPECT_TRUE(image) << (image ? "" : image.error());
    return image ? *image : Image{};
  }
  void write_config(const std::string& text) {
    const fs::path dir = home_.path() / "config" / "vrel2-desktop";
    fs::create_directories(dir);
    std::ofstream(dir / "config.toml") << text;
  }
  pocklet_test::ScratchDir home_{"vrel2-friendshot"};
};

TEST_F(FriendsShot, ThisComputerListsTheFixtureAdverts) {
  // Two other windows; one name carries a control sequence and "##", shown without the escape.
  std::ofstream(ir_dir() / "70001.advert") << "port=40001\npid=70001\nname=Desk\n";
  std::ofstream(ir_dir() / "70002.advert") << "port=40002\npid=70002\nname=Sofa ## %s\x1b[0m\n";
  const AdvertRefresher fresh({ir_dir() / "70001.advert", ir_dir() / "70002.advert"});
  const Image image = shoot("vrel2_friends_local.png");
  ASSERT_EQ(image.width, kWidth);
  // The nearby box: #DAECF8, exactly as wide as the content.
  const BoxRow box = widest_box_row(image);
  EXPECT_NEAR(box.left, kContentLeft, 2);
  EXPECT_NEAR(box.width, 380, 3);
  // Two rows of 26 points between 8-point margins, with a separator between them.
  const int box_rows = count_near(image, kContentLeft + 200, 0, kContentLeft + 201, kHeight, kBoxFill, 3);
  EXPECT_NEAR(box_rows, 8 + 26 + 26 + 8 - 1, 4) << "box height along one column";
  // The windows' names in the strong text colour (#0F7CB6), not the plain text's navy.
  int box_top = -1, box_bottom = -1;
  for (int y = 0; y < kHeight; ++y)
    if (near(at(image, box.left + 250, y), kBoxFill, 3)) {
      if (box_top < 0) box_top = y;
      box_bottom = y;
    }
  ASSERT_GT(box_bottom, box_top);
  const int names_left = box.left + 14, names_right = box.left + 200;
  EXPECT_GT(count_near(image, names_left, box_top, names_right, box_bottom, {0x0F, 0x7C, 0xB6}, 24), 20);
  EXPECT_LT(count_near(image, names_left, box_top, names_right, box_bottom, {0x0E, 0x2A, 0x3F}, 24), 5);
  // "Visible to other Vrel2 windows on this computer": the accent dot left of it, above the box.
  EXPECT_GT(count_near(image, kContentLeft, box.y - 90, kContentLeft + 12, box.y, {0x17, 0x9A, 0xDD}, 10), 20);
  // The selected tab "This computer" carries the selection fill; "Online" has none.
  const Rgb tab_fill{0xBC, 0xE2, 0xF6};
  const int tabs_y0 = box.y - 140, tabs_y1 = box.y - 60;
  EXPECT_GT(count_near(image, kContentLeft, tabs_y0, kContentLeft + 110, tabs_y1, tab_fill, 14), 1500);
  EXPECT_LT(count_near(image, kContentLeft + 125, tabs_y0, kContentLeft + 380, tabs_y1, tab_fill, 14), 100);
}

TEST_F(FriendsShot, OnlineShowsTheRelaysFriendCode) {
  fake_relay::FakeRelay relay;
  write_config("[ir]\nmode = \"online\"\nrelay = \"" + relay.address() + "\"\n");
  const Image image = shoot("vrel2_friends_online.png");
  ASSERT_EQ(image.width, kWidth);
  EXPECT_GE(relay.clients(), 1u) << "the window reached the relay";
  // The friend-code box: #DAECF8, content wide; the code in #179ADD inside it.
  const BoxRow box = widest_box_row(image);
  EXPECT_NEAR(box.left, kContentLeft, 2);
  EXPECT_NEAR(box.width, 380, 3);
  EXPECT_GT(count_near(image, kContentLeft + 14, box.y - 40, kContentLeft + 200, box.y + 40, {0x17, 0x9A, 0xDD}, 24), 150)
      << "the code's characters in the accent";
  // "Connected": the green dot above the box.
  EXPECT_GT(count_near(image, kContentLeft, box.y - 80, kContentLeft + 12, box.y - 10, {0x0D, 0x94, 0x64}, 12), 20);
  // The selected tab is now "Online".
  const Rgb tab_fill{0xBC, 0xE2, 0xF6};
  EXPECT_LT(count_near(image, kContentLeft, 150, kContentLeft + 110, box.y - 60, tab_fill, 14), 100);
}

}  // namespace
