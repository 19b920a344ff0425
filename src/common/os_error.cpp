#include "common/os_error.hpp"

#include <cstring>
#include <fmt/format.h>

namespace common {

std::string os_error_message(int error) { return std::strerror(error); }

std::string os_error_text(int error) { return fmt::format("{} (os error {})", os_error_message(error), error); }

}  // namespace common
