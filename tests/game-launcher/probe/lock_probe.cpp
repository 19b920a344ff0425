// The launcher's start-up up to the single-instance lock. With the lock held it prints
// "locked", starts the program given after "--spawn" (if any) and prints "child <pid>", then
// keeps the lock until its standard input closes.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "game-launcher/instance_lock.hpp"
#include "game-launcher/launcher_paths.hpp"
#include "platform/child_guard.hpp"

int main(int argc, char** argv) {
  common::log::install({"error", std::nullopt, "game_launcher"});
  game_launcher::own_exe_path();
  const auto root = game_launcher::decide_install_root();
  auto decision = game_launcher::decide_instance_lock(game_launcher::update_state_dir(root));
  if (decision.exit_status) return *decision.exit_status;
  std::printf("locked\n");
  std::fflush(stdout);
  if (argc > 2 && std::string(argv[1]) == "--spawn") {
    std::vector<std::string> child(argv + 2, argv + argc);
    auto started = platform::spawn(child);
    if (!started) return 3;
    std::printf("child %d\n", static_cast<int>(started->release()));
    std::fflush(stdout);
  }
  char byte;
  while (::read(0, &byte, 1) > 0) {
  }
  return 0;
}
