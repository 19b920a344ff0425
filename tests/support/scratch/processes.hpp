#pragma once
// Ends every process a test started, however it started it: the programs a test runs start
// others (a launcher its cards' programs, an updated launcher its successor), which outlive
// their parent and are no child of the test. Each carries the test's private environment
// entry (its scratch home), which no other test's processes have.

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace pocklet_test {

// The processes (other than this one) whose environment holds `entry` ("NAME=value") whole.
inline std::vector<pid_t> processes_with_env(const std::string& entry) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& process : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = process.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (pid == ::getpid()) continue;
    std::ifstream in(process.path() / "environ", std::ios::binary);
    const std::string environ{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    for (std::size_t start = 0; start < environ.size();) {
      const std::size_t end = std::min(environ.find('\0', start), environ.size());
      if (environ.compare(start, end - start, entry) == 0) {
        found.push_back(pid);
        break;
      }
      start = end + 1;
    }
  }
  return found;
}

// Kills every process whose environment holds `entry`, until none is left (up to `limit`);
// the number still there then.
inline std::size_t end_processes_with_env(const std::string& entry,
                                          std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const std::vector<pid_t> left = processes_with_env(entry);
    if (left.empty() || std::chrono::steady_clock::now() >= deadline) return left.size();
    for (pid_t pid : left) ::kill(pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace pocklet_test
