#include "desktop/friends_state.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <tuple>

#include "common/utf8.hpp"
#include "netplay/friend_code.hpp"

namespace desktop {
namespace {

// Characters that would move, hide or break the line of a name drawn in a list.
bool control_character(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

IrStatusView read_ir_status(const core::IrLinkStatus& status) {
  IrStatusView view;
  const auto code = core::unpack_friend_code(status.friend_code.load(std::memory_order_acquire));
  if (auto checked = netplay::friend_code_check(std::span<const std::uint8_t, 6>(code)))
    view.friend_code = netplay::friend_code_display(*checked);
  view.linked = status.linked.load(std::memory_order_acquire);
  view.relay_connected = status.has_code.load(std::memory_order_acquire);
  view.link_attempt = status.link_state.load(std::memory_order_acquire);
  return view;
}

std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string trimmed_text(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end) {
    const auto d = common::utf8::decode(text.substr(begin));
    if (!d || !common::utf8::is_white_space(d->code)) break;
    begin += d->length;
  }
  while (end > begin) {
    // Step back to the start of the last sequence.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const auto d = common::utf8::decode(text.substr(start, end - start));
    if (!d || d->length != end - start || !common::utf8::is_white_space(d->code)) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

std::optional<std::array<std::uint8_t, 6>> join_code_bytes(std::string_view text) {
  const std::string code = upper_ascii(trimmed_text(text));
  if (code.size() != 6) return std::nullopt;
  auto checked = netplay::friend_code_check(std::string_view(code));
  if (!checked) return std::nullopt;
  return checked->bytes;
}

bool join_code_valid(std::string_view text) { return join_code_bytes(text).has_value(); }

void sort_adverts(std::vector<IrAdvert>& adverts) {
  std::sort(adverts.begin(), adverts.end(), [](const IrAdvert& a, const IrAdvert& b) {
    return std::tie(a.name, a.pid) < std::tie(b.name, b.pid);
  });
}

std::vector<IrAdvert> scan_nearby(const std::filesystem::path& dir, std::uint32_t own_pid) {
  std::vector<IrAdvert> found;
  std::error_code error;
  std::filesystem::directory_iterator it(dir, error), end;
  for (; !error && it != end; it.increment(error)) {
    if (auto advert = core::host::read_ir_adverts(it->path(), own_pid)) found.push_back(std::move(*advert));
  }
  sort_adverts(found);
  return found;
}

std::string shown_advert_name(std::string_view name) {
  const std::string text = common::utf8::to_text_lossy(name);
  std::string out;
  std::size_t chars = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto d = common::utf8::decode(rest);
    const std::size_t length = d ? d->length : 1;  // lossy text decodes; kept safe regardless
    if (d && !control_character(d->code)) {
      if (chars == kAdvertNameChars) {
        out += "\xE2\x80\xA6";
        break;
      }
      out.append(rest.substr(0, length));
      ++chars;
    }
    rest.remove_prefix(length);
  }
  return out;
}

std::string nearby_address(const IrAdvert& advert) { return fmt::format("127.0.0.1:{}", advert.port); }

}  // namespace desktop
