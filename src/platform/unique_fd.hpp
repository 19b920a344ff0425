#pragma once
// The descriptor owner lives in common, where the log file needs it; the platform layer and
// its users name it here as before.

#include "common/unique_fd.hpp"

namespace platform {
using common::UniqueFd;
}  // namespace platform
