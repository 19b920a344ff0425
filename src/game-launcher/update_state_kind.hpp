#pragma once
// What the update check is doing or did, without the payloads the window shows.

#include <cstdint>

namespace game_launcher {

enum class UpdateStateKind : std::uint8_t {
  Checking,
  Downloading,
  Verifying,
  Installing,
  UpToDate,
  Updated,
  Offline,
  Failed,
  RepairNeeded,
};

}  // namespace game_launcher
