#pragma once
// Ending a series of page writes, with its outcome. The handheld takes the end of a write
// series as the signal to settle the written pages, so a failure there means the character
// may not be safely stored and must be reported, not taken for a finished save.

#include <expected>

#include "pocklet-device/device_backend.hpp"
#include "pocklet-device/device_error.hpp"

namespace pocklet_sync {

// In-process: reads page 512 (one past the last flash page); a negative result fails with
// that code. Helper: Flush and its Status (an error or any other response fails; the
// connection stays in the backend). Mock: nothing to do.
std::expected<void, pocklet_device::PageAccessError> finish_write_series(pocklet_device::DeviceBackend& backend);

}  // namespace pocklet_sync
