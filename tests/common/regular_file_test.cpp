// Opening a program's own file as a regular file only: whatever else stands at the name is
// refused at once, with a text that says what it is, and no byte reaches a file elsewhere.
#include "common/regular_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "scratch/planted.hpp"
#include "scratch/scratch.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pocklet_test::Planted;

struct OpenMode {
  const char* name;
  int flags;
};
constexpr OpenMode kModes[] = {
    {"read", O_RDONLY},
    {"write, creating", O_WRONLY | O_CREAT},
    {"append, creating", O_WRONLY | O_APPEND | O_CREAT},
    {"write, emptying", O_WRONLY | O_CREAT | O_TRUNC},
    {"read and write, creating", O_RDWR | O_CREAT},
};

// Opens within a bound; a FIFO that held the open is let go (a writer and a reader come and
// go) so the test can end.
std::expected<common::UniqueFd, std::error_code> open_within(const fs::path& path, int flags,
                                                             common::FinalLink links = common::FinalLink::Refuse) {
  auto opening = std::async(std::launch::async, [&] { return common::open_regular_file(path, flags, 0600, links); });
  if (opening.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the open waited";
    while (opening.wait_for(100ms) != std::future_status::ready) {
      ::close(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    }
  }
  return opening.get();
}

TEST(RegularFile, WhatIsNotARegularFileIsRefusedAtOnceAndNothingIsWrittenThroughIt) {
  for (const Planted kind : pocklet_test::kEveryPlanted) {
    for (const OpenMode& mode : kModes) {
      SCOPED_TRACE(std::string(pocklet_test::planted_name(kind)) + ", " + mode.name);
      pocklet_test::ScratchDir dir("regular-file");
      const pocklet_test::PlantedPlace place(dir / "elsewhere");
      const fs::path path = dir / "own" / "program.log";
      place.plant(kind, path);

      auto opened = open_within(path, mode.flags);
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().message(), pocklet_test::planted_refusal(kind));
      if (kind == Planted::Fifo || kind == Planted::Folder) {
        EXPECT_EQ(opened.error(), std::errc::invalid_argument);
      } else {
        EXPECT_EQ(opened.error(), std::errc::too_many_symbolic_link_levels);
      }
      EXPECT_TRUE(place.untouched());
    }
  }
}

TEST(RegularFile, ARegularFileOpensBlockingAndCloseOnExecAndIsEmptiedOnlyWhenAsked) {
  pocklet_test::ScratchDir dir("regular-file");
  const fs::path path = dir / "program.log";
  for (const OpenMode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "before\n";
    auto opened = common::open_regular_file(path, mode.flags);
    ASSERT_TRUE(opened) << opened.error().message();
    const int status = ::fcntl(opened->get(), F_GETFL);
    EXPECT_EQ(status & O_NONBLOCK, 0);
    EXPECT_EQ(status & O_ACCMODE, mode.flags & O_ACCMODE);
    EXPECT_NE(::fcntl(opened->get(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(pocklet_test::read_text(path), (mode.flags & O_TRUNC) != 0 ? "" : "before\n");
  }
  // A missing file is made with O_CREAT, and named as missing without it.
  fs::remove(path);
  EXPECT_EQ(common::open_regular_file(path, O_RDONLY).error(), std::errc::no_such_file_or_directory);
  ASSERT_TRUE(common::open_regular_file(path, O_WRONLY | O_CREAT));
  EXPECT_TRUE(fs::is_regular_file(path));
}

// A file the user chose may be a link; what it leads to must still be a regular file.
TEST(RegularFile, FollowingALinkStillTakesOnlyARegularFile) {
  pocklet_test::ScratchDir dir("regular-file");
  const pocklet_test::PlantedPlace place(dir / "elsewhere");
  const fs::path to_notes = dir / "to-notes";
  const fs::path to_zeros = dir / "to-zeros";
  fs::create_symlink(place.user_file(), to_notes);
  fs::create_symlink("/dev/zero", to_zeros);
  EXPECT_TRUE(open_within(to_notes, O_RDONLY, common::FinalLink::Follow));
  for (const fs::path& path : {to_zeros, fs::path("/dev/zero")}) {
    auto opened = open_within(path, O_RDONLY, common::FinalLink::Follow);
    ASSERT_FALSE(opened) << path;
    EXPECT_EQ(opened.error().message(), "not a regular file");
  }
  const fs::path fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path to_fifo = dir / "to-fifo";
  fs::create_symlink(fifo, to_fifo);
  EXPECT_EQ(open_within(to_fifo, O_WRONLY, common::FinalLink::Follow).error().message(), "not a regular file");
  EXPECT_TRUE(place.untouched());
}

}  // namespace
