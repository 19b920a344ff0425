#pragma once
// The suite's logging facade: records with a level and a target named after the module
// ("pocklet_device::spawn"), filtered by directives ("warn,pocklet_sync=info") taken from
// POCKLET_LOG or a per-program default, written to standard error and optionally a log file.
//
// Until a program calls `install`, records of level WARN and above reach standard error.

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace common::log {

enum class Level : int { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// Whether a record of this level and target passes the installed filter.
bool enabled(Level level, std::string_view target);
// Writes one record (already known to pass) to every output, as one whole line.
void emit(Level level, std::string_view target, std::string_view message);

template <class... Args>
void record(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(level, target)) emit(level, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  record(Level::Error, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  record(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  record(Level::Info, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  record(Level::Debug, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  record(Level::Trace, target, format, std::forward<Args>(args)...);
}

// How a program sets up its logger once, first thing in main.
struct Setup {
  std::string default_filter;                   // used when POCKLET_LOG is unset or invalid
  std::optional<std::filesystem::path> log_file;  // appended to when it can be opened
  std::string init_target;                      // target of the "logging to {}" record
};

enum class InstallError { AlreadyInstalled };

// Installs the process-wide logger. A second call fails with AlreadyInstalled (the caller
// stops with "Unable to install global subscriber").
bool install(const Setup& setup);

}  // namespace common::log
