// The launcher window's rules without a display: the texts of the splash and the status bar,
// the byte sizes, the splash's fade and how long it stays.
#include <gtest/gtest.h>

#include <cstdint>

#include "game-launcher-gui/launcher_view.hpp"

namespace {

using namespace game_launcher_gui;
using K = UpdateStateKind;

// Sizes step up in units of 1024: 1023 stays in bytes, 1572864 is 1.5 * 1024 * 1024 and becomes
// "1.5 MB". GB is the largest unit, so 5 << 40 prints as 5 * 1024 = 5120.0 GB. A path that ends in
// a slash has an empty last segment.
TEST(LauncherView, ByteSizesAndPathSegments) {
  const std::pair<std::uint64_t, const char*> sizes[] = {
      {0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KB"}, {1572864, "1.5 MB"}, {5ull << 40, "5120.0 GB"}};
  for (const auto& [n, text] : sizes) EXPECT_EQ(format_byte_size(n), text) << n;
  EXPECT_EQ(last_path_segment("objects/ab/cdef"), "cdef");
  EXPECT_EQ(last_path_segment("cdef"), "cdef");
  EXPECT_EQ(last_path_segment("dir/"), "");
}

TEST(LauncherView, SplashLineCountsTheObjectInHandWithoutPassingTheTotal) {
  // The line shows the object being worked on, which is one more than those done, held at the
  // total: 3 done of 3 stays "3/3", and 1 done of 3 gives "2/3".
  UpdateView v = view_of(K::Downloading, {3, 3, 1536, 2048, "objects/ab/cdef"});
  EXPECT_EQ(splash_status_line(v, false), "Downloading cdef (3/3) - 1.5 KB / 2.0 KB");
  v.progress.objects_done = 1;
  EXPECT_EQ(splash_status_line(v, false), "Downloading cdef (2/3) - 1.5 KB / 2.0 KB");
  v.kind = K::Verifying;
  EXPECT_EQ(splash_status_line(v, false), "Verifying cdef (2/3)");
  v.progress.objects_done = UINT64_MAX;  // the addition saturates
  v.progress.objects_total = UINT64_MAX;
  EXPECT_EQ(splash_status_line(v, false), "Verifying cdef (18446744073709551615/18446744073709551615)");
  // The second argument outranks the state: the same Offline view gives the restart text once it
  // is true.
  EXPECT_EQ(splash_status_line(view_of(K::Offline), false), "Couldn't reach the update server - starting");
  EXPECT_EQ(splash_status_line(view_of(K::Offline), true), "Update installed - restarting...");
}

TEST(LauncherView, StatusBarByState) {
  struct Case {
    UpdateView view;
    const char* title;
    const char* detail;
    std::uint32_t colour;
    const char* hint;
  };
  UpdateView one = view_of(K::Updated);
  one.applied = 1;
  UpdateView three = one;
  three.applied = 3;
  // Each colour packs red in the lowest byte, then green, blue and alpha. The channels are already
  // multiplied by alpha, so none of them exceeds the busy colour's alpha of 217. The u suffix
  // matters: 217 << 24 does not fit a signed int.
  const std::uint32_t busy = 102 | 208 << 8 | 217 << 16 | 217u << 24;
  const std::uint32_t good = 0 | 150 << 8 | 70 << 16 | 255u << 24;
  const std::uint32_t bad = 214 | 45 << 8 | 120 << 16 | 255u << 24;
  // 512 of 1024 bytes reads as 50%, while a total of 0 bytes must give 0% and not a division by
  // zero. One applied update takes the singular noun, three take the plural.
  const Case cases[] = {
      {view_of(K::Checking), "CHECKING", "Contacting the update server...", busy, nullptr},
      {view_of(K::Downloading, {0, 2, 512, 1024, "a/b/big.bin"}), "UPDATING", "Downloading big.bin - 50%", busy, nullptr},
      {view_of(K::Downloading, {0, 2, 512, 0, "big.bin"}), "UPDATING", "Downloading big.bin - 0%", busy, nullptr},
      {view_of(K::Verifying, {0, 2, 5, 9, "x/y"}), "VERIFYING", "Verifying y", busy, nullptr},
      {view_of(K::UpToDate), "UP TO DATE", "You're on the latest version", good, "Checked on launch"},
      {one, "UPDATED", "Installed 1 update", good, "Checked on launch"},
      {three, "UPDATED", "Installed 3 updates", good, "Checked on launch"},
      {view_of(K::Offline), "OFFLINE", "Couldn't reach the update server", 240 | 184 << 8 | 72 << 16 | 255u << 24,
       "Reopen to retry"},
      {view_of(K::Failed), "UPDATE FAILED", "Playing your installed version", bad, "Reopen to retry"},
      {view_of(K::RepairNeeded), "REPAIR NEEDED", "Applications are unavailable until repair succeeds", bad,
       "Retry repair"},
  };
  for (const Case& c : cases) {
    const StatusBar bar = status_bar(c.view);
    EXPECT_EQ(bar.title, c.title);
    EXPECT_EQ(bar.detail.value_or(""), c.detail);
    EXPECT_EQ(bar.color_premultiplied, c.colour) << c.title;
    // A null hint in the table stands for no hint; both sides turn into an empty string so that
    // they can be compared.
    EXPECT_EQ(bar.hint.value_or(""), c.hint ? c.hint : "") << c.title;
  }
  // A percent of a huge download saturates instead of wrapping.
  EXPECT_EQ(download_percent({0, 1, UINT64_MAX, UINT64_MAX, ""}), 1u);
}

TEST(LauncherView, SplashFadeAndMinimumTime) {
  EXPECT_EQ(splash_opacity({SplashPhase::Kind::Active, 0}, 5), 1.0);
  EXPECT_EQ(splash_opacity({SplashPhase::Kind::RestartAt, 0}, 5), 1.0);
  EXPECT_EQ(splash_opacity({SplashPhase::Kind::Gone, 0}, 5), 0.0);
  EXPECT_EQ(splash_opacity({SplashPhase::Kind::Fading, 10}, 9), 1.0) << "a fade that starts later is opaque";
  // The fade lasts 0.45 s from its start: 0.225 s in, the splash is half opaque, and at 10.45 it
  // is fully gone. The tolerance absorbs the rounding of 10.225.
  EXPECT_NEAR(splash_opacity({SplashPhase::Kind::Fading, 10}, 10.225), 0.5, 1e-9);
  EXPECT_EQ(splash_opacity({SplashPhase::Kind::Fading, 10}, 10.45), 0.0);

  SplashPhase s;
  splash_keep_until(s, 2.0, 2.1);  // shown 0.1 s ago: the fade waits for 0.8 s in all
  EXPECT_EQ(s.kind, SplashPhase::Kind::Fading);
  EXPECT_DOUBLE_EQ(s.at, 2.8);
  SplashPhase late;
  // The minimum would end at 2.0 + 0.8 = 2.8, which has passed by 5.0, so the fade starts at once.
  splash_keep_until(late, 2.0, 5.0);
  EXPECT_DOUBLE_EQ(late.at, 5.0);
  SplashPhase never;
  // With no time of first showing there is no minimum to wait for, and the fade starts at the
  // current time.
  splash_keep_until(never, std::nullopt, 7.0);
  EXPECT_DOUBLE_EQ(never.at, 7.0);
  SplashPhase restart{SplashPhase::Kind::RestartAt, 9};
  splash_keep_until(restart, 2.0, 5.0);
  EXPECT_EQ(restart.kind, SplashPhase::Kind::RestartAt) << "only an active splash is scheduled to fade";
}

}  // namespace
