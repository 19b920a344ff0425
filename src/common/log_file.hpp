#pragma once
// A program's log file: appended to one whole line at a time, and bounded, so that nothing a
// program is made to log (by a peer, by any local user) fills its state folder.
//
// A line that would take the file past its bound first moves the file aside to "<name>.1",
// replacing the one before, and begins a new file: the file and its previous part stay within
// the bound each (a single line longer than the bound is still written whole). Several
// processes may append to one file (two emulator windows): a process whose file was moved
// aside or removed by another follows to the file now at the path, so no one writes into a
// file nobody reads and the file is not moved twice.
//
// The session's opening records (the program's version, where it logs) are not pushed out by
// what follows: every file this process begins starts with a copy of them, and so does a file
// it follows into, where they fit.
//
// Only a regular file at the path itself is ever opened, written or emptied: a FIFO is never
// waited on, and a symbolic link, a folder or a device under the name is refused (see
// regular_file.hpp), when the file is opened and whenever it is followed.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "common/unique_fd.hpp"

namespace common::log {

class LogFile {
 public:
  // Creates the missing folders (0777 before the creation mask) and opens the file for
  // appending (created 0666 before the mask; what it holds is kept).
  static std::expected<LogFile, std::error_code> open(const std::filesystem::path& path, std::uintmax_t max_bytes);

  LogFile(LogFile&& other) noexcept = default;
  LogFile& operator=(LogFile&&) = delete;
  LogFile(const LogFile&) = delete;
  ~LogFile() = default;

  enum class Record { Ordinary, Opening };
  // Appends one line in one write (continued after a short write). An Opening line is also
  // kept for the files to come (up to a quarter of the bound in all). Not thread-safe: the
  // caller serialises the lines.
  std::expected<void, std::error_code> append(std::string_view line, Record record = Record::Ordinary);

  const std::filesystem::path& path() const { return path_; }
  // Where the file's previous part is kept.
  std::filesystem::path previous_path() const;

 private:
  LogFile(std::filesystem::path path, std::uintmax_t max_bytes, UniqueFd fd);
  // How a file past its bound was left: moved aside (or emptied) by this process, which
  // began the file now at the path, or already moved by another, whose file was followed.
  enum class Afresh { Began, Followed };
  bool would_pass_bound(std::size_t bytes) const;
  bool still_named() const;
  std::expected<void, std::error_code> follow_moved_file();
  std::expected<Afresh, std::error_code> start_afresh();
  std::expected<void, std::error_code> take_over(UniqueFd fresh);

  std::filesystem::path path_;
  std::uintmax_t max_bytes_;
  UniqueFd fd_;          // the same number for the life of the object; the file behind it may change
  std::string opening_;  // the session's opening lines, for every new file
};

}  // namespace common::log
