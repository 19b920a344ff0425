#pragma once
// A device helper stand-in for cache tests: it serves a flash image over one end of a UNIX
// socket pair, speaking the helper's real frames (ReadPage, WritePage, Flush, Bye), and
// counts what reached the "device". Failures can be scripted per request kind.

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/child_guard.hpp"
#include "platform/unique_fd.hpp"
#include "pocklet-device/device_backend.hpp"
#include "pocklet-device/helper_connection.hpp"
#include "pocklet-device/helper_protocol.hpp"

namespace flash_test {

using pocklet_device::Page;
using FlashImage = std::map<std::uint16_t, Page>;  // pages not present read as zeros

class FakeHelperPeer {
 public:
  explicit FakeHelperPeer(FlashImage image) : image_(std::move(image)) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      client_end_.reset(fds[0]);
      server_end_.reset(fds[1]);
    }
    server_ = std::thread([this] { serve(); });
  }
  ~FakeHelperPeer() {
    ::shutdown(server_end_.get(), SHUT_RDWR);
    server_.join();
  }
  FakeHelperPeer(const FakeHelperPeer&) = delete;
  FakeHelperPeer& operator=(const FakeHelperPeer&) = delete;

  // The backend a program would hold after opening the handheld through the helper. Only one
  // backend per peer.
  pocklet_device::DeviceBackend backend() {
    return pocklet_device::DeviceBackend(
        pocklet_device::HelperConnection(platform::ChildGuard{}, std::move(client_end_)));
  }

  // The next `n` reads (writes) are answered with this page error instead of being served.
  void fail_reads(int n, pocklet_device::PageError error) {
    std::lock_guard lock(mutex_);
    failing_reads_ = n;
    read_error_ = error;
  }
  void fail_writes(int n, pocklet_device::PageError error) {
    std::lock_guard lock(mutex_);
    failing_writes_ = n;
    write_error_ = error;
  }

  std::vector<std::uint16_t> reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }
  std::vector<std::uint16_t> writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }
  Page page(std::uint16_t number) const {
    std::lock_guard lock(mutex_);
    auto found = image_.find(number);
    return found == image_.end() ? Page{} : found->second;
  }

 private:
  void serve() {
    using namespace pocklet_device;
    for (;;) {
      auto body = read_frame(server_end_.get());
      if (!body) return;
      auto request = helper_decode_request(*body);
      if (!request) return;
      HelperResponse response;
      {
        std::lock_guard lock(mutex_);
        if (auto* read = std::get_if<request::ReadPage>(&*request)) {
          reads_.push_back(read->page);
          if (failing_reads_ > 0) {
            --failing_reads_;
            response = response::PageData{read_error_};
          } else {
            auto found = image_.find(read->page);
            response = response::PageData{found == image_.end() ? Page{} : found->second};
          }
        } else if (auto* write = std::get_if<request::WritePage>(&*request)) {
          writes_.push_back(write->page);
          if (failing_writes_ > 0) {
            --failing_writes_;
            response = response::Status{write_error_};
          } else {
            image_[write->page] = write->data;
            response = response::Status{std::monostate{}};
          }
        } else if (std::holds_alternative<request::Bye>(*request)) {
          return;
        } else {
          response = response::Status{std::monostate{}};
        }
      }
      if (!write_frame(server_end_.get(), helper_encode_response(response))) return;
    }
  }

  mutable std::mutex mutex_;
  FlashImage image_;
  std::vector<std::uint16_t> reads_, writes_;
  int failing_reads_ = 0, failing_writes_ = 0;
  pocklet_device::PageError read_error_ = pocklet_device::PageError::not_open();
  pocklet_device::PageError write_error_ = pocklet_device::PageError::not_open();
  platform::UniqueFd client_end_, server_end_;
  std::thread server_;
};

}  // namespace flash_test
