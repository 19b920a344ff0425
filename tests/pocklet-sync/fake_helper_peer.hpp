#pragma once
// The device helper's side of an open helper connection, for runs that need its refusals
// and failures: a thread that answers the real helper protocol over one end of a socket
// pair from an in-memory handheld. The other end becomes the session's HelperConnection.

#include <sys/socket.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/unique_fd.hpp"
#include "pocklet-device/helper_connection.hpp"
#include "pocklet-device/helper_protocol.hpp"

namespace sync_test {

class FakeHelperPeer {
 public:
  struct Options {
    pocklet_device::OpenStatus open_status = pocklet_device::OpenStatus::Ok;
    int fail_write_number = 0;  // 1-based WritePage to refuse with LibraryCode -1; 0: none
    bool fail_flush = false;    // Flush answered with LibraryCode -1
  };

  FakeHelperPeer(std::map<std::uint16_t, pocklet_device::Page> pages, Options options)
      : pages_(std::move(pages)), options_(options), open_status_(options.open_status) {}
  ~FakeHelperPeer() {
    for (auto& thread : threads_) thread.join();
  }

  // A connection served by this peer (each call makes a new one, like a new helper).
  pocklet_device::HelperConnection connect() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    ++connections_;
    threads_.emplace_back([this, fd = fds[1]] { serve(platform::UniqueFd(fd)); });
    return pocklet_device::HelperConnection(platform::ChildGuard{}, platform::UniqueFd(fds[0]));
  }

  int connections() const { return connections_; }
  int opens() const { return opens_; }
  bool saw_bye() const { return byes_ > 0; }
  std::vector<std::uint16_t> pages_written() const {
    std::lock_guard lock(mutex_);
    return written_;
  }
  int flushes() const { return flushes_; }
  pocklet_device::Page page(std::uint16_t number) const {
    std::lock_guard lock(mutex_);
    auto it = pages_.find(number);
    return it == pages_.end() ? pocklet_device::Page{} : it->second;
  }
  void set_open_status(pocklet_device::OpenStatus status) { open_status_ = status; }

 private:
  void serve(platform::UniqueFd fd) {
    using namespace pocklet_device;
    for (;;) {
      auto body = read_frame(fd.get());
      if (!body) return;
      auto request = helper_decode_request(*body);
      if (!request) return;
      HelperResponse response = response::Status{};
      if (std::holds_alternative<request::Open>(*request)) {
        ++opens_;
        response = response::OpenResult{open_status_.load(), 0};
      } else if (const auto* read = std::get_if<request::ReadPage>(&*request)) {
        response = response::PageData{page(read->page)};
      } else if (const auto* write = std::get_if<request::WritePage>(&*request)) {
        const int number = ++writes_;
        if (number == options_.fail_write_number) {
          response = response::Status{PageError::library(-1)};
        } else {
          std::lock_guard lock(mutex_);
          pages_[write->page] = write->data;
          written_.push_back(write->page);
        }
      } else if (std::holds_alternative<request::Flush>(*request)) {
        ++flushes_;
        if (options_.fail_flush) response = response::Status{PageError::library(-1)};
      } else if (std::holds_alternative<request::Bye>(*request)) {
        ++byes_;
        return;  // the client does not read Bye's answer
      }
      if (!write_frame(fd.get(), helper_encode_response(response))) return;
    }
  }

  mutable std::mutex mutex_;
  std::map<std::uint16_t, pocklet_device::Page> pages_;
  Options options_;
  std::atomic<pocklet_device::OpenStatus> open_status_;
  std::vector<std::uint16_t> written_;
  std::atomic<int> connections_{0}, opens_{0}, writes_{0}, flushes_{0}, byes_{0};
  std::vector<std::thread> threads_;
};

}  // namespace sync_test
