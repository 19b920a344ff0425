#include "common/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

#include "common/log_file.hpp"
#include "common/utf8.hpp"
#include "common/version.hpp"
#include "common/write_whole.hpp"

namespace common::log {
namespace {

struct Logger {
  Filter filter;         // the log file's
  Filter stderr_filter;  // standard error's
  bool colour = false;
  std::optional<LogFile> file;  // appended to under output_mutex
  std::string init_target;
  bool write_failure_said = false;  // guarded by output_mutex
  // While install writes the session's opening records, which the file keeps for each new part.
  std::atomic<bool> opening{true};
};

std::mutex install_mutex;
std::unique_ptr<Logger> installed_storage;  // guarded by install_mutex
std::atomic<Logger*> installed{nullptr};
// Serialises the writes of whole lines, so lines of different threads never mix.
std::mutex output_mutex;

constexpr std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "?";
}

constexpr std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
  }
  return "";
}

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

std::string utc_time_now() {
  timespec now{};
  std::tm parts{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0 || ::gmtime_r(&now.tv_sec, &parts) == nullptr) {
    return "<unknown time>";
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", parts.tm_year + 1900, parts.tm_mon + 1,
                     parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, now.tv_nsec / 1000);
}

// A record is one line of plain text: line breaks and other control characters that came with
// the text (a peer's error message, a file name) are written as escapes, so no text can forge
// a record of its own or send terminal commands to the user's screen.
void append_one_line(std::string& out, std::string_view text) {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if ((byte < 0x20 && c != '\t') || byte == 0x7F) fmt::format_to(std::back_inserter(out), "\\x{:02x}", byte);
    else out += c;
  }
}

std::string format_line(const std::string& time, Level level, std::string_view target, std::string_view message,
                        std::span<const Field> fields, bool colour) {
  std::string line;
  line.reserve(64 + target.size() + message.size());
  if (colour) fmt::format_to(std::back_inserter(line), "{}{}{} ", kDim, time, kReset);
  else fmt::format_to(std::back_inserter(line), "{} ", time);
  if (colour) fmt::format_to(std::back_inserter(line), "{}{:>5}{} ", level_colour(level), level_name(level), kReset);
  else fmt::format_to(std::back_inserter(line), "{:>5} ", level_name(level));
  if (colour) fmt::format_to(std::back_inserter(line), "{}{}:{} ", kDim, target, kReset);
  else fmt::format_to(std::back_inserter(line), "{}: ", target);
  append_one_line(line, message);
  for (const auto& field : fields) {
    line += ' ';
    append_one_line(line, field.name);
    line += '=';
    append_one_line(line, field.value);
  }
  line += '\n';
  return line;
}

// POCKLET_LOG when it is usable, for both outputs.
std::optional<Filter> filter_from_environment() {
  if (const char* value = std::getenv(kFilterVariable); value != nullptr && utf8::is_valid(value)) {
    return Filter::parse_strict(value);
  }
  return std::nullopt;
}

// A note about the logger itself: on standard error whatever the filter says, since it tells
// the user where the records are not.
void say_on_stderr_locked(const Logger& logger, const std::string& message) {
  (void)common::write_whole(STDERR_FILENO, format_line(utc_time_now(), Level::Warn, logger.init_target, message, {}, logger.colour));
}

// Logging never ends or blocks the program on a failed write; the first failure of the file
// is said once.
void write_to_file_locked(Logger& logger, std::string_view line) {
  const auto record =
      logger.opening.load(std::memory_order_relaxed) ? LogFile::Record::Opening : LogFile::Record::Ordinary;
  auto appended = logger.file->append(line, record);
  if (appended || logger.write_failure_said) return;
  logger.write_failure_said = true;
  say_on_stderr_locked(logger, fmt::format("could not write the log file {}: {}", logger.file->path().string(),
                                           appended.error().message()));
}

}  // namespace

bool enabled(Level level, std::string_view target) {
  const Logger* logger = installed.load(std::memory_order_acquire);
  if (logger == nullptr) return level >= Level::Warn;
  return logger->stderr_filter.enabled(level, target) || (logger->file && logger->filter.enabled(level, target));
}

void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
  Logger* logger = installed.load(std::memory_order_acquire);
  const bool to_stderr = logger == nullptr || logger->stderr_filter.enabled(level, target);
  const bool to_file = logger != nullptr && logger->file && logger->filter.enabled(level, target);
  if (!to_stderr && !to_file) return;
  const std::string time = utc_time_now();
  const bool colour = to_stderr && logger != nullptr && logger->colour;
  const std::string plain = format_line(time, level, target, message, fields, false);
  const std::string coloured = colour ? format_line(time, level, target, message, fields, true) : std::string();

  std::lock_guard lock(output_mutex);
  if (to_stderr) (void)common::write_whole(STDERR_FILENO, colour ? coloured : plain);
  if (to_file) write_to_file_locked(*logger, plain);
}

void emit_to_file(Level level, std::string_view target, std::string_view message) {
  Logger* logger = installed.load(std::memory_order_acquire);
  if (logger == nullptr || !logger->file || !logger->filter.enabled(level, target)) return;
  const std::string line = format_line(utc_time_now(), level, target, message, {}, false);
  std::lock_guard lock(output_mutex);
  write_to_file_locked(*logger, line);
}

bool install(const Setup& setup) {
  std::lock_guard lock(install_mutex);
  if (installed_storage) return false;

  auto logger = std::make_unique<Logger>();
  if (auto chosen = filter_from_environment()) {
    logger->filter = std::move(*chosen);
    logger->stderr_filter = logger->filter;
  } else {
    logger->filter = Filter::parse_lenient(setup.default_filter);
    logger->stderr_filter = Filter::parse_lenient(setup.default_stderr_filter.value_or(setup.default_filter));
  }
  std::optional<std::string> open_failure;
  if (setup.log_file && !setup.log_file->empty()) {
    if (auto file = LogFile::open(*setup.log_file, setup.max_file_bytes)) {
      logger->file.emplace(std::move(*file));
    } else {
      open_failure = fmt::format("could not open the log file {}: {}; logging to standard error only",
                                 setup.log_file->string(), file.error().message());
    }
  }
  // Colour codes only where a person reads them: a terminal, and NO_COLOR unset or empty.
  const char* no_colour = std::getenv("NO_COLOR");
  logger->colour = ::isatty(STDERR_FILENO) == 1 && (no_colour == nullptr || no_colour[0] == '\0');
  logger->init_target = setup.init_target;

  installed_storage = std::move(logger);
  installed.store(installed_storage.get(), std::memory_order_release);

  if (!setup.program.empty()) {
    info(setup.init_target, "{} {} ({})", setup.program, version::kVersion, version::kBuildDate);
  }
  if (installed_storage->file) {
    info(setup.init_target, "logging to {}", installed_storage->file->path().string());
  }
  installed_storage->opening.store(false, std::memory_order_relaxed);
  if (open_failure) {
    std::lock_guard output(output_mutex);
    say_on_stderr_locked(*installed_storage, *open_failure);
  }
  return true;
}

std::optional<std::filesystem::path> installed_log_file() {
  const Logger* logger = installed.load(std::memory_order_acquire);
  if (logger == nullptr || !logger->file) return std::nullopt;
  return logger->file->path();
}

namespace testing {
void reset() {
  std::lock_guard lock(install_mutex);
  installed.store(nullptr, std::memory_order_release);
  installed_storage.reset();
}
}  // namespace testing

}  // namespace common::log
