// The lines of connections that say nothing, on a clock the test moves: the first of a period
// as it is, the others as one count once the period is over, or at the server's end.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/host/quiet_connections.hpp"

namespace {

using core::host::QuietConnections;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

TEST(QuietConnections, TheFirstOfAPeriodAsItIsTheOthersAsOneCount) {
  QuietConnections quiet("X closed: ", "X closed before a word");
  const auto t0 = QuietConnections::Clock::time_point{} + 1h;

  EXPECT_EQ(quiet.ended("a", t0), Lines{"X closed: a"});
  EXPECT_FALSE(quiet.due()) << "nothing held back yet";
  EXPECT_EQ(quiet.ended("b", t0 + 1s), Lines{});
  EXPECT_EQ(quiet.ended("c", t0 + 2500ms), Lines{});
  EXPECT_EQ(quiet.due(), t0 + QuietConnections::kPeriod);
  EXPECT_FALSE(quiet.count_due(t0 + QuietConnections::kPeriod - 1ms));
  EXPECT_EQ(quiet.count_due(t0 + QuietConnections::kPeriod),
            "X closed before a word: 2 more in 3 s (the last: c)");
  EXPECT_FALSE(quiet.due());

  // After a count the next one is logged as it is and begins a period of its own.
  const auto t1 = t0 + 61s;
  EXPECT_EQ(quiet.ended("d", t1), Lines{"X closed: d"});
  EXPECT_EQ(quiet.ended("e", t1 + 1s), Lines{});
  // Nobody took the count when it was due: the next connection brings it, then itself.
  const auto t2 = t1 + 5min;
  EXPECT_EQ(quiet.ended("f", t2),
            (Lines{"X closed before a word: 1 more in 1 s (the last: e)", "X closed: f"}));
  // A period whose first was alone leaves no count; the one after it is logged as it is.
  EXPECT_EQ(quiet.ended("g", t2 + QuietConnections::kPeriod), Lines{"X closed: g"});

  // The server's end takes the count whatever the time.
  EXPECT_EQ(quiet.ended("h", t2 + QuietConnections::kPeriod + 200ms), Lines{});
  EXPECT_EQ(quiet.count_now(), "X closed before a word: 1 more in 1 s (the last: h)");
  EXPECT_FALSE(quiet.count_now());
}

// A connection with lines of its own (a link that dropped right after it was made) is logged
// with them when it is the first of its period, and counted like the others otherwise; `idle`
// tells beforehand which it would be.
TEST(QuietConnections, OwnLinesAreLoggedOnlyWhenTheConnectionIsLoggedAsItIs) {
  QuietConnections quiet("X failed: ", "X failed at once");
  const auto t0 = QuietConnections::Clock::time_point{} + 1h;

  EXPECT_TRUE(quiet.idle(t0));
  EXPECT_EQ(quiet.ended(Lines{"X linked", "X dropped: gone"}, "dropped: gone", t0),
            (Lines{"X linked", "X dropped: gone"}));
  EXPECT_FALSE(quiet.idle(t0 + 1s));
  EXPECT_EQ(quiet.ended(Lines{"X linked", "X dropped: gone"}, "dropped: gone", t0 + 1s), Lines{});
  EXPECT_EQ(quiet.ended("refused", t0 + 2s), Lines{});
  EXPECT_FALSE(quiet.idle(t0 + QuietConnections::kPeriod - 1ms));
  EXPECT_TRUE(quiet.idle(t0 + QuietConnections::kPeriod));
  EXPECT_EQ(quiet.ended(Lines{"X linked"}, "dropped", t0 + QuietConnections::kPeriod),
            (Lines{"X failed at once: 2 more in 2 s (the last: refused)", "X linked"}));
}

}  // namespace
