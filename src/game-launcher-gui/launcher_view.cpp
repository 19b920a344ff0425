#include "game-launcher-gui/launcher_view.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace game_launcher_gui {
namespace {

constexpr std::uint32_t packed(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
  return static_cast<std::uint32_t>(r) | static_cast<std::uint32_t>(g) << 8 | static_cast<std::uint32_t>(b) << 16 |
         static_cast<std::uint32_t>(a) << 24;
}

constexpr std::uint32_t kBusyColor = packed(102, 208, 217, 217);
constexpr std::uint32_t kGoodColor = packed(0, 150, 70, 255);
constexpr std::uint32_t kOfflineColor = packed(240, 184, 72, 255);
constexpr std::uint32_t kBadColor = packed(214, 45, 120, 255);

std::uint64_t shown_object(const UpdateProgress& p) {
  const std::uint64_t next = p.objects_done == std::numeric_limits<std::uint64_t>::max() ? p.objects_done
                                                                                          : p.objects_done + 1;
  return std::min(p.objects_total, next);
}

}  // namespace

UpdateView view_of(const game_launcher::UpdateState& state) {
  namespace us = game_launcher::update_state;
  UpdateView view = view_of(game_launcher::update_state_kind(state));
  auto progress = [](const game_launcher::ProgressFields& p) {
    return UpdateProgress{p.objects_done, p.objects_total, p.bytes_done, p.bytes_total, p.name};
  };
  if (const auto* d = std::get_if<us::Downloading>(&state)) view.progress = progress(*d);
  if (const auto* v = std::get_if<us::Verifying>(&state)) view.progress = progress(*v);
  if (const auto* u = std::get_if<us::Updated>(&state)) view.applied = u->count;
  if (const auto* r = std::get_if<us::RepairNeeded>(&state)) view.repair_text = r->text;
  return view;
}

double splash_opacity(const SplashPhase& splash, double now) {
  switch (splash.kind) {
    case SplashPhase::Kind::Active:
    case SplashPhase::Kind::RestartAt: return 1.0;
    case SplashPhase::Kind::Gone: return 0.0;
    case SplashPhase::Kind::Fading: break;
  }
  const double u = std::clamp((now - splash.at) / kFadeSeconds, 0.0, 1.0);
  return 1.0 - u * u * (3.0 - 2.0 * u);
}

void splash_keep_until(SplashPhase& splash, std::optional<double> shown_at, double now) {
  if (splash.kind != SplashPhase::Kind::Active) return;
  const double start = shown_at ? std::max(*shown_at + kSplashMinimumSeconds, now) : now;
  splash = {SplashPhase::Kind::Fading, start};
}

std::string format_byte_size(std::uint64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  static constexpr const char* kUnits[] = {"KB", "MB", "GB"};
  double value = static_cast<double>(n);
  int divisions = 0;
  while (value >= 1024.0 && divisions < 3) {
    value /= 1024.0;
    ++divisions;
  }
  return fmt::format("{:.1f} {}", value, kUnits[divisions - 1]);
}

std::string last_path_segment(std::string_view name) {
  const auto slash = name.rfind('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

std::string splash_status_line(const UpdateView& view, bool restarting) {
  if (restarting) return "Update installed - restarting...";
  const UpdateProgress& p = view.progress;
  switch (view.kind) {
    case UpdateStateKind::Checking: return "Checking for updates...";
    case UpdateStateKind::Downloading:
      return fmt::format("Downloading {} ({}/{}) - {} / {}", last_path_segment(p.name), shown_object(p),
                         p.objects_total, format_byte_size(p.bytes_done), format_byte_size(p.bytes_total));
    case UpdateStateKind::Verifying:
      return fmt::format("Verifying {} ({}/{})", last_path_segment(p.name), shown_object(p), p.objects_total);
    case UpdateStateKind::Installing: return "Installing update...";
    case UpdateStateKind::UpToDate: return "Up to date";
    case UpdateStateKind::Updated: return "Update installed";
    case UpdateStateKind::Offline: return "Couldn't reach the update server - starting";
    case UpdateStateKind::Failed: return "Update failed - starting";
    case UpdateStateKind::RepairNeeded: return "Installation needs repair";
  }
  return {};
}

std::uint64_t download_percent(const UpdateProgress& p) {
  if (p.bytes_total == 0) return 0;
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t scaled = p.bytes_done > max / 100 ? max : p.bytes_done * 100;
  return scaled / p.bytes_total;
}

StatusBar status_bar(const UpdateView& view) {
  const UpdateProgress& p = view.progress;
  switch (view.kind) {
    case UpdateStateKind::Checking: return {"CHECKING", "Contacting the update server...", kBusyColor, {}};
    case UpdateStateKind::Downloading:
      return {"UPDATING", fmt::format("Downloading {} - {}%", last_path_segment(p.name), download_percent(p)),
              kBusyColor, {}};
    case UpdateStateKind::Verifying:
      return {"VERIFYING", fmt::format("Verifying {}", last_path_segment(p.name)), kBusyColor, {}};
    case UpdateStateKind::Installing: return {"UPDATING", "Installing the latest version...", kBusyColor, {}};
    case UpdateStateKind::UpToDate:
      return {"UP TO DATE", "You're on the latest version", kGoodColor, "Checked on launch"};
    case UpdateStateKind::Updated:
      return {"UPDATED", fmt::format("Installed {} update{}", view.applied, view.applied == 1 ? "" : "s"), kGoodColor,
              "Checked on launch"};
    case UpdateStateKind::Offline:
      return {"OFFLINE", "Couldn't reach the update server", kOfflineColor, "Reopen to retry"};
    case UpdateStateKind::Failed: return {"UPDATE FAILED", "Playing your installed version", kBadColor, "Reopen to retry"};
    case UpdateStateKind::RepairNeeded:
      return {"REPAIR NEEDED", "Applications are unavailable until repair succeeds", kBadColor, "Retry repair"};
  }
  return {};
}

}  // namespace game_launcher_gui
