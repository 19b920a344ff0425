#pragma once
// A stand-in for the 3D client: a shell script that records its process id, its working
// folder and its arguments in "game-launch.txt" inside its working folder, then exits or
// keeps running until it is killed.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace fake_sync_server {

enum class GameBehaviour { ExitAtOnce, ExitWithStatus1, StayRunning };

// Writes the script to `path` (e.g. <folder>/browser) with mode 0755.
void write_fake_game_client(const std::filesystem::path& path, GameBehaviour behaviour);

struct GameLaunch {
  pid_t pid = -1;
  std::filesystem::path working_dir;  // as the client saw it, symbolic links resolved
  std::vector<std::string> args;      // without the program name
};

// The record the client wrote into `working_dir`, or nullopt while none exists.
std::optional<GameLaunch> read_game_launch(const std::filesystem::path& working_dir);

}  // namespace fake_sync_server
