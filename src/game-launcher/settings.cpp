#include "game-launcher/settings.hpp"

#include <optional>
#include <system_error>

#include <fmt/format.h>

#include <toml++/toml.h>

#include "common/atomic_file.hpp"
#include "common/log.hpp"
#include "common/toml_text.hpp"
#include "common/utf8.hpp"
#include "platform/product_dirs.hpp"

namespace game_launcher {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "game_launcher::settings";

// The whole file as UTF-8 text; nothing when there is no file; else why not. A FIFO is never
// waited on and a file over the cap is never read.
std::expected<std::optional<std::string>, std::string> read_text(const fs::path& path) {
  auto text = common::read_file_capped(path, kMaxSettingsFileBytes);
  if (!text) {
    const std::error_code& code = text.error().code;
    if (code == std::errc::no_such_file_or_directory) return std::nullopt;
    if (code == std::errc::invalid_argument) return std::unexpected("not a regular file");
    if (code == std::errc::file_too_large) {
      return std::unexpected(fmt::format("larger than {} KiB", kMaxSettingsFileBytes / 1024));
    }
    return std::unexpected(code.message());
  }
  if (!common::utf8::is_valid(*text)) return std::unexpected("stream did not contain valid UTF-8");
  return std::move(*text);
}

std::expected<Settings, std::string> parse_settings(const std::string& text) {
  if (const auto at = common::toml_text::first_unsafe_character(text)) {
    return std::unexpected(
        fmt::format("a character TOML does not allow outside a string at line {} column {}", at->line, at->column));
  }
  toml::table table;
  try {
    table = toml::parse(text);
  } catch (const toml::parse_error& error) {
    const auto& at = error.source().begin;
    return std::unexpected(fmt::format("{} at line {} column {}", error.description(), at.line, at.column));
  }
  Settings settings;
  for (const auto& [key, node] : table) {
    if (key.str() == "client") {
      const auto* value = node.as_string();
      if (!value) return std::unexpected(fmt::format("invalid type for key `client`: expected a string"));
      auto client = client_from_str(value->get());
      if (!client) return std::unexpected(client.error());
      settings.client = *client;
    } else if (key.str() == "pocklet_sync") {
      const auto* value = node.as_boolean();
      if (!value) return std::unexpected(fmt::format("invalid type for key `pocklet_sync`: expected a boolean"));
      settings.pocklet_sync = value->get();
    }
  }
  return settings;
}

}  // namespace

std::expected<GameClient, std::string> client_from_str(std::string_view text) {
  if (text == "lumenreach") return GameClient::Lumenreach;
  if (text == "glimvale") return GameClient::Glimvale;
  return std::unexpected(fmt::format("unknown variant `{}`, expected `lumenreach` or `glimvale`", text));
}

std::expected<GameClient, std::string> client_from_string(const std::string& text) { return client_from_str(text); }

std::string_view client_text(GameClient client) {
  return client == GameClient::Lumenreach ? "lumenreach" : "glimvale";
}

fs::path settings_path() { return platform::product_dirs_resolve("launcher").config / "launcher.toml"; }

Settings settings_load() {
  const fs::path path = settings_path();
  const auto text = read_text(path);
  if (!text) {
    common::log::warn(kTarget, "cannot read {}: {}", path.string(), text.error());
    return {};
  }
  if (!*text) return {};
  auto parsed = parse_settings(**text);
  if (!parsed) {
    common::log::warn(kTarget, "ignoring malformed {}: {}", path.string(), parsed.error());
    return {};
  }
  return *parsed;
}

std::string settings_text(const Settings& settings) {
  return fmt::format("client = \"{}\"\npocklet_sync = {}\n", client_text(settings.client), settings.pocklet_sync);
}

std::expected<void, std::string> settings_save(GameClient client, bool pocklet_sync) {
  const fs::path path = settings_path();
  auto failed = [](std::string reason) -> std::expected<void, std::string> {
    common::log::error(kTarget, "cannot save launcher settings: {}", reason);
    return std::unexpected(std::move(reason));
  };
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return failed(fmt::format("{}: {}", path.parent_path().string(), ec.message()));
  // Flushed and renamed into place: a crash or a full disk leaves the old settings whole.
  // The reason names launcher.toml, whichever step failed: the temporary's name means
  // nothing to the user who reads it.
  if (auto written = common::write_file_atomic(path, settings_text({client, pocklet_sync})); !written) {
    return failed(fmt::format("{}: {}", path.string(), written.error().code.message()));
  }
  return {};
}

}  // namespace game_launcher
