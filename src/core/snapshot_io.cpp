#include "core/snapshot_io.hpp"

#include <fmt/format.h>

namespace core {

std::string SnapshotError::text() const {
  switch (kind) {
    case Kind::Truncated: return "savestate data is truncated";
    case Kind::TrailingBytes: return "savestate data has trailing bytes";
    case Kind::NotASavestate: return "not a savestate file";
    case Kind::UnsupportedVersion: return fmt::format("unsupported savestate version {}", version);
    case Kind::CorruptField: return fmt::format("corrupt savestate field: {}", field);
  }
  return "savestate error";
}

}  // namespace core
