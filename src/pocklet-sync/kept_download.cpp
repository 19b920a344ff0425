#include "pocklet-sync/kept_download.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

#include "common/atomic_file.hpp"
#include "platform/product_dirs.hpp"

namespace pocklet_sync::kept_download {
namespace {

namespace fs = std::filesystem;
using pocklet_flash::kCharacterRecordLen;

constexpr std::string_view kMagic = "PKLKEPT1";
constexpr std::size_t kFileSize = kMagic.size() + 2 * kCharacterRecordLen;

}  // namespace

fs::path file_path() { return platform::product_dirs_resolve("sync").state / kFileName; }

std::expected<void, std::string> save(const fs::path& file, const KeptDownload& kept) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return std::unexpected(file.parent_path().string() + ": " + ec.message());
  std::vector<std::uint8_t> bytes(kMagic.begin(), kMagic.end());
  bytes.insert(bytes.end(), kept.uploaded.begin(), kept.uploaded.end());
  bytes.insert(bytes.end(), kept.downloaded.begin(), kept.downloaded.end());
  if (auto written = common::write_file_atomic(file, bytes); !written) return std::unexpected(written.error().text());
  return {};
}

std::expected<std::optional<KeptDownload>, std::string> load(const fs::path& file) {
  auto bytes = common::read_file_capped(file, kFileSize);
  if (!bytes) {
    if (bytes.error().code == std::errc::no_such_file_or_directory) return std::nullopt;
    return std::unexpected(bytes.error().text());
  }
  if (bytes->size() != kFileSize || !bytes->starts_with(kMagic)) {
    return std::unexpected(file.string() + ": not a kept download");
  }
  KeptDownload kept;
  const auto* at = reinterpret_cast<const std::uint8_t*>(bytes->data()) + kMagic.size();
  std::copy_n(at, kCharacterRecordLen, kept.uploaded.begin());
  std::copy_n(at + kCharacterRecordLen, kCharacterRecordLen, kept.downloaded.begin());
  return kept;
}

std::expected<void, std::string> forget(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);
  if (ec) return std::unexpected(file.string() + ": " + ec.message());
  return {};
}

bool handheld_holds_upload(const pocklet_flash::CharacterRecord& now, const KeptDownload& kept) {
  for (std::size_t i = 0; i < kCharacterRecordLen; ++i) {
    if (now[i] != kept.uploaded[i] && now[i] != kept.downloaded[i]) return false;
  }
  return true;
}

}  // namespace pocklet_sync::kept_download
