#pragma once
// One page write through the device backend in any of its three forms, and the text of a
// page read or write failure as the session's log records show it.

#include <cstdint>
#include <expected>
#include <string>

#include "pocklet-device/device_backend.hpp"

namespace renewbox {

// In-process and mock: a page above 511 is InvalidPageIndex without touching the device.
// Helper: the helper's answer decides. The data is read, never kept.
std::expected<void, pocklet_device::PageAccessError> backend_write_page(pocklet_device::DeviceBackend& backend,
                                                                        std::uint16_t page,
                                                                        const pocklet_device::Page& data);

// "invalid page index", or "USB operation failed (code -1)".
std::string page_access_error_display(const pocklet_device::PageAccessError& error);

}  // namespace renewbox
