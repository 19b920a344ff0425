#include "pocklet-device/usage.hpp"

#include "common/command_line.hpp"

namespace pocklet_device {

std::string environment_usage(std::size_t column) {
  using common::command_line::usage_entry;
  return usage_entry("POCKLET_DEVICE_HELPER",
                     "0: open the handheld in this program (a real handheld then needs the udev "
                     "rule; an emulator's USB cable needs nothing);\n"
                     "1 (the default): through pocklet-device-helper",
                     column) +
         usage_entry("POCKLET_DEVICE_HELPER_BIN", "the helper to use instead of the installed one in Device/", column) +
         usage_entry("VREL2_USB_DIR", "the folder searched for an emulator's USB cable", column);
}

}  // namespace pocklet_device
