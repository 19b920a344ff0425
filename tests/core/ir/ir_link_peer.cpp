// A second emulator window's infrared link in its own process (adverts are named after the
// process id, so two windows need two processes). Reads commands on standard input:
//   link <address> | unlink | send <time> <level> | quit
// and writes what happens on standard output, one line each:
//   status <linked> <generation> <link_state> | edge <generation> <time> <level> | log <line>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "link_rig.hpp"
#include "platform/signals.hpp"

int main(int argc, char** argv) {
  platform::ignore_sigpipe();
  std::mutex out_mutex;
  const auto emit = [&](const std::string& line) {
    std::lock_guard lock(out_mutex);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
  };
  ir_test::LinkRig rig(argc > 1 ? argv[1] : "peer");
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    std::string last;
    std::size_t logged = 0;
    while (!done) {
      const auto lines = rig.lines->all();
      for (; logged < lines.size(); ++logged) emit("log " + lines[logged]);
      const std::string status = "status " + std::to_string(rig.linked() ? 1 : 0) + " " +
                                 std::to_string(rig.generation()) + " " + std::to_string(rig.status->link_state.load());
      if (status != last) emit(last = status);
      while (auto e = rig.edges.try_recv()) {
        emit("edge " + std::to_string(e->generation) + " " + std::to_string(e->time) + " " +
             std::to_string(e->level));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string word;
    in >> word;
    if (word == "link") {
      std::string address;
      in >> address;
      rig.command(core::ir_command::LinkNearby{address});
    } else if (word == "unlink") {
      rig.command(core::ir_command::Unlink{});
    } else if (word == "send") {
      std::uint64_t time = 0;
      unsigned level = 0;
      in >> time >> level;
      rig.send_edges({{time, static_cast<std::uint8_t>(level)}});
    } else if (word == "quit") {
      break;
    }
  }
  done = true;
  watcher.join();
  rig.stop();
  return 0;
}
