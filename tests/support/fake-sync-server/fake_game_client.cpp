/*
 * Writes a shell script that records how it was launched, and reads that record back. Both halves
 * must agree on the file name and on the prefixes pid=, cwd= and arg=.
 */
#include "fake-sync-server/fake_game_client.hpp"

#include <sys/stat.h>

#include <fstream>
#include <stdexcept>

namespace fake_sync_server {

void write_fake_game_client(const std::filesystem::path& path, GameBehaviour behaviour) {
  std::ofstream out(path, std::ios::trunc);
  // The record is written under a temporary name and then moved, so a reader finds either no
  // record or a whole one.
  out << "#!/bin/sh\n"
         "dir=$(pwd -P)\n"
         "{ echo \"pid=$$\"; echo \"cwd=$dir\"; for a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done; } "
         "> \"$dir/game-launch.txt.tmp\"\n"
         "mv \"$dir/game-launch.txt.tmp\" \"$dir/game-launch.txt\"\n";
  switch (behaviour) {
    case GameBehaviour::ExitAtOnce:
      out << "exit 0\n";
      break;
    case GameBehaviour::ExitWithStatus1:
      out << "exit 1\n";
      break;
    case GameBehaviour::StayRunning:
      // exec keeps the shell's process id, so killing the recorded pid ends the sleep itself.
      out << "exec sleep 600\n";
      break;
  }
  out.close();
  // Checked after close, so a failed final flush counts too.
  if (!out || ::chmod(path.c_str(), 0755) != 0) throw std::runtime_error("cannot write fake game client");
}

std::optional<GameLaunch> read_game_launch(const std::filesystem::path& working_dir) {
  std::ifstream in(working_dir / "game-launch.txt");
  if (!in) return std::nullopt;
  GameLaunch launch;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("pid=")) launch.pid = static_cast<pid_t>(std::stol(line.substr(4)));
    else if (line.starts_with("cwd=")) launch.working_dir = line.substr(4);
    else if (line.starts_with("arg=")) launch.args.push_back(line.substr(4));
  }
  return launch;
}

}  // namespace fake_sync_server
