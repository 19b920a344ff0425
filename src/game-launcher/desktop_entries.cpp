#include "game-launcher/desktop_entries.hpp"

#include <array>
#include <system_error>

#include <fmt/format.h>

#include "common/atomic_file.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"

namespace game_launcher {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxEntryBytes = 64 * 1024;

// The WM classes are the app ids the programs' windows are created with, which SDL gives
// the window as both parts of WM_CLASS.
constexpr std::array kPrograms{
    DesktopProgram{"pocklet-tessarine", "Pocklet Tessarine",
                   "The Pocklet suite's launcher: updates, accounts and the programs", "pocklet-tessarine", "Game;",
                   "PockletTessarine"},
    DesktopProgram{"pocklet-sync", "Pocklet Sync", "Carries the handheld's character to Planet Osta and back",
                   "Glimvale/pocklet-sync", "Game;", "pocklet-sync"},
    DesktopProgram{"renewbox", "Renewbox", "Keeps the Pocklet handheld's firmware current and backs up its flash",
                   "Update/renewbox", "Utility;", "renewbox"},
    DesktopProgram{"vrel2", "vrel2", "Runs the Pocklet handheld on the desktop", "Vrel2/vrel2", "Game;Emulator;",
                   "vrel2-desktop"},
};

bool writable_in_entry(std::string_view text) {
  if (!common::utf8::is_valid(text)) return false;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// The string escapes every value gets. Line breaks and tabs never get here, and no value
// written here starts with a space (each starts with '/' or '"').
std::string escape_value(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// One argument of Exec, quoted, before the string escapes.
std::string quote_exec_argument(std::string_view argument) {
  std::string out = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

// The Exec value for a program. GLib looks for the program of an Exec line before it turns
// "%%" back into '%', so it drops an entry whose program path holds a '%': such a program is
// started through env(1), which every menu finds, with the path as its argument.
std::string exec_line(std::string_view program) {
  const std::string quoted = quote_exec_argument(program);
  return program.find('%') == std::string_view::npos ? quoted : "env " + quoted;
}

}  // namespace

std::span<const DesktopProgram> desktop_programs() { return kPrograms; }

std::optional<std::string> desktop_entry_text(const fs::path& root, const DesktopProgram& program) {
  std::error_code ec;
  fs::path absolute = fs::absolute(root, ec).lexically_normal();
  if (ec) return std::nullopt;
  if (absolute.has_relative_path() && !absolute.has_filename()) absolute = absolute.parent_path();  // no trailing "/"
  const fs::path executable = absolute / fs::path(program.executable);
  const fs::path icon = absolute / kDesktopIconFolder / fmt::format("{}.png", program.id);
  if (!writable_in_entry(absolute.native())) return std::nullopt;
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name={}\n"
      "Comment={}\n"
      "Exec={}\n"
      "Path={}\n"
      "Icon={}\n"
      "Terminal=false\n"
      "Categories={}\n"
      "StartupWMClass={}\n",
      program.name, program.comment, escape_value(exec_line(executable.native())),
      escape_value(executable.parent_path().native()), escape_value(icon.native()), program.categories,
      program.wm_class);
}

std::expected<std::size_t, std::string> write_desktop_entries(const fs::path& root) {
  std::size_t written = 0;
  for (const DesktopProgram& program : kPrograms) {
    std::error_code ec;
    if (!fs::is_regular_file(root / fs::path(program.executable), ec)) continue;
    const auto text = desktop_entry_text(root, program);
    if (!text) {
      return std::unexpected(
          fmt::format("{}: the folder's path cannot be written in a desktop entry", root.string()));
    }
    const fs::path entry = root / kDesktopEntryFolder / fmt::format("{}.desktop", program.id);
    if (auto old = common::read_file_capped(entry, kMaxEntryBytes); old && *old == *text) continue;
    fs::create_directories(entry.parent_path(), ec);
    if (ec) return std::unexpected(fmt::format("{}: {}", entry.parent_path().string(), ec.message()));
    if (auto done = common::write_file_atomic(entry, *text); !done) return std::unexpected(done.error().text());
    ++written;
  }
  return written;
}

void refresh_desktop_entries(const fs::path& root) {
  if (auto written = write_desktop_entries(root); !written) {
    common::log::warn("game_launcher", "cannot write the desktop entries: {}", written.error());
  } else if (*written > 0) {
    common::log::info("game_launcher", "wrote {} desktop entr{} in {}", *written, *written == 1 ? "y" : "ies",
                      (root / kDesktopEntryFolder).string());
  }
}

}  // namespace game_launcher
