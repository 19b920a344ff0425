#pragma once
// A private X server (Xvfb) for one GUI test program, so windows, pointer moves and clicks of
// tests running in parallel on the shared display never meet. Falls back to the inherited
// DISPLAY when Xvfb cannot be started.

#include "platform/child_guard.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace gui_test {

class PrivateXServer {
 public:
  PrivateXServer() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    platform::SpawnOptions options;
    options.stdout_fd = fds[1];  // -displayfd 1: the server writes its display number there
    auto server = platform::spawn(
        {"Xvfb", "-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"}, options);
    ::close(fds[1]);
    if (server) {
      std::string number;
      pollfd p{fds[0], POLLIN, 0};
      while (::poll(&p, 1, 10000) > 0) {
        char c = 0;
        if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
        number += c;
      }
      if (!number.empty()) {
        server_ = std::move(*server);
        display_ = ":" + number;
      }
    }
    ::close(fds[0]);
  }
  PrivateXServer(const PrivateXServer&) = delete;
  PrivateXServer& operator=(const PrivateXServer&) = delete;

  // ":N", or empty when the inherited display is used.
  const std::string& display() const { return display_; }
  // Points this process's DISPLAY at the private server (when there is one).
  void use_for_this_process() const {
    if (!display_.empty()) ::setenv("DISPLAY", display_.c_str(), 1);
  }

 private:
  platform::ChildGuard server_;
  std::string display_;
};

// A GoogleTest environment that moves the whole test program onto a private server.
class PrivateXEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    server_ = std::make_unique<PrivateXServer>();
    server_->use_for_this_process();
  }
  void TearDown() override { server_.reset(); }

 private:
  std::unique_ptr<PrivateXServer> server_;
};

}  // namespace gui_test
