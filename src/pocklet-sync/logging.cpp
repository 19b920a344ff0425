#include "pocklet-sync/logging.hpp"

#include <cstdio>
#include <cstdlib>

#include "platform/product_dirs.hpp"

namespace pocklet_sync::logging {

std::filesystem::path log_file_path() {
  return platform::product_dirs_resolve("sync").state / kLogFileName;
}

common::log::Setup logging_setup() {
  common::log::Setup setup;
  setup.default_filter = std::string(kDefaultFilter);
  setup.log_file = log_file_path();
  setup.init_target = std::string(kInitTarget);
  setup.program = "pocklet-sync";
  return setup;
}

void logging_init() {
  if (!common::log::install(logging_setup())) {
    std::fputs("Unable to install global subscriber\n", stderr);
    std::exit(1);
  }
  platform::log_product_dirs_notes("sync", kInitTarget);
}

}  // namespace pocklet_sync::logging
