#pragma once
// The --help lines of the environment variables this library reads (which way to the
// handheld, which helper, where an emulator's cable is), for the programs that reach a
// handheld through it.

#include <cstddef>
#include <string>

namespace pocklet_device {

// The lines, their texts from `column` on.
std::string environment_usage(std::size_t column);

}  // namespace pocklet_device
