#include "desktop/new_save.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "common/atomic_file.hpp"
#include "common/os_error.hpp"
#include "common/regular_file.hpp"
#include "desktop/catalogue.hpp"
#include "platform/unique_fd.hpp"

namespace desktop {
namespace {

namespace fs = std::filesystem;

// Claims a fresh folder for the save: mkdir of the leaf fails with EEXIST when anything of the
// name exists, so two windows creating saves in the same second never share a folder.
std::expected<fs::path, std::string> claim_folder(const fs::path& saves_dir, std::string_view name,
                                                  std::uint64_t created) {
  // Each failure names its folder: "Permission denied" alone leaves the user guessing where.
  std::error_code ec;
  fs::create_directories(saves_dir, ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", saves_dir.string(), ec.message()));
  const std::string base = save_folder_base(name, created);
  for (std::uint64_t n = 0;; ++n) {
    const fs::path dir = saves_dir / (n == 0 ? base : fmt::format("{}-{}", base, n));
    if (::mkdir(dir.c_str(), 0777) == 0) return dir;
    if (errno != EEXIST) return std::unexpected(fmt::format("{}: {}", dir.string(), common::os_error_message(errno)));
  }
}

}  // namespace

std::uint64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::expected<SaveEntry, std::string> create_save_folder(const fs::path& saves_dir, const NewSave& save,
                                                         std::uint64_t created) {
  const std::string version = save.version.value_or(std::string(kRecommendedVersion));
  std::vector<std::uint8_t> flash;
  if (save.custom_flash) {
    flash = *save.custom_flash;
  } else if (auto builtin = find_builtin_firmware(save.character, version)) {
    flash = std::move(*builtin);
  } else {
    return std::unexpected(fmt::format("No bundled firmware for {} {}", save.character, version));
  }
  std::vector<std::uint8_t> otp;
  if (save.custom_otp) {
    otp = *save.custom_otp;
  } else {
    const auto builtin = builtin_otp();
    otp.assign(builtin.begin(), builtin.end());
  }

  auto failed = [](std::string_view why) { return std::unexpected(fmt::format("Could not create the save: {}", why)); };
  auto dir = claim_folder(saves_dir, save.name, created);
  if (!dir) return failed(dir.error());

  SaveEntry entry;
  entry.dir = *dir;
  entry.folder = dir->filename().string();
  entry.meta.name = save.name;
  entry.meta.character = save.character;
  entry.meta.firmware_version = version;
  entry.meta.created_unix = created;
  entry.meta.last_played_unix = created;
  entry.meta.play_seconds = 0;

  std::string error;
  const auto where = [](const fs::path& file, const std::error_code& code) {
    return fmt::format("{}: {}", file.string(), code.message());
  };
  const core::SaveSlot slot = entry.slot();
  if (auto w = common::write_file_atomic(slot.otp(), otp); !w) error = where(slot.otp(), w.error().code);
  else if (auto f = common::write_file_atomic(slot.flash(), flash); !f) error = where(slot.flash(), f.error().code);
  else if (auto t = write_save_toml(entry); !t) error = fmt::format("{}: {}", slot.record().string(), t.error());
  if (!error.empty()) {
    std::error_code ec;
    fs::remove_all(*dir, ec);  // the folder is ours alone: nobody else could have claimed it
    return failed(error);
  }
  return entry;
}

std::expected<std::vector<std::uint8_t>, std::string> read_custom_image(const fs::path& path, std::size_t size) {
  auto failed = [&](std::string_view why) {
    return std::unexpected(fmt::format("Could not read {}: {}", path.string(), why));
  };
  // The user chose it, so a link is followed; what it leads to must be a regular file.
  auto opened = common::open_regular_file(path, O_RDONLY, 0, common::FinalLink::Follow);
  if (!opened) return failed(opened.error().message());
  const platform::UniqueFd fd = std::move(*opened);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return failed(common::os_error_message(errno));
  if (static_cast<std::uint64_t>(st.st_size) != size)
    return failed(fmt::format("the file is {} bytes, but must be {} bytes", st.st_size, size));
  std::vector<std::uint8_t> bytes(size);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd.get(), bytes.data() + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(common::os_error_message(errno));
    if (n == 0) return failed("the file became shorter while it was read");
    done += static_cast<std::size_t>(n);
  }
  return bytes;
}

}  // namespace desktop
