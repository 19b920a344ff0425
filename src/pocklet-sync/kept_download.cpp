#include "pocklet-sync/kept_download.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "common/atomic_file.hpp"
#include "common/le.hpp"
#include "platform/product_dirs.hpp"

namespace pocklet_sync::kept_download {
namespace {

namespace fs = std::filesystem;
using pocklet_flash::CharacterRecord;
using pocklet_flash::kCharacterRecordLen;

constexpr std::string_view kMagic = "PKLKEPT2";
// As long as a unit the helper can name (an emulator's identity and its prefix).
constexpr std::size_t kMaxUnitLen = 4112;
constexpr std::size_t kFixedSize = kMagic.size() + 2 + 2 * kCharacterRecordLen;


std::string unit_digest(std::string_view unit) {
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Fails only when the library cannot allocate; every unit then shares the all-zero name,
  // and the unit recorded in the file still keeps a download to its own handheld.
  if (context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) == 1 &&
      EVP_DigestUpdate(context.get(), unit.data(), unit.size()) == 1) {
    EVP_DigestFinal_ex(context.get(), digest.data(), &length);
  }
  std::string hex;
  for (std::size_t i = 0; i < 8; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// The item counts a record lists, by key; an item it does not list counts 0. Only the low
// byte of a count reaches the handheld.
std::map<std::uint32_t, std::uint8_t> item_counts(const CharacterRecord& record) {
  std::map<std::uint32_t, std::uint8_t> counts;
  for (const auto& item : pocklet_flash::record_item_counts(record)) {
    counts.emplace(item.key, static_cast<std::uint8_t>(item.count));
  }
  return counts;
}

std::uint8_t count_of(const std::map<std::uint32_t, std::uint8_t>& counts, std::uint32_t key) {
  const auto found = counts.find(key);
  return found == counts.end() ? 0 : found->second;
}

}  // namespace

fs::path unnamed_file_path() {
  return platform::product_dirs_resolve("sync").state / fmt::format("{}.bin", kFileStem);
}

fs::path file_path(std::string_view unit) {
  return platform::product_dirs_resolve("sync").state /
         fmt::format("{}-{}.bin", kFileStem, unit_digest(unit));
}

std::expected<void, std::string> save(const fs::path& file, const KeptDownload& kept) {
  if (kept.unit.size() > kMaxUnitLen) return std::unexpected(file.string() + ": the handheld's name is too long");
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return std::unexpected(file.parent_path().string() + ": " + ec.message());
  std::vector<std::uint8_t> bytes(kMagic.begin(), kMagic.end());
  common::append_le16(bytes, static_cast<std::uint16_t>(kept.unit.size()));
  bytes.insert(bytes.end(), kept.unit.begin(), kept.unit.end());
  bytes.insert(bytes.end(), kept.uploaded.begin(), kept.uploaded.end());
  bytes.insert(bytes.end(), kept.downloaded.begin(), kept.downloaded.end());
  if (auto written = common::write_file_atomic(file, bytes); !written) return std::unexpected(written.error().text());
  return {};
}

std::expected<std::optional<KeptDownload>, std::string> load(const fs::path& file) {
  // Never through a link, never waiting on a FIFO: only a regular file is read.
  auto bytes = common::read_file_capped(file, kFixedSize + kMaxUnitLen, common::FinalLink::Refuse);
  if (!bytes) {
    const std::error_code code = bytes.error().code;
    if (code == std::errc::no_such_file_or_directory) return std::nullopt;
    if (code == std::errc::invalid_argument || code == std::errc::too_many_symbolic_link_levels) {
      return std::unexpected("not a regular file");
    }
    if (code == std::errc::file_too_large) return std::unexpected("not a kept download");
    return std::unexpected("cannot be read: " + code.message());
  }
  const auto* at = reinterpret_cast<const std::uint8_t*>(bytes->data());
  if (bytes->size() < kFixedSize || !bytes->starts_with(kMagic)) return std::unexpected("not a kept download");
  const std::size_t unit_len = common::load_le16(at + kMagic.size());
  if (bytes->size() != kFixedSize + unit_len) return std::unexpected("not a kept download");
  at += kMagic.size() + 2;
  KeptDownload kept;
  kept.unit.assign(reinterpret_cast<const char*>(at), unit_len);
  at += unit_len;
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

std::expected<fs::path, std::string> set_aside(const fs::path& file) {
  const std::string stem = file.stem().string();
  auto moved = common::rename_to_new_name(file, [&](std::uint32_t n) {
    return n == 1 ? stem + ".refused.bin" : fmt::format("{}.refused-{}.bin", stem, n);
  });
  if (!moved) return std::unexpected(moved.error().text());
  return *moved;
}

bool handheld_holds_upload(const CharacterRecord& now, const KeptDownload& kept) {
  // The state is written byte for byte, so each byte is the uploaded or the downloaded one.
  for (std::size_t i = 0; i < pocklet_flash::kStateLen; ++i) {
    if (now[i] != kept.uploaded[i] && now[i] != kept.downloaded[i]) return false;
  }
  // The key table follows the handheld's item directory, which a write-back leaves as it is.
  for (std::size_t i = pocklet_flash::kRecordKeyTableOffset; i < kCharacterRecordLen; ++i) {
    if (now[i] != kept.uploaded[i] && now[i] != kept.downloaded[i]) return false;
  }
  // Counts are compared item by item: a half-written download lists some new items and not
  // others, which moves the entries of the table. A count the download leaves at 0 keeps the
  // handheld's; one whose low byte is 0xFF reads back as no item.
  const auto then = item_counts(kept.uploaded);
  const auto got = item_counts(kept.downloaded);
  const auto current = item_counts(now);
  std::set<std::uint32_t> keys;
  for (const auto* counts : {&then, &got, &current}) {
    for (const auto& entry : *counts) keys.insert(entry.first);
  }
  for (const std::uint32_t key : keys) {
    const std::uint8_t before = count_of(then, key);
    const std::uint8_t downloaded = count_of(got, key);
    const std::uint8_t after = downloaded == 0 ? before : downloaded;
    const std::uint8_t count = count_of(current, key);
    if (count != before && count != after && !(after == 0xFF && count == 0)) return false;
  }
  return true;
}

}  // namespace pocklet_sync::kept_download
