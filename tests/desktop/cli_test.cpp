// The command line: the error table (exact texts), the values each option takes, and the
// rules for repeated options and option-looking values.
#include "desktop/cli.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using desktop::parse_command_line;

std::expected<desktop::CliOptions, std::string> parse(std::vector<std::string> args) {
  return parse_command_line(args);
}

TEST(CommandLine, ErrorsStopParsingWithTheirExactText) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"-h"}, "Unknown argument \"-h\""},
      {{"--Help"}, "Unknown argument \"--Help\""},
      {{"--play=Jub"}, "Unknown argument \"--play=Jub\""},
      {{"--PLAY", "Jub"}, "Unknown argument \"--PLAY\""},
      // Quoted, so an empty or blank argument shows, and escaped, so none moves the cursor.
      {{""}, "Unknown argument \"\""},
      {{" "}, "Unknown argument \" \""},
      {{"a\nb\x1b[2J"}, "Unknown argument \"a\\nb\\u{1b}[2J\""},
      {{"--play"}, "--play needs a value"},
      {{"--shot", "a.png", "--shot-ui"}, "--shot-ui needs a value"},
      {{"--shot-frames", "-1"}, "--shot-frames needs a number"},
      {{"--shot-frames", ""}, "--shot-frames needs a number"},
      {{"--shot-frames", "4294967296"}, "--shot-frames needs a number"},
      {{"--shot-frames", "1.5"}, "--shot-frames needs a number"},
      {{"--shot-frames", "+"}, "--shot-frames needs a number"},
      {{"--shot-frames", "x", "--play", "Jub"}, "--shot-frames needs a number"},
      {{"--shot-size", "800"}, "--shot-size needs WxH"},
      {{"--shot-size", "800X600"}, "--shot-size needs WxH"},
      {{"--shot-size", "10x20x30"}, "--shot-size needs numbers"},
      {{"--shot-size", "x600"}, "--shot-size needs numbers"},
      {{"--shot-size", "800 x600"}, "--shot-size needs numbers"},
      // Sizes no window can have are refused rather than passed on.
      {{"--shot-size", "infx600"}, "--shot-size needs numbers"},
      {{"--shot-size", "nanx600"}, "--shot-size needs numbers"},
      {{"--shot-size", "0x600"}, "--shot-size needs numbers"},
      {{"--shot-size", "-800x600"}, "--shot-size needs numbers"},
      {{"--shot-size", "1e30x600"}, "--shot-size needs numbers"},
      {{"--shot-size", "800x20000"}, "--shot-size needs numbers"},
      // A bad earlier value stops parsing although a later one would be good.
      {{"--shot-frames", "no", "--shot-frames", "3"}, "--shot-frames needs a number"},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.args);
    ASSERT_FALSE(parsed) << c.error;
    EXPECT_EQ(parsed.error(), c.error);
  }
}

TEST(CommandLine, HelpAndVersionAreOptionsLikeTheOthersWhereverTheyStand) {
  struct Case {
    std::vector<std::string> args;
    bool help, version;
  };
  const Case cases[] = {
      {{"--help"}, true, false},
      {{"--version"}, false, true},
      {{"--play", "Jub", "--help"}, true, false},
      {{"--help", "--play", "Jub"}, true, false},
      {{"--version", "--shot-size", "640x480"}, false, true},
      {{"--help", "--version"}, true, true},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.args);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->help, c.help);
    EXPECT_EQ(parsed->version, c.version);
  }
  // What follows them is read as everywhere else: a word that is no option is refused, and a
  // bad value too.
  const std::pair<std::vector<std::string>, std::string> refused[] = {
      {{"--version", "extra"}, "Unknown argument \"extra\""},
      {{"--help", "--bogus"}, "Unknown argument \"--bogus\""},
      {{"--play", "Jub", "--help", "--bogus"}, "Unknown argument \"--bogus\""},
      {{"--version", "--shot-frames", "x"}, "--shot-frames needs a number"},
      {{"--help", "--play"}, "--play needs a value"},
  };
  for (const auto& [args, error] : refused) {
    auto parsed = parse(args);
    ASSERT_FALSE(parsed) << error;
    EXPECT_EQ(parsed.error(), error);
  }
  // As an option's value it is that value: a save named --help.
  auto value = parse({"--play", "--help"});
  ASSERT_TRUE(value);
  EXPECT_FALSE(value->help);
  EXPECT_EQ(value->play, "--help");
}

TEST(CommandLine, ValuesAreTakenAsGiven) {
  auto none = parse({});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->play);
  EXPECT_FALSE(none->shot);
  EXPECT_FALSE(none->shot_size);

  auto all = parse({"--play", "--shot", "--shot", "a.png", "--shot", "b.png", "--shot-frames", "+7",
                    "--shot-ui", "Friends", "--shot-size", "1024.5x600"});
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(*all->play, "--shot");  // an option's value is the next argument, whatever it looks like
  ASSERT_TRUE(all->shot);
  EXPECT_EQ(all->shot->path, "b.png");
  EXPECT_EQ(all->shot->frames_left, 7u);
  EXPECT_EQ(*all->shot->ui, "Friends");
  EXPECT_FALSE(all->shot->requested);
  ASSERT_TRUE(all->shot_size);
  EXPECT_FLOAT_EQ(all->shot_size->first, 1024.5f);
  EXPECT_FLOAT_EQ(all->shot_size->second, 600.0f);

  auto frames = parse({"--shot", "s.png", "--shot-frames", "4294967295"});
  ASSERT_TRUE(frames);
  EXPECT_EQ(frames->shot->frames_left, 4294967295u);
  EXPECT_EQ(parse({"--shot", "s.png"})->shot->frames_left, 45u);

  // Without --shot the screenshot options are dropped, the size is kept.
  auto no_shot = parse({"--shot-ui", "friends", "--shot-frames", "3", "--shot-size", "640x480"});
  ASSERT_TRUE(no_shot);
  EXPECT_FALSE(no_shot->shot);
  ASSERT_TRUE(no_shot->shot_size);
  EXPECT_FLOAT_EQ(no_shot->shot_size->first, 640.0f);

  // A name that is not UTF-8 stays bytes.
  auto bytes = parse({"--play", "J\xFFub"});
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes->play, "J\xFFub");
}

}  // namespace
