// Replacing the running executable: a copy of the new content is made beside it under a
// fresh name and renamed over it. The running process keeps its mapped image (the old
// inode lives on until it exits); the next start runs the new file.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "common/utf8.hpp"
#include "common/os_error.hpp"
#include "platform/random_bytes.hpp"
#include "platform/unique_fd.hpp"
#include "update-client/entry_apply.hpp"

namespace update_client {

namespace {

std::unexpected<IoError> failure(std::error_code code, std::string_view what) {
  return std::unexpected(io_error(code, fmt::format("self-replace: {}", what)));
}
std::unexpected<IoError> failure(int errnum) {
  return failure(std::error_code(errnum, std::generic_category()), common::os_error_message(errnum));
}

}  // namespace

std::expected<void, IoError> self_replace(const fs::path& executable, const fs::path& new_content) {
  if (!executable.has_parent_path()) {
    return failure(std::make_error_code(std::errc::invalid_argument), "executable has no known parent folder");
  }
  struct stat st {};
  if (::stat(executable.c_str(), &st) != 0) return failure(errno);
  std::string stem = executable.stem().string();
  std::string prefix = common::utf8::is_valid(stem) ? fmt::format(".{}.__temp__", stem) : std::string(".__temp__");

  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  platform::UniqueFd out;
  fs::path temporary;
  for (int attempt = 0; attempt < 65536 && !out; ++attempt) {
    auto random = platform::random_bytes(6);
    if (!random) return failure(random.error());
    std::string name = prefix;
    for (std::uint8_t byte : *random) name += kAlphabet[byte % 62];
    temporary = executable.parent_path() / name;
    out.reset(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!out && errno != EEXIST) return failure(errno);
  }
  if (!out) return failure(std::make_error_code(std::errc::file_exists), "too many temporary files exist");

  auto abandon = [&](std::error_code code) {
    (void)::unlink(temporary.c_str());
    return failure(code, code.message());
  };
  // Only a regular file is copied: a FIFO or device in its place is refused at once rather
  // than waited on or copied without end into the new executable.
  if (auto copied = copy_file_into(out.get(), new_content); !copied) return abandon(copied.error());
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) return abandon(std::error_code(errno, std::generic_category()));
  if (::fsync(out.get()) != 0) return abandon(std::error_code(errno, std::generic_category()));
  out.reset();
  if (::rename(temporary.c_str(), executable.c_str()) != 0) return abandon(std::error_code(errno, std::generic_category()));
  return {};
}

}  // namespace update_client
