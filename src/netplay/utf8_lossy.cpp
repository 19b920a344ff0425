#include "netplay/utf8_lossy.hpp"

namespace netplay {
namespace {

constexpr const char* kReplacement = "\xEF\xBF\xBD";

// What a lead byte promises: the sequence length and the range its second byte must lie
// in. The ranges exclude overlong forms, surrogates and code points above U+10FFFF.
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

// How many bytes of the sequence at data[i] are well-formed so far.
std::size_t well_formed_prefix(const std::uint8_t* data, std::size_t size, std::size_t i, const Lead& lead) {
  std::size_t used = 1;
  while (used < lead.length && i + used < size) {
    const std::uint8_t b = data[i + used];
    const bool ok = used == 1 ? (b >= lead.low && b <= lead.high) : (b >= 0x80 && b <= 0xBF);
    if (!ok) break;
    ++used;
  }
  return used;
}

}  // namespace

std::string utf8_lossy(const std::uint8_t* data, std::size_t size) {
  std::string out;
  out.reserve(size);
  std::size_t i = 0;
  while (i < size) {
    const Lead lead = classify(data[i]);
    if (lead.length == 1) {
      out.push_back(static_cast<char>(data[i++]));
      continue;
    }
    // An invalid sequence is replaced once for its maximal well-formed prefix.
    const std::size_t used = lead.length == 0 ? 1 : well_formed_prefix(data, size, i, lead);
    if (used == lead.length) {
      out.append(reinterpret_cast<const char*>(data + i), used);
    } else {
      out += kReplacement;
    }
    i += used;
  }
  return out;
}

}  // namespace netplay
