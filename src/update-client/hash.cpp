#include "update-client/hash.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/unique_fd.hpp"

namespace update_client {

namespace {
constexpr std::size_t kHashReadBytes = 256 * 1024;
}  // namespace

Hasher::Hasher() { blake3_hasher_init(&state_); }

void Hasher::update(std::span<const std::uint8_t> bytes) { blake3_hasher_update(&state_, bytes.data(), bytes.size()); }
void Hasher::update(std::string_view bytes) { blake3_hasher_update(&state_, bytes.data(), bytes.size()); }

Hash Hasher::finalize() const {
  Hash out{};
  blake3_hasher_finalize(&state_, out.data(), out.size());
  return out;
}

Hash hash_bytes(std::span<const std::uint8_t> bytes) {
  Hasher hasher;
  hasher.update(bytes);
  return hasher.finalize();
}

Hash hash_bytes(std::string_view bytes) {
  Hasher hasher;
  hasher.update(bytes);
  return hasher.finalize();
}

std::string hash_to_hex(const Hash& hash) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(64, '0');
  for (std::size_t i = 0; i < hash.size(); ++i) {
    text[2 * i] = kDigits[hash[i] >> 4];
    text[2 * i + 1] = kDigits[hash[i] & 0x0f];
  }
  return text;
}

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<Hash> parse_hash_hex(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  Hash hash{};
  for (std::size_t i = 0; i < hash.size(); ++i) {
    int high = hex_value(text[2 * i]);
    int low = hex_value(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    hash[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return hash;
}

std::optional<Hash> hash_file(const std::filesystem::path& path) {
  // Non-blocking, so a FIFO in the file's place never holds the open; only regular files
  // are hashed, so a device or pipe is never read without end.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  // Read in pieces, as b3sum --no-mmap does, rather than mapped: a file another process cuts
  // short while it is mapped would end this one with SIGBUS.
  Hasher hasher;
  std::vector<std::uint8_t> buffer(kHashReadBytes);
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    hasher.update(std::span(buffer.data(), static_cast<std::size_t>(n)));
  }
  return hasher.finalize();
}

}  // namespace update_client
