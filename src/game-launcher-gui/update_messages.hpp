#pragma once
// The update check's messages as the window receives them: progress, then one final outcome.

#include <cstdint>
#include <string>

#include "common/channel.hpp"
#include "game-launcher-gui/launcher_view.hpp"

namespace game_launcher_gui {

struct UpdateOutcome {
  enum class Kind { UpToDate, Applied, SelfUpdated, Offline, PermissionDenied, RepairFailed, Error };
  Kind kind = Kind::UpToDate;
  std::uint64_t applied = 0;  // Applied
  std::string text;           // Offline, PermissionDenied, RepairFailed, Error
};

struct UpdateMessage {
  enum class Kind { Checking, Downloading, Verifying, Installing, Finished };
  Kind kind = Kind::Checking;
  UpdateProgress progress;  // Downloading, Verifying
  UpdateOutcome outcome;    // Finished
};

using UpdateReceiver = common::Receiver<UpdateMessage>;

}  // namespace game_launcher_gui
