#include "common/log.hpp"

#include <cstdio>
#include <mutex>

// Minimal logger until the full filter lands: WARN and above to standard error.
namespace common::log {
namespace {
std::mutex output_mutex;
constexpr const char* level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "?";
}
}  // namespace

bool enabled(Level level, std::string_view) { return level >= Level::Warn; }

void emit(Level level, std::string_view target, std::string_view message) {
  const std::string line = fmt::format("{:>5} {}: {}\n", level_name(level), target, message);
  std::lock_guard lock(output_mutex);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

bool install(const Setup&) { return true; }

}  // namespace common::log
