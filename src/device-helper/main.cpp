// pocklet-device-helper: opens the handheld's USB device for one unprivileged client.
#include <string>
#include <vector>

#include "device-helper/helper_run.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return device_helper::helper_run(args);
}
