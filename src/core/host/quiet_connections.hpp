#pragma once
// The log lines of connections that end without a word: refused, or closed before they asked
// anything. Any local user can open those by the hundred a second, and a line each would let
// anyone fill the emulator's log, so of each period only the first is logged as it is and the
// others become one count, logged once the period is over (or when the server ends):
//
//   USB endpoint client disconnected: the client closed the connection
//   USB endpoint clients disconnected before a request: 199 more in 4 s (the last: the client closed the connection)
//
// Pure bookkeeping: the caller passes the time, serialises the calls and logs the lines.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace core::host {

class QuietConnections {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kPeriod = std::chrono::minutes(1);

  // A connection's line is `line_prefix` + why; the count's is
  // "<count_prefix>: <n> more in <s> s (the last: <why>)", s from the first to the last.
  QuietConnections(std::string line_prefix, std::string count_prefix);

  // A quiet connection ended for `why`: the lines to log now, in order.
  std::vector<std::string> ended(const std::string& why, Clock::time_point now);
  // The same for a connection whose own lines, when it is the one logged as it is, are
  // `lines` rather than `line_prefix` + why (a link that dropped right after it was made).
  std::vector<std::string> ended(std::vector<std::string> lines, const std::string& why, Clock::time_point now);
  // Whether a connection ending at `now` would be logged as it is (no count is running).
  bool idle(Clock::time_point now) const { return !period_start_ || now >= *period_start_ + kPeriod; }
  // When the count of the period is due; nothing while none is held back.
  std::optional<Clock::time_point> due() const;
  // The count once it is due at `now` (the next quiet connection is then logged as it is).
  std::optional<std::string> count_due(Clock::time_point now);
  // The count held back, due or not: for the end of the server.
  std::optional<std::string> count_now();

 private:
  std::string line_prefix_;
  std::string count_prefix_;
  std::optional<Clock::time_point> period_start_;  // of the line logged as it is
  std::uint64_t held_back_ = 0;
  Clock::time_point last_{};
  std::string last_why_;
};

}  // namespace core::host
