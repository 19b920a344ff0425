#include "common/utf8.hpp"

#include <algorithm>
#include <cstdint>

namespace common::utf8 {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// What a lead byte promises: the sequence length and the range its second byte must lie in.
// The ranges exclude overlong forms (E0 80..9F, F0 80..8F; C0 and C1 lead nothing),
// surrogates (ED A0..BF) and values past U+10FFFF (F4 90..BF; F5..FF lead nothing).
struct Lead {
  std::size_t length = 0;  // 0: not a lead byte
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
};

Lead classify(std::uint8_t b0) {
  if (b0 < 0x80) return {1, 0, 0};
  if (b0 >= 0xC2 && b0 <= 0xDF) return {2};
  if (b0 >= 0xE0 && b0 <= 0xEF) return {3, std::uint8_t(b0 == 0xE0 ? 0xA0 : 0x80), std::uint8_t(b0 == 0xED ? 0x9F : 0xBF)};
  if (b0 >= 0xF0 && b0 <= 0xF4) return {4, std::uint8_t(b0 == 0xF0 ? 0x90 : 0x80), std::uint8_t(b0 == 0xF4 ? 0x8F : 0xBF)};
  return {};
}

std::uint8_t byte_at(std::string_view bytes, std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); }

}  // namespace

std::size_t maximal_subpart(std::string_view bytes) {
  if (bytes.empty()) return 0;
  const Lead lead = classify(byte_at(bytes, 0));
  std::size_t used = 1;
  while (used < lead.length && used < bytes.size()) {
    const std::uint8_t b = byte_at(bytes, used);
    const bool ok = used == 1 ? (b >= lead.low && b <= lead.high) : (b >= 0x80 && b <= 0xBF);
    if (!ok) break;
    ++used;
  }
  return used;
}

std::optional<Decoded> decode(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  const std::uint8_t b0 = byte_at(bytes, 0);
  const std::size_t length = classify(b0).length;
  if (length == 0 || maximal_subpart(bytes) != length) return std::nullopt;
  char32_t code = length == 1 ? b0 : b0 & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) code = (code << 6) | (byte_at(bytes, i) & 0x3F);
  return Decoded{code, length};
}

bool is_valid(std::string_view bytes) {
  while (!bytes.empty()) {
    const auto decoded = decode(bytes);
    if (!decoded) return false;
    bytes.remove_prefix(decoded->length);
  }
  return true;
}

std::string to_text_lossy(std::string_view bytes, Replacement rule) {
  // Plain ASCII, most of what comes here (file names), needs no decoding.
  if (std::ranges::all_of(bytes, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    if (const auto decoded = decode(bytes)) {
      out.append(bytes.substr(0, decoded->length));
      bytes.remove_prefix(decoded->length);
      continue;
    }
    out.append(kReplacement);
    bytes.remove_prefix(rule == Replacement::MaximalSubpart ? maximal_subpart(bytes) : 1);
  }
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto decoded = decode(text.substr(begin));
    if (!decoded || !is_white_space(decoded->code)) break;
    begin += decoded->length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last sequence.
    std::size_t start = end - 1;
    while (start > begin && (byte_at(text, start) & 0xC0) == 0x80) --start;
    const auto decoded = decode(text.substr(start));
    if (!decoded || start + decoded->length != end || !is_white_space(decoded->code)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace common::utf8
