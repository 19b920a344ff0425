#pragma once
// Which form of the device backend a program acquires.

#include <cstdint>

namespace pocklet_device {

// The setting byte: 0 in-process, 1 device helper, 2 default, which means the device helper.
// A program may let its environment override it.
enum class HelperPreference : std::uint8_t { InProcess = 0, DeviceHelper = 1, Default = 2 };

}  // namespace pocklet_device
