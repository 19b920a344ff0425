#pragma once
// Running a helper command to its end and collecting what it printed.

#include <string>
#include <vector>

namespace update_test {

struct RunResult {
  int exit_code = -1;  // -1 when it did not exit normally
  std::string out;     // standard output
};

// Runs argv[0] (looked up on PATH) with standard error passed through; throws when it
// cannot start.
RunResult run_capture(const std::vector<std::string>& argv);

// A port on 127.0.0.1 that was free a moment ago.
int free_loopback_port();
// Whether something accepts TCP connections on 127.0.0.1:port now.
bool accepts_connections(int port);
// Waits until something accepts TCP connections on 127.0.0.1:port (up to `seconds`).
bool wait_for_port(int port, double seconds);

}  // namespace update_test
