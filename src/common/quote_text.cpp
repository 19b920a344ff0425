#include "common/quote_text.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "common/utf8.hpp"

namespace common {

std::string quote_text(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    const auto decoded = common::utf8::decode(text);
    if (!decoded) {
      out += fmt::format("\\x{:02X}", static_cast<unsigned char>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    const auto [cp, n] = *decoded;
    switch (cp) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        } else {
          out.append(text.substr(0, n));
        }
    }
    text.remove_prefix(n);
  }
  out += '"';
  return out;
}

}  // namespace common
