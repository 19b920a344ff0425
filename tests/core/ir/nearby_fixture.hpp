#pragma once
// What the nearby-link tests share: a temporary advert folder, the second window in its own
// process (ir_link_peer, steered over its standard input) and raw loopback peers.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/host/ir_advert.hpp"
#include "link_rig.hpp"
#include "netplay/relay_message.hpp"
#include "platform/child_guard.hpp"
#include "platform/signals.hpp"
#include "platform/unique_fd.hpp"
#include "test-paths/test_paths.hpp"

namespace ir_test {

namespace fs = std::filesystem;
using core::host::IrAdvert;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "irlink-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

inline std::vector<IrAdvert> adverts_seen_by(const fs::path& dir, std::uint32_t own_pid) {
  std::vector<IrAdvert> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (auto advert = core::host::read_ir_adverts(entry.path(), own_pid)) out.push_back(*advert);
  }
  return out;
}

// The other window: ir_link_peer in its own process, steered over its standard input.
class PeerWindow {
 public:
  PeerWindow(const std::string& name, const fs::path& advert_dir) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    platform::SpawnOptions options;
    options.stdin_fd = in[0];
    options.stdout_fd = out[1];
    options.extra_env = {"VREL2_IR_DIR=" + advert_dir.string()};
    auto child = platform::spawn({test_paths::value("IR_LINK_PEER"), name}, options);
    EXPECT_TRUE(child.has_value());
    if (child) child_ = std::move(*child);
    ::close(in[0]);
    ::close(out[1]);
    to_child_ = platform::UniqueFd(in[1]);
    from_child_ = platform::UniqueFd(out[0]);
    reader_ = std::thread([this] {
      std::string pending;
      char chunk[512];
      for (;;) {
        const ssize_t n = ::read(from_child_.get(), chunk, sizeof chunk);
        if (n <= 0) return;
        pending.append(chunk, static_cast<std::size_t>(n));
        for (std::size_t eol; (eol = pending.find('\n')) != std::string::npos; pending.erase(0, eol + 1)) {
          lines_.add(pending.substr(0, eol));
        }
      }
    });
  }
  ~PeerWindow() { quit(); }

  void say(const std::string& line) {
    const std::string text = line + "\n";
    (void)!::write(to_child_.get(), text.data(), text.size());
  }
  void quit() {
    if (!child_.valid()) return;
    say("quit");
    to_child_.reset();
    (void)child_.wait();
    reader_.join();
  }
  pid_t pid() const { return child_.pid(); }
  const ir_test::Lines& lines() const { return lines_; }

 private:
  platform::ChildGuard child_;
  platform::UniqueFd to_child_;
  platform::UniqueFd from_child_;
  ir_test::Lines lines_;
  std::thread reader_;
};

// A raw loopback peer that the test drives byte by byte.
inline platform::UniqueFd connect_raw(std::uint16_t port) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  timeval tv{5, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

inline std::vector<std::uint8_t> read_n(int fd, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

inline void send_raw(int fd, const std::vector<std::uint8_t>& bytes) {
  ASSERT_EQ(platform::send_all(fd, bytes.data(), bytes.size()), 0);
}

inline const std::vector<std::uint8_t> kHandshake(std::begin(core::host::kIrHandshake), std::end(core::host::kIrHandshake));

inline std::vector<std::uint8_t> edge_bytes(std::uint64_t time, std::uint8_t level) {
  std::vector<std::uint8_t> out;
  netplay::encode_ir_edges({{time, level}}, out);
  return out;
}

class NearbyLink : public ::testing::Test {
 protected:
  void SetUp() override { platform::ignore_sigpipe(); }
  TempDir dir_;
  ScopedEnv env_{"VREL2_IR_DIR", dir_.path().string()};

  // The port our own window advertises, read as another window would.
  std::uint16_t own_port(pid_t other_pid) {
    std::optional<std::uint16_t> port;
    wait_until([&] {
      for (const auto& a : adverts_seen_by(dir_.path(), static_cast<std::uint32_t>(other_pid))) {
        if (a.pid == static_cast<std::uint32_t>(::getpid())) port = a.port;
      }
      return port.has_value();
    });
    EXPECT_TRUE(port.has_value());
    return port.value_or(0);
  }
};

}  // namespace ir_test
