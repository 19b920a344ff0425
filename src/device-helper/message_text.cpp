#include "device-helper/message_text.hpp"

#include <unistd.h>

#include <cstring>
#include <fmt/format.h>

#include "common/write_whole.hpp"

namespace device_helper {

void print_message(std::string_view text) {
  (void)common::write_whole(STDERR_FILENO, fmt::format("pocklet-device-helper: {}\n", text));
}

}  // namespace device_helper
