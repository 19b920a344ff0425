#pragma once
// The suite's logging facade: records with a level and a target named after the module
// ("pocklet_device::spawn"), filtered by directives ("warn,pocklet_sync=info", see
// log_filter.hpp) taken from POCKLET_LOG or a per-program default, written to standard error
// and optionally appended to a log file.
//
// Until a program calls `install`, records of level WARN and above reach standard error.
//
// Line format (both outputs, one line per record, written whole with one write):
//   2025-03-01T10:00:00.000000Z  INFO pocklet_sync::logging: message name=value name=value
// UTC time with microseconds ("<unknown time>" when the clock cannot be read), the level
// right-aligned in five characters, the target, ": ", the message, then the fields. Line
// breaks inside a message or a field value are written as "\n" / "\r", other control
// characters as "\x1b" and the like, so a record stays one line of text whatever a peer
// sent. On standard error when it is a terminal, unless NO_COLOR is set to a non-empty value,
// the time and the target are dimmed and the level is coloured; the file, and a standard
// error that is a file or a pipe, never have colour codes.

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/log_filter.hpp"

namespace common::log {

// One extra name=value pair of a record.
struct Field {
  std::string_view name;
  std::string value;
};

// Whether a record of this level and target passes the installed filter.
bool enabled(Level level, std::string_view target);
// Writes one record (already known to pass) to every output, as one whole line.
void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields = {});

template <class... Args>
void record(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(level, target)) emit(level, target, fmt::format(format, std::forward<Args>(args)...));
}
// A record with fields: record_with(Level::Info, "pocklet_sync::session", {{"page", "3"}}, "committed").
template <class... Args>
void record_with(Level level, std::string_view target, std::initializer_list<Field> fields,
                 fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(level, target)) {
    emit(level, target, fmt::format(format, std::forward<Args>(args)...), std::span(fields.begin(), fields.size()));
  }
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

// The environment variable every program reads its filter from.
inline constexpr const char* kFilterVariable = "POCKLET_LOG";

// How large a log file may grow before it is moved aside and a new one begun.
inline constexpr std::uintmax_t kDefaultMaxFileBytes = 4 << 20;

// How a program sets up its logger once, first thing in main.
struct Setup {
  Setup() = default;
  Setup(std::string filter, std::optional<std::filesystem::path> file, std::string target)
      : default_filter(std::move(filter)), log_file(std::move(file)), init_target(std::move(target)) {}

  std::string default_filter;                     // used when POCKLET_LOG is unset or invalid
  std::optional<std::filesystem::path> log_file;  // appended to when it can be opened
  std::string init_target;                        // target of the first records
  std::string program;                            // names the run's first record when not empty
  // A narrower default for standard error alone, for a program that prints nothing on a
  // normal start: with POCKLET_LOG unset or invalid, the file takes `default_filter` and
  // standard error this one. With POCKLET_LOG in force both outputs take it.
  std::optional<std::string> default_stderr_filter;
  // The log file's bound (see install).
  std::uintmax_t max_file_bytes = kDefaultMaxFileBytes;
};

enum class InstallError { AlreadyInstalled };

// Installs the process-wide logger:
//   1. the filter: POCKLET_LOG when it is set, valid UTF-8 and every directive in it is valid
//      (set but empty: a filter that lets nothing pass); otherwise `default_filter`, parsed
//      leniently. Nothing reports which one was taken.
//   2. the log file, when given, opened as a LogFile (log_file.hpp): its folders made, appended
//      to, and past `max_file_bytes` moved aside to "<name>.1" for a new one. One that cannot
//      be opened (a FIFO, a link or a folder under its name is "not a regular file" or "a
//      symbolic link, not a regular file", never waited on or written through) means
//      standard error only, and a WARN record with `init_target` says so there whatever the
//      filter: "could not open the log file <path>: <reason>; logging to standard error
//      only". The file's first failed write is said there the same way, once: "could not
//      write the log file <path>: <reason>".
//   3. colour on standard error when it is a terminal and NO_COLOR is unset or empty.
//   4. with `program` set: an INFO record "<program> <version> (<release date>)" with
//      `init_target`; then, with the file open, an INFO record "logging to <path>" (each
//      written only when the filter lets it pass). These are the session's opening records:
//      every new part of the file begins with a copy of them.
// A second call fails (returns false) and changes nothing; the caller stops with
// "Unable to install global subscriber". Call it before starting other threads.
bool install(const Setup& setup);

// The log file the installed logger appends to, when one is open.
std::optional<std::filesystem::path> installed_log_file();

// Writes a record to the log file only (when it passes the file's filter): for a line the
// program has already shown on standard error in its own words.
void emit_to_file(Level level, std::string_view target, std::string_view message);

namespace testing {
// Puts the logger back to its state before `install` (closes the log file). Only for tests,
// and only while no other thread logs.
void reset();
}  // namespace testing

}  // namespace common::log
