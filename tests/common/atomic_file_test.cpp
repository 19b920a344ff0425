#include "common/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

class AtomicFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("atomic-file-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    ::chmod(dir_.c_str(), 0755);
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

TEST_F(AtomicFile, ReplacesWholeAndLeavesNoTemporary) {
  const auto target = dir_ / "save.toml";
  ASSERT_TRUE(common::write_file_atomic(target, "old"));
  ASSERT_TRUE(common::write_file_atomic(target, "new content"));
  EXPECT_EQ(common::read_file_capped(target, 100).value(), "new content");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(AtomicFile, FailureKeepsTheOldFile) {
  const auto target = dir_ / "flash.bin";
  ASSERT_TRUE(common::write_file_atomic(target, "keep me"));
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  ::chmod(dir_.c_str(), 0555);
  const auto result = common::write_file_atomic(target, "lost");
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().text().find(dir_.string()), std::string::npos);
  EXPECT_EQ(common::read_file_capped(target, 100).value(), "keep me");
}

TEST_F(AtomicFile, CappedReadRefusesLargeFilesAndFolders) {
  const auto target = dir_ / "token";
  ASSERT_TRUE(common::write_file_atomic(target, std::string(65, 'x')));
  EXPECT_EQ(common::read_file_capped(target, 64).error().code, std::errc::file_too_large);
  EXPECT_TRUE(common::read_file_capped(target, 65));
  EXPECT_FALSE(common::read_file_capped(dir_, 64));
  EXPECT_EQ(common::read_file_capped(dir_ / "missing", 64).error().code, std::errc::no_such_file_or_directory);
}

}  // namespace
