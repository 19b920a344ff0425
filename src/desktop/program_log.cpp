#include "desktop/program_log.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "core/log_sink.hpp"
#include "desktop/desktop_app.hpp"
#include "platform/product_dirs.hpp"

namespace desktop {
namespace {

using common::log::Level;

// The machine's notes in the program's log: host services speak in the emulator's own
// single lines on standard error (as the window's status lines do); the machine's levels
// become records of the logging layer, filtered by POCKLET_LOG.
class CoreLogRoute final : public core::LogSink {
 public:
  bool enabled(core::LogLevel level, std::string_view target) const override {
    if (host_line(level)) return true;
    return common::log::enabled(record_level(level), target);
  }
  void write(core::LogLevel level, std::string_view target, std::string_view message) override {
    if (host_line(level)) {
      report_line(message, level == core::LogLevel::HostError ? Level::Warn : Level::Info);
    } else {
      common::log::emit(record_level(level), target, message);
    }
  }

 private:
  static bool host_line(core::LogLevel level) {
    return level == core::LogLevel::HostError || level == core::LogLevel::HostInfo;
  }
  static Level record_level(core::LogLevel level) {
    switch (level) {
      case core::LogLevel::Trace: return Level::Trace;
      case core::LogLevel::Unimplemented: return Level::Debug;
      case core::LogLevel::GuestError: return Level::Info;
      case core::LogLevel::HostInfo: return Level::Info;
      case core::LogLevel::HostError: return Level::Warn;
    }
    return Level::Warn;
  }
};

}  // namespace

std::filesystem::path log_file_path() { return platform::product_dirs_resolve(kAppName).state / kLogFileName; }

common::log::Setup logging_setup() {
  common::log::Setup setup;
  setup.default_filter = std::string(kDefaultLogFilter);
  setup.default_stderr_filter = std::string(kDefaultStderrFilter);
  setup.log_file = log_file_path();
  setup.init_target = std::string(kLogTarget);
  setup.program = "vrel2";
  return setup;
}

bool install_logging() {
  if (!common::log::install(logging_setup())) return false;
  platform::log_product_dirs_notes(kAppName, kLogTarget);
  static CoreLogRoute route;  // lives as long as any thread of the machine may log
  core::set_log_sink(&route);
  return true;
}

void report_line(std::string_view line, Level level) {
  fmt::print(stderr, "{}\n", line);
  common::log::emit_to_file(level, kLogTarget, line);
}

}  // namespace desktop
