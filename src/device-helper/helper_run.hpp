#pragma once
// The helper program from its command line to its exit status: 0 for a normal end, a
// started detached copy or a vanished client; 1 for a run-time failure; 2 for a usage error.

#include <string>
#include <vector>

namespace device_helper {

// `args` are the arguments after the program path.
int helper_run(const std::vector<std::string>& args);

}  // namespace device_helper
