#include "desktop/cli.hpp"

#include <charconv>
#include <cmath>
#include <string_view>

namespace desktop {
namespace {

std::optional<std::uint32_t> parse_frames(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A decimal floating-point number: optional sign, digits, optional fraction and exponent.
std::optional<float> parse_side(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // from_chars would also take "inf" and "nan"; only digits, '.', 'e', 'E' and signs are ours.
  for (char c : text)
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '-' || c == '+')) return std::nullopt;
  float value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool sensible_side(float v) { return std::isfinite(v) && v >= 1.0f && v <= kMaxShotSide; }

}  // namespace

std::expected<CliOptions, std::string> parse_command_line(std::span<const std::string> args) {
  CliOptions options;
  std::optional<std::string> shot, shot_ui;
  std::uint32_t frames = kDefaultShotFrames;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& name = args[i];
    if (name != "--play" && name != "--shot" && name != "--shot-ui" && name != "--shot-frames" &&
        name != "--shot-size")
      return std::unexpected("Unknown argument " + name);
    if (i + 1 >= args.size()) return std::unexpected(name + " needs a value");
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
      const auto x = value.find('x');
      if (x == std::string::npos) return std::unexpected(std::string("--shot-size needs WxH"));
      auto w = parse_side(std::string_view(value).substr(0, x));
      auto h = parse_side(std::string_view(value).substr(x + 1));
      if (!w || !h || !sensible_side(*w) || !sensible_side(*h))
        return std::unexpected(std::string("--shot-size needs numbers"));
      options.shot_size = std::pair{*w, *h};
    }
  }
  if (shot) {
    ShotRequest request;
    request.path = std::filesystem::path(*shot);
    request.ui = shot_ui;
    request.frames_left = frames;
    options.shot = std::move(request);
  }
  return options;
}

}  // namespace desktop
