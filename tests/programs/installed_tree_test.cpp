// The tree `cmake --install` lays out, as a user installs it: the programs in their folders,
// the udev rule, the desktop entries with their icons and the licence texts, and nothing else.
// Each licence text is the notice of what the programs carry: the suite's own MIT licence, the
// GUI toolkit and BLAKE3 (linked in), the JSON and TOML libraries (their headers compiled in)
// and the fonts (embedded).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "../desktop/run_program.hpp"
#include "scratch/scratch.hpp"
#include "test-paths/test_paths.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using pocklet_test::read_text;

TEST(InstalledTree, HoldsTheProgramsTheirFilesAndTheLicenceTextsOnly) {
  pocklet_test::ScratchDir prefix("installed-tree");
  desktop_test::RunOptions options;
  options.timeout = std::chrono::seconds(300);
  const auto installed = desktop_test::run_program(
      test_paths::value("POCKLET_CMAKE_COMMAND"), {"--install", test_paths::value("BINARY_DIR"), "--prefix", prefix.path().string()}, options);
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;

  std::set<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(prefix.path()))
    if (!entry.is_directory()) files.insert(fs::relative(entry.path(), prefix.path()).string());
  const std::string doc = "share/doc/pocklet-tessarine/";
  std::set<std::string> expected = {
      "pocklet-tessarine", "Glimvale/pocklet-sync", "Device/pocklet-device-helper", "Update/renewbox", "Vrel2/vrel2",
      "share/udev/rules.d/70-pocklet.rules", doc + "LICENSE"};
  for (const char* id : {"pocklet-tessarine", "pocklet-sync", "renewbox", "vrel2"}) {
    expected.insert("share/applications/" + std::string(id) + ".desktop");
    expected.insert("share/icons/hicolor/256x256/apps/" + std::string(id) + ".png");
  }
  // Each third-party text, with words that show it is the notice it is named for.
  const std::pair<const char*, const char*> notices[] = {
      {"imgui.copyright", "Omar Cornut"},
      {"blake3.LICENSE", "CC0 1.0"},
      {"nlohmann-json.copyright", "Niels Lohmann"},
      {"tomlplusplus.copyright", "Mark Gillard"},
      {"nunito.OFL.txt", "SIL OPEN FONT LICENSE Version 1.1"},
      {"fonts-inter.copyright", "OFL-1.1"},
      {"fonts-jetbrains-mono.copyright", "JetBrains"},
      {"fonts-dejavu-core.copyright", "Bitstream Vera"},
      {"Apache-2.0", "Apache License"},
  };
  for (const auto& [name, _] : notices) expected.insert(doc + "third-party/" + name);
  EXPECT_EQ(files, expected);

  EXPECT_THAT(read_text(prefix.path() / doc / "LICENSE"), HasSubstr("MIT License"));
  for (const auto& [name, words] : notices) {
    EXPECT_THAT(read_text(prefix.path() / doc / "third-party" / name), HasSubstr(words)) << name;
  }
}

}  // namespace
