#pragma once
// What someone can leave where a program keeps a file of its own: a FIFO, a link to a file of
// the user's, a dangling link, a folder. A test plants one under the program's name for the
// file, runs the program, and checks that the user's file kept its bytes and that nothing
// appeared where the dangling link points.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "scratch/scratch.hpp"

namespace pocklet_test {

enum class Planted { Fifo, LinkToUserFile, DanglingLink, Folder };

inline constexpr Planted kEveryPlanted[] = {Planted::Fifo, Planted::LinkToUserFile, Planted::DanglingLink,
                                            Planted::Folder};

inline const char* planted_name(Planted kind) {
  switch (kind) {
    case Planted::Fifo: return "a FIFO";
    case Planted::LinkToUserFile: return "a link to a file of the user's";
    case Planted::DanglingLink: return "a dangling link";
    case Planted::Folder: return "a folder";
  }
  return "?";
}

// What a program says of the path it refused, after "<path>: ".
inline std::string planted_refusal(Planted kind) {
  return kind == Planted::LinkToUserFile || kind == Planted::DanglingLink ? "a symbolic link, not a regular file"
                                                                          : "not a regular file";
}

// The user's file (well over any bound a test gives a log) and the missing target of the
// dangling link, both in `aside`, a folder of their own.
class PlantedPlace {
 public:
  explicit PlantedPlace(std::filesystem::path aside) : aside_(std::move(aside)) {
    std::filesystem::create_directories(aside_);
    std::ofstream(user_file(), std::ios::binary) << user_bytes();
  }

  std::filesystem::path user_file() const { return aside_ / "notes.txt"; }
  std::filesystem::path missing() const { return aside_ / "not-there"; }
  static std::string user_bytes() {
    std::string bytes = "the user's own notes\n";
    while (bytes.size() < 64 * 1024) bytes += "a line the user wrote and keeps\n";
    return bytes;
  }

  // Puts `kind` at `path` (its folder made first).
  void plant(Planted kind, const std::filesystem::path& path) const {
    std::filesystem::create_directories(path.parent_path());
    switch (kind) {
      case Planted::Fifo:
        if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path.string());
        break;
      case Planted::LinkToUserFile: std::filesystem::create_symlink(user_file(), path); break;
      case Planted::DanglingLink: std::filesystem::create_symlink(missing(), path); break;
      case Planted::Folder: std::filesystem::create_directory(path); break;
    }
  }

  // The user's file as it was, and nothing made where the dangling link points.
  bool untouched() const {
    return read_text(user_file()) == user_bytes() &&
           !std::filesystem::exists(std::filesystem::symlink_status(missing()));
  }

 private:
  std::filesystem::path aside_;
};

}  // namespace pocklet_test
