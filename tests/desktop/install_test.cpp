// The emulator as a user installs it: the build installed into a temporary folder with
// `cmake --install`, and the installed vrel2 needs no USB library. It reaches the handheld
// tools only through its endpoint socket; libusb belongs to the programs that open devices.
#include <gtest/gtest.h>

#include <filesystem>

#include "run_program.hpp"
#include "scratch/scratch.hpp"
#include "test-paths/test_paths.hpp"

namespace {

namespace fs = std::filesystem;

TEST(InstalledEmulator, LinksNoUsbLibrary) {
  pocklet_test::ScratchDir prefix("vrel2-install");
  desktop_test::RunOptions options;
  options.timeout = std::chrono::seconds(300);
  const auto installed =
      desktop_test::run_program(test_paths::value("POCKLET_CMAKE_COMMAND"), {"--install", test_paths::value("BINARY_DIR"), "--prefix", prefix.path().string()}, options);
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
  const fs::path vrel2 = prefix.path() / "Vrel2" / "vrel2";
  ASSERT_TRUE(fs::is_regular_file(vrel2));

  const auto ldd = desktop_test::run_program("/usr/bin/ldd", {vrel2.string()}, {});
  ASSERT_EQ(ldd.status, 0) << ldd.err;
  EXPECT_NE(ldd.out.find("libSDL2"), std::string::npos) << "ldd lists the program's libraries:\n" << ldd.out;
  EXPECT_EQ(ldd.out.find("libusb"), std::string::npos) << ldd.out;
}

}  // namespace
