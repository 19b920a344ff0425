#include "fake-helper-peer/fake_helper_peer.hpp"

#include <sys/socket.h>

#include <stdexcept>
#include <utility>

#include "platform/child_guard.hpp"

namespace pocklet_test {

using namespace pocklet_device;

FakeHelperPeer::FakeHelperPeer(FlashImage image) : FakeHelperPeer(std::move(image), Options{}) {}

FakeHelperPeer::FakeHelperPeer(FlashImage image, Options options) : image_(std::move(image)), options_(options) {}

FakeHelperPeer::~FakeHelperPeer() {
  {
    std::lock_guard lock(mutex_);
    for (const auto& end : server_ends_) ::shutdown(end.get(), SHUT_RDWR);
  }
  for (auto& thread : threads_) thread.join();
}

HelperConnection FakeHelperPeer::connect() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
  platform::UniqueFd client_end(fds[0]);
  {
    std::lock_guard lock(mutex_);
    ++connections_;
    server_ends_.emplace_back(fds[1]);
  }
  threads_.emplace_back([this, fd = fds[1]] { serve(fd); });
  return HelperConnection(platform::ChildGuard{}, std::move(client_end));
}

void FakeHelperPeer::serve(int fd) {
  for (;;) {
    auto body = read_frame(fd);
    if (!body) return;
    auto request = helper_decode_request(*body);
    if (!request) return;
    if (std::holds_alternative<request::Bye>(*request)) return;  // the client does not read Bye's answer
    {
      std::lock_guard lock(mutex_);
      if (answers_left_ == 0) {
        ++unanswered_;
        continue;
      }
      if (answers_left_ > 0) --answers_left_;
    }
    if (!write_frame(fd, helper_encode_response(answer(*request)))) return;
  }
}

HelperResponse FakeHelperPeer::answer(const HelperRequest& request) {
  std::lock_guard lock(mutex_);
  if (std::holds_alternative<request::Open>(request)) {
    ++opens_;
    return response::OpenResult{options_.open_status, 0,
                                options_.open_status == pocklet_device::OpenStatus::Ok ? options_.unit : ""};
  }
  if (const auto* read = std::get_if<request::ReadPage>(&request)) {
    reads_.push_back(read->page);
    if (failing_reads_ > 0) {
      --failing_reads_;
      return response::PageData{read_error_};
    }
    const auto found = image_.find(read->page);
    return response::PageData{found == image_.end() ? Page{} : found->second};
  }
  if (const auto* write = std::get_if<request::WritePage>(&request)) {
    writes_.push_back(write->page);
    if (static_cast<int>(writes_.size()) == options_.fail_write_number) {
      return response::Status{PageError::library(-1)};
    }
    if (failing_writes_ > 0) {
      --failing_writes_;
      return response::Status{write_error_};
    }
    image_[write->page] = write->data;
    stored_.push_back(write->page);
    return response::Status{std::monostate{}};
  }
  if (std::holds_alternative<request::Flush>(request)) {
    ++flushes_;
    if (options_.fail_flush) return response::Status{PageError::library(-1)};
  }
  return response::Status{std::monostate{}};
}

void FakeHelperPeer::fail_reads(int n, PageError error) {
  std::lock_guard lock(mutex_);
  failing_reads_ = n;
  read_error_ = error;
}

void FakeHelperPeer::fail_writes(int n, PageError error) {
  std::lock_guard lock(mutex_);
  failing_writes_ = n;
  write_error_ = error;
}

void FakeHelperPeer::set_open_status(OpenStatus status) {
  std::lock_guard lock(mutex_);
  options_.open_status = status;
}

void FakeHelperPeer::stop_answering(int answered) {
  std::lock_guard lock(mutex_);
  answers_left_ = answered;
}

int FakeHelperPeer::unanswered() const {
  std::lock_guard lock(mutex_);
  return unanswered_;
}

std::vector<std::uint16_t> FakeHelperPeer::reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

std::vector<std::uint16_t> FakeHelperPeer::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

std::vector<std::uint16_t> FakeHelperPeer::pages_written() const {
  std::lock_guard lock(mutex_);
  return stored_;
}

Page FakeHelperPeer::page(std::uint16_t number) const {
  std::lock_guard lock(mutex_);
  const auto found = image_.find(number);
  return found == image_.end() ? Page{} : found->second;
}

int FakeHelperPeer::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

int FakeHelperPeer::opens() const {
  std::lock_guard lock(mutex_);
  return opens_;
}

int FakeHelperPeer::flushes() const {
  std::lock_guard lock(mutex_);
  return flushes_;
}

}  // namespace pocklet_test
