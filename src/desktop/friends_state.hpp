#pragma once
// The Friends dialog's own state and the pure rules it draws from: the code a user types, the
// nearby windows read from the advert folder (sorted, refreshed at most every 1.5 s) and how an
// advert's name is shown. Advert names come from other processes' files: they are shown cut to
// a sane length with control characters left out, and are never format strings or widget ids.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/host/ir_advert.hpp"
#include "core/ir_port.hpp"

namespace desktop {

using IrAdvert = core::host::IrAdvert;

struct FriendsState {
  std::string code_input;
  std::vector<IrAdvert> nearby;
  std::optional<std::string> relay_edit;   // none: the relay line is shown read-only
  std::optional<std::string> linked_name;  // the window this dialog last asked to link with
  std::optional<std::chrono::steady_clock::time_point> last_scan;
  friend bool operator==(const FriendsState&, const FriendsState&) = default;
};

inline constexpr std::chrono::milliseconds kNearbyRescan{1500};
// Longest advert name shown, in characters; a longer one ends in "…".
inline constexpr std::size_t kAdvertNameChars = 48;
// "their code" holds at most this many characters.
inline constexpr std::size_t kJoinCodeChars = 6;

// The link thread's status as the dialog reads it, each field loaded on its own.
struct IrStatusView {
  std::optional<std::string> friend_code;  // only a code of the friend-code alphabet
  bool linked = false;
  bool relay_connected = false;
  std::uint8_t link_attempt = 0;  // 0 idle, 1 linking, 2 failed
};
IrStatusView read_ir_status(const core::IrLinkStatus& status);

// ASCII letters in upper case; every other byte unchanged.
std::string upper_ascii(std::string_view text);
// Six characters of the friend-code alphabet once trimmed (a to z counted as A to Z).
bool join_code_valid(std::string_view text);
// The six code bytes of a valid code (trimmed, upper case).
std::optional<std::array<std::uint8_t, 6>> join_code_bytes(std::string_view text);
// The text with surrounding white space removed.
std::string trimmed_text(std::string_view text);

// By name byte by byte (a prefix first), equal names by process id.
void sort_adverts(std::vector<IrAdvert>& adverts);
// Every other window's advert in `dir`, sorted; a folder that cannot be listed gives none.
std::vector<IrAdvert> scan_nearby(const std::filesystem::path& dir, std::uint32_t own_pid);
// Reads `nearby` again when it was never read or `kNearbyRescan` has passed; returns whether it did.
template <class Scan>
bool refresh_nearby(FriendsState& state, std::chrono::steady_clock::time_point now, Scan&& scan) {
  if (state.last_scan && now - *state.last_scan < kNearbyRescan) return false;
  state.nearby = scan();
  state.last_scan = now;
  return true;
}

// An advert's name as the dialog shows it: invalid UTF-8 replaced, control characters (C0,
// DEL, C1, line and paragraph separators, bidirectional overrides) left out, at most
// `kAdvertNameChars` characters with "…" in place of the rest.
std::string shown_advert_name(std::string_view name);
// "127.0.0.1:<port>".
std::string nearby_address(const IrAdvert& advert);

}  // namespace desktop
