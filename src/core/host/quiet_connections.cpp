#include "core/host/quiet_connections.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace core::host {

QuietConnections::QuietConnections(std::string line_prefix, std::string count_prefix)
    : line_prefix_(std::move(line_prefix)), count_prefix_(std::move(count_prefix)) {}

std::vector<std::string> QuietConnections::ended(const std::string& why, Clock::time_point now) {
  return ended({line_prefix_ + why}, why, now);
}

std::vector<std::string> QuietConnections::ended(std::vector<std::string> own, const std::string& why,
                                                 Clock::time_point now) {
  std::vector<std::string> lines;
  if (auto count = count_due(now)) lines.push_back(std::move(*count));
  if (!idle(now)) {
    ++held_back_;
    last_ = now;
    last_why_ = why;
    return lines;
  }
  period_start_ = now;
  for (auto& line : own) lines.push_back(std::move(line));
  return lines;
}

std::optional<QuietConnections::Clock::time_point> QuietConnections::due() const {
  if (held_back_ == 0 || !period_start_) return std::nullopt;
  return *period_start_ + kPeriod;
}

std::optional<std::string> QuietConnections::count_due(Clock::time_point now) {
  const auto at = due();
  if (!at || now < *at) return std::nullopt;
  return count_now();
}

std::optional<std::string> QuietConnections::count_now() {
  if (held_back_ == 0 || !period_start_) return std::nullopt;
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(last_ - *period_start_).count();
  std::string line = fmt::format("{}: {} more in {} s (the last: {})", count_prefix_, held_back_,
                                 std::max<std::int64_t>(seconds, 1), last_why_);
  held_back_ = 0;
  period_start_.reset();
  return line;
}

}  // namespace core::host
