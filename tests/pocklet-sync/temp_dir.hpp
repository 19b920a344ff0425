#pragma once
// A fresh folder under /tmp for one test, removed with its contents when dropped.

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace sync_test {

class TempDir {
 public:
  // "/tmp/<prefix>-XXXXXX", made canonical so that paths compare equal to what programs see.
  explicit TempDir(const std::string& prefix) {
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp " + pattern);
    path_ = std::filesystem::canonical(pattern);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace sync_test
