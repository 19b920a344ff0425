#include "device-helper/token.hpp"

#include <openssl/crypto.h>

#include "device-helper/message_text.hpp"

namespace device_helper {

std::expected<std::vector<std::uint8_t>, common::FileError> read_token_file(const std::filesystem::path& path) {
  auto text = common::read_file_capped(path, kMaxTokenFile, common::FinalLink::Refuse);
  if (!text) return std::unexpected(text.error());
  std::vector<std::uint8_t> token(text->begin(), text->end());
  OPENSSL_cleanse(text->data(), text->size());
  return token;
}

std::string token_file_error_text(const common::FileError& error) {
  if (error.code == std::errc::invalid_argument || error.code == std::errc::too_many_symbolic_link_levels) {
    return "not a regular file";
  }
  return os_error_text(error.code.value());
}

bool token_matches(std::span<const std::uint8_t> expected, std::span<const std::uint8_t> offered) {
  if (expected.empty() || expected.size() != offered.size()) return false;
  return CRYPTO_memcmp(expected.data(), offered.data(), expected.size()) == 0;
}

void forget_token(std::vector<std::uint8_t>& token) {
  if (!token.empty()) OPENSSL_cleanse(token.data(), token.size());
  token.clear();
}

}  // namespace device_helper
