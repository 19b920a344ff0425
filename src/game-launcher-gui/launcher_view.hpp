#pragma once
// What the launcher's window shows, as plain data, and the rules that turn the update check's
// messages and the clock into it: the update state, the splash phase and its opacity, the
// splash's status line and the status bar's contents. No drawing here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "game-launcher/update_driver.hpp"
#include "game-launcher/update_state_kind.hpp"

namespace game_launcher_gui {

using game_launcher::UpdateStateKind;

struct UpdateProgress {
  std::uint64_t objects_done = 0;
  std::uint64_t objects_total = 0;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  std::string name;
};

// The window's view of the check: the state with the payload of its kind.
struct UpdateView {
  UpdateStateKind kind = UpdateStateKind::Checking;
  UpdateProgress progress;      // Downloading, Verifying
  std::uint64_t applied = 0;    // Updated
  std::string repair_text;      // RepairNeeded
};

inline UpdateView view_of(UpdateStateKind kind, UpdateProgress progress = {}) {
  UpdateView view;
  view.kind = kind;
  view.progress = std::move(progress);
  return view;
}

// The view of the update driver's state.
UpdateView view_of(const game_launcher::UpdateState& state);

struct SplashPhase {
  enum class Kind { Active, Fading, Gone, RestartAt };
  Kind kind = Kind::Active;
  double at = 0;  // Fading: the fade's start; RestartAt: the deadline (seconds of the window clock)
};

inline constexpr double kFadeSeconds = 0.45;
inline constexpr double kSplashMinimumSeconds = 0.8;
inline constexpr double kRestartDelaySeconds = 0.9;
inline constexpr std::string_view kCheckStopped = "The installation check stopped unexpectedly. Please retry.";

// 1 while Active or RestartAt, 0 when Gone, the smoothstep fade while Fading.
double splash_opacity(const SplashPhase& splash, double now);

// After a finished check: an Active splash fades from max(shown_at + 0.8, now) (from now
// when it was never drawn); any other phase stays.
void splash_keep_until(SplashPhase& splash, std::optional<double> shown_at, double now);

// "{} B" below 1024, else one decimal and KB, MB or GB (never a larger unit).
std::string format_byte_size(std::uint64_t n);
// The part after the last "/", the whole name when it holds none.
std::string last_path_segment(std::string_view name);

// The splash's status line for the state (the restart line while a restart is scheduled).
std::string splash_status_line(const UpdateView& view, bool restarting);

// The dark status bar at the foot of the right column.
struct StatusBar {
  std::string title;
  std::optional<std::string> detail;
  std::uint32_t color_premultiplied = 0;  // 0xAABBGGRR of the stored channels
  std::optional<std::string> hint;
};
StatusBar status_bar(const UpdateView& view);

// The percent of a download: bytes_done·100 (saturating) / bytes_total, 0 without a total.
std::uint64_t download_percent(const UpdateProgress& progress);

}  // namespace game_launcher_gui
