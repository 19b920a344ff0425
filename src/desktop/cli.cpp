/*
 * Turns the argument list into CliOptions, or into one error line at the first argument that
 * cannot be used, and builds the help text. Two number parsers refuse leftovers, so "45x" is an
 * error and not 45. The shot options may come in any order: they are gathered in locals and joined
 * into one ShotRequest after the loop, so --shot-ui and --shot-frames are checked but have no
 * effect without --shot.
 */
#include "desktop/cli.hpp"

#include <charconv>
#include <cmath>
#include <string_view>

#include <fmt/format.h>

#include "common/command_line.hpp"
#include "common/quote_text.hpp"
#include "desktop/program_log.hpp"
#include "platform/gui/window.hpp"
#include "platform/product_dirs.hpp"

namespace desktop {
namespace {

// Reads a whole 32-bit number. from_chars takes no leading plus, so one is stripped first: "+45"
// gives 45, while "", "+", "++5" and "-1" give nothing.
std::optional<std::uint32_t> parse_frames(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Only digits are left by now, so a failure here means overflow: "4294967296" is one past the
  // largest value and is refused instead of wrapping to 0.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A decimal floating-point number: optional sign, digits, optional fraction and exponent.
std::optional<float> parse_side(std::string_view text) {
  // A minus is left for from_chars, which reads it. "+-5" therefore becomes -5 here and is turned
  // down later by sensible_side.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // from_chars would also take "inf" and "nan"; only digits, '.', 'e', 'E' and signs are ours.
  for (char c : text)
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '-' || c == '+')) return std::nullopt;
  float value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  // The end check refuses text that from_chars reads only in part: "8-5" would stop after the 8,
  // and "1.2.3" after 1.2.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Both ends count as valid: 1 and 16384 pass, 0.5 and 16385 do not.
bool sensible_side(float v) { return std::isfinite(v) && v >= 1.0f && v <= kMaxShotSide; }

}  // namespace

// Goes through the arguments once from left to right. A repeated option overwrites its earlier
// value, and the first error ends the parse, so no partly filled options are returned.
std::expected<CliOptions, std::string> parse_command_line(std::span<const std::string> args) {
  CliOptions options;
  std::optional<std::string> shot, shot_ui;
  std::uint32_t frames = kDefaultShotFrames;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& name = args[i];
    // These two take no value, so they are handled before the code that consumes the next
    // argument.
    if (name == "--help" || name == "--version") {
      (name == "--help" ? options.help : options.version) = true;
      continue;
    }
    // Checked before the value is looked for, so an unknown last argument is reported as unknown
    // and not as lacking a value.
    if (name != "--play" && name != "--shot" && name != "--shot-ui" && name != "--shot-frames" &&
        name != "--shot-size")
      return std::unexpected("Unknown argument " + common::quote_text(name));
    if (i + 1 >= args.size()) return std::unexpected(name + " needs a value");
    // The next argument is the value whatever it looks like: "--play --help" asks for a save named
    // "--help" and leaves help off.
    const std::string& value = args[++i];
    if (name == "--play") {
      options.play = value;
    } else if (name == "--shot") {
      shot = value;
    } else if (name == "--shot-ui") {
      shot_ui = value;
    } else if (name == "--shot-frames") {
      auto n = parse_frames(value);
      if (!n) return std::unexpected(std::string("--shot-frames needs a number"));
      frames = *n;
    } else {
      // Splits at the first x, so "1024x768" gives 1024 and 768. In "10x20x30" the height text is
      // "20x30", which parse_side refuses.
      const auto x = value.find('x');
      if (x == std::string::npos) return std::unexpected(std::string("--shot-size needs WxH"));
      auto w = parse_side(std::string_view(value).substr(0, x));
      auto h = parse_side(std::string_view(value).substr(x + 1));
      if (!w || !h || !sensible_side(*w) || !sensible_side(*h))
        return std::unexpected(std::string("--shot-size needs numbers"));
      options.shot_size = std::pair{*w, *h};
    }
  }
  // Joined only now, because --shot-ui or --shot-frames may stand before or after --shot.
  if (shot) {
    ShotRequest request;
    request.path = std::filesystem::path(*shot);
    request.ui = shot_ui;
    request.frames_left = frames;
    options.shot = std::move(request);
  }
  return options;
}

std::string cli_usage(const std::filesystem::path& log_file) {
  using common::command_line::usage_entry;
  constexpr std::size_t kOptionColumn = 21;
  constexpr std::size_t kUsageColumn = 26;
  // The frame count and the log filter are formatted from their constants and follow a change
  // there. The 800x500 is plain text and has to be kept in step with inner_size in window_options.
  return fmt::format(
             "Usage: vrel2 [--play NAME] [--shot FILE [--shot-ui SCREEN] [--shot-frames N]]\n"
             "             [--shot-size WxH]\n"
             "       vrel2 --help | --version\n"
             "\n"
             "Vrel2 Desktop runs the Pocklet handheld on this computer, with save slots, an\n"
             "emulated USB cable for pocklet-sync and renewbox, and an infrared link between\n"
             "emulators.\n"
             "\n") +
         usage_entry("--play NAME", "open the save NAME, or a new save of the character NAME", kOptionColumn) +
         usage_entry("--shot FILE",
                     fmt::format("after --shot-frames frames (default {}), write a picture of the window to "
                                 "FILE (.png or .tiff) and close",
                                 kDefaultShotFrames),
                     kOptionColumn) +
         usage_entry("--shot-ui SCREEN",
                     "with --shot: open friends, new-save, new-save-advanced, controls, reset-confirm or "
                     "fullscreen first",
                     kOptionColumn) +
         usage_entry("--shot-frames N", "the frames to wait before the picture", kOptionColumn) +
         usage_entry("--shot-size WxH", "the window's size in points (default 800x500)", kOptionColumn) +
         usage_entry("--help, --version", "print this text, or the version, and end", kOptionColumn) +
         "\nEnvironment:\n" +
         usage_entry("POCKLET_LOG",
                     fmt::format("the log filter (default \"warn\" on standard error and \"{}\" in the log file)",
                                 kDefaultLogFilter),
                     kUsageColumn) +
         usage_entry("NO_COLOR", "any value: no colours on standard error", kUsageColumn) +
         usage_entry("VREL2_USB_DIR", "where the emulated USB cable is published (default: the vrel2 runtime folder)",
                     kUsageColumn) +
         usage_entry("VREL2_IR_DIR", "the folder of the emulators' infrared link adverts", kUsageColumn) +
         platform::product_dirs_usage(kUsageColumn) + platform::gui::test_hooks_usage(kUsageColumn) +
         fmt::format("Log file: {}\n", log_file.string());
}

}  // namespace desktop
