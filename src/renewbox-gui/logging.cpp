#include "renewbox-gui/logging.hpp"

#include <cstdio>
#include <cstdlib>

#include "platform/product_dirs.hpp"

namespace renewbox_gui {

std::filesystem::path log_file_path() {
  return platform::product_dirs_resolve("renewbox").state / kLogFileName;
}

common::log::Setup logging_setup() {
  common::log::Setup setup;
  setup.default_filter = std::string(kDefaultLogFilter);
  setup.log_file = log_file_path();
  setup.init_target = "renewbox::logging";
  setup.program = "renewbox";
  return setup;
}

void renewbox_logging_init() {
  if (!common::log::install(logging_setup())) {
    std::fputs("Unable to install global subscriber\n", stderr);
    std::exit(1);
  }
  platform::log_product_dirs_notes("renewbox", "renewbox::logging");
}

}  // namespace renewbox_gui
