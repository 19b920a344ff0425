#include "renewbox/backup_file.hpp"

#include <fmt/format.h>

#include <ctime>
#include <string_view>
#include <system_error>

#include "common/atomic_file.hpp"
#include "platform/product_dirs.hpp"

namespace renewbox {
namespace {

constexpr std::string_view kNamePrefix = "flash-backup-";
constexpr std::string_view kNameSuffix = ".bin";

}  // namespace

std::filesystem::path backups_folder() { return platform::product_dirs_resolve("renewbox").data / "backups"; }

std::string backup_file_name(std::int64_t unix_seconds, std::uint32_t counter) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds < 0 ? 0 : unix_seconds);
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  std::string stem = fmt::format("{}{:04}{:02}{:02}-{:02}{:02}{:02}Z", kNamePrefix, utc.tm_year + 1900, utc.tm_mon + 1,
                                 utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  if (counter >= 2) stem = fmt::format("{}-{}", stem, counter);
  return stem + std::string(kNameSuffix);
}

std::expected<std::filesystem::path, std::string> save_backup(const std::filesystem::path& folder,
                                                              std::span<const std::uint8_t> data,
                                                              std::int64_t unix_seconds) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(ec.message());
  // What a save killed mid-write left: its temporary, never a backup's name.
  common::remove_abandoned_temporaries(folder, [](std::string_view name) {
    return name.starts_with(kNamePrefix) && name.ends_with(kNameSuffix);
  });
  auto saved = common::write_new_file(folder, data, [&](std::uint32_t counter) {
    return backup_file_name(unix_seconds, counter);
  });
  if (!saved) return std::unexpected(saved.error().code.message());
  return *saved;
}

}  // namespace renewbox
