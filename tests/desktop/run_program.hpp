#pragma once
// Runs the vrel2 program as a child process with a changed environment and collects its exit
// status, standard output and standard error.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace desktop_test {

struct Ran {
  int status = -1;  // exit status, or -1 when it did not end in time (it is killed then)
  std::string out, err;
};

struct RunOptions {
  std::vector<std::pair<std::string, std::optional<std::string>>> env;  // nullopt: unset
  std::optional<rlim_t> file_size_limit;
  std::chrono::seconds timeout{120};
};

// Keeps a vrel2 run to one private home: its saves and settings, and its USB and infrared
// folders beneath it; no audio device.
inline void add_private_home(RunOptions& options, const std::filesystem::path& home) {
  options.env.emplace_back("POCKLET_TESSARINE_HOME", home.string());
  options.env.emplace_back("SDL_AUDIODRIVER", "dummy");
  options.env.emplace_back("VREL2_USB_DIR", (home / "usb").string());
  options.env.emplace_back("VREL2_IR_DIR", (home / "ir").string());
}

inline Ran run_program(const std::string& program, const std::vector<std::string>& args, const RunOptions& options) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    for (const auto& [name, value] : options.env) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    if (options.file_size_limit) {
      ::signal(SIGXFSZ, SIG_IGN);
      rlimit limit{*options.file_size_limit, *options.file_size_limit};
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  Ran ran;
  const auto end = std::chrono::steady_clock::now() + options.timeout;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_pipes = 2;
  bool timed_out = false;
  while (open_pipes > 0) {
    if (std::chrono::steady_clock::now() > end) {
      timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    if (::poll(fds, 2, 200) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_pipes;
      } else {
        (i == 0 ? ran.out : ran.err).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ran.status = !timed_out && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}

}  // namespace desktop_test
