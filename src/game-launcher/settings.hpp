#pragma once
// The launcher's two remembered choices, in "launcher.toml" in its configuration folder.
// Reading never fails (a missing, unreadable or malformed file gives the defaults with a
// warning); saving logs its failure and leaves the previous file whole.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace game_launcher {

// A settings file larger than this is not read (the launcher's own file has two short lines).
inline constexpr std::size_t kMaxSettingsFileBytes = 64 * 1024;

enum class GameClient : std::uint8_t { Lumenreach, Glimvale };

struct Settings {
  GameClient client = GameClient::Glimvale;
  bool pocklet_sync = false;
  bool operator==(const Settings&) const = default;
};

// "lumenreach" or "glimvale", compared exactly; anything else is an "unknown variant" error.
std::expected<GameClient, std::string> client_from_str(std::string_view text);
std::expected<GameClient, std::string> client_from_string(const std::string& text);
std::string_view client_text(GameClient client);

// The configuration folder of "launcher" joined with "launcher.toml".
std::filesystem::path settings_path();

// The settings read from settings_path(): defaults, silently, when there is no file; defaults
// with the warning "cannot read {}: {}" when it cannot be read (not a regular file, over
// kMaxSettingsFileBytes, not UTF-8: never read or waited on whole), or "ignoring malformed
// {}: {}" when it is not a settings file. Keys other than the two are ignored.
Settings settings_load();

// The file's text: one line per key, "client" then "pocklet_sync".
std::string settings_text(const Settings& settings);

// Writes a temporary beside launcher.toml and renames it over launcher.toml, creating the
// folder first. A failure is logged as "cannot save launcher settings: {}", returned as that
// reason (the folder, or launcher.toml itself, with the system's error text), and the previous
// file stays.
std::expected<void, std::string> settings_save(GameClient client, bool pocklet_sync);

}  // namespace game_launcher
