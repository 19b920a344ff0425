#pragma once
// The emulator's command line: five options, each taking the next argument as its value, and
// --help and --version, which end the program before a window opens (--help first when both
// are given). Arguments stay bytes (a save name or a path need not be UTF-8).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>

namespace desktop {

inline constexpr std::uint32_t kDefaultShotFrames = 45;
// A --shot-size side outside 1..16384 points (or not finite) is refused: no window of that
// size can be opened and a picture of it would not fit in memory.
inline constexpr float kMaxShotSide = 16384.0f;

struct ShotRequest {
  std::filesystem::path path;
  std::optional<std::string> ui;
  std::uint32_t frames_left = kDefaultShotFrames;
  bool requested = false;
};

struct CliOptions {
  bool help = false;     // --help: print the usage and end
  bool version = false;  // --version: print the version and end
  std::optional<std::string> play;
  std::optional<ShotRequest> shot;
  std::optional<std::pair<float, float>> shot_size;
};

// The options, or the line to print on standard error (exit status 2). --help and --version
// are options like the others: the whole line is read and checked with them too.
std::expected<CliOptions, std::string> parse_command_line(std::span<const std::string> args);

// The answer to --help: the options, the environment the program reads, and its log file.
std::string cli_usage(const std::filesystem::path& log_file);

}  // namespace desktop
