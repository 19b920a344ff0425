/*
 * Runs a command with its standard output caught in a pipe, and finds and probes loopback ports
 * for servers that tests start. The port helpers work by opening short-lived sockets: one binds to
 * learn a free port, the other connects to see whether anything answers, and the waiting form
 * repeats that connect until a deadline.
 */
#include "support/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "platform/child_guard.hpp"
#include "platform/unique_fd.hpp"

namespace update_test {

RunResult run_capture(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  platform::UniqueFd read_end(fds[0]);
  platform::UniqueFd write_end(fds[1]);
  platform::SpawnOptions options;
  options.stdout_fd = write_end.get();
  auto child = platform::spawn(argv, options);
  if (!child) throw std::runtime_error("cannot start " + argv.at(0));
  // The child has its own copy. While this one stayed open, the read loop would never see end of
  // file.
  write_end.reset();
  RunResult result;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.out.append(buffer, static_cast<std::size_t>(n));
  }
  // Waited for only after the output is drained; a child blocked on a full pipe would never exit.
  auto status = child->wait();
  // A child ended by a signal keeps exit_code at -1.
  if (status && WIFEXITED(*status)) result.exit_code = WEXITSTATUS(*status);
  return result;
}

int free_loopback_port() {
  platform::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind failed");
  socklen_t len = sizeof addr;
  ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  // The socket closes on return, so the port is not reserved and another process may take it
  // before the caller does.
  return ntohs(addr.sin_port);
}

bool accepts_connections(int port) {
  platform::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

bool wait_for_port(int port, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  // With zero or negative seconds no connection is tried and the answer is false.
  while (std::chrono::steady_clock::now() < deadline) {
    if (accepts_connections(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace update_test
