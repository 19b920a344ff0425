#include "fake_endpoint.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "common/atomic_file.hpp"
#include "common/le.hpp"

namespace pocklet_test {
namespace {

// Largest request payload the fake holds; a real client sends at most 64 bytes.
constexpr std::uint32_t kMaxPayload = 1u << 20;

bool send_all(int fd, const std::vector<std::uint8_t>& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

bool recv_all(int fd, void* data, std::size_t length) {
  auto* bytes = static_cast<std::uint8_t*>(data);
  while (length > 0) {
    const ssize_t n = ::recv(fd, bytes, length, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("fake endpoint: " + what + ": " + std::strerror(errno));
}

}  // namespace

ScriptedReply ScriptedReply::data(const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> raw{3};
  common::append_le32(raw, static_cast<std::uint32_t>(payload.size()));
  raw.insert(raw.end(), payload.begin(), payload.end());
  return bytes(std::move(raw));
}

FakeEndpoint::FakeEndpoint(std::filesystem::path folder, HandheldModel& model, FakeEndpointOptions options)
    : options_(std::move(options)), target_(model), cable_plugged_(options_.cable_plugged) {
  if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) fail("pipe");
  // As the emulator does, the endpoint gets its name only once it listens: a client that
  // finds the file can connect, and never removes it as stale.
  if (options_.kind == EndpointKind::Unix) {
    file_ = folder / (options_.stem + ".sock");
    const std::filesystem::path binding = folder / (options_.stem + ".bind");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (file_.string().size() >= sizeof address.sun_path || binding.string().size() >= sizeof address.sun_path) {
      throw std::runtime_error("fake endpoint: path too long");
    }
    std::strcpy(address.sun_path, binding.c_str());
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) fail("socket");
    ::unlink(binding.c_str());
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("bind");
    if (::listen(listen_fd_, 16) != 0) fail("listen");
    if (::rename(binding.c_str(), file_.c_str()) != 0) fail("rename");
  } else {
    file_ = folder / (options_.stem + ".port");
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) fail("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("bind");
    socklen_t length = sizeof address;
    if (::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) fail("getsockname");
    if (::listen(listen_fd_, 16) != 0) fail("listen");
    // Written whole (temporary, then renamed), so no reader sees a half-written number.
    if (!common::write_file_atomic(file_, std::to_string(ntohs(address.sin_port)) + "\n")) fail("port file");
  }
  thread_ = std::thread([this] { run(); });
}

FakeEndpoint::~FakeEndpoint() {
  const char stop = 1;
  (void)!::write(wake_pipe_[1], &stop, 1);
  thread_.join();
  ::close(listen_fd_);
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
  std::error_code ignored;
  std::filesystem::remove(file_, ignored);
}

void FakeEndpoint::script(const ScriptedReply& reply, int count) {
  std::lock_guard lock(mutex_);
  for (int i = 0; i < count; ++i) script_.push_back(reply);
}

std::vector<RecordedRequest> FakeEndpoint::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void FakeEndpoint::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

void FakeEndpoint::run() {
  int client = -1;
  for (;;) {
    pollfd fds[3] = {{wake_pipe_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}, {client, POLLIN, 0}};
    const int ready = ::poll(fds, client >= 0 ? 3 : 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || fds[0].revents != 0) break;
    // A client that hung up is noticed before new connections, so a client that closes and
    // reconnects at once gets served again.
    if (client >= 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
      if (!handle_request(client)) {
        ::close(client);
        client = -1;
      }
    }
    if (fds[1].revents & POLLIN) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        ++accepted_;
        // One client holds the cable; the emulator closes every other connection at once.
        if (client >= 0) {
          ::close(fd);
        } else if (greet(fd)) {
          client = fd;
          ++served_;
          silent_ = false;
          target_.reset();
        } else {
          ::close(fd);
        }
      }
    }
  }
  if (client >= 0) ::close(client);
}

bool FakeEndpoint::greet(int fd) {
  const timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  if (options_.kind == EndpointKind::Tcp) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  const bool plugged = cable_plugged_;
  std::vector<std::uint8_t> hello(options_.magic.begin(), options_.magic.end());
  hello.push_back(static_cast<std::uint8_t>(options_.version));
  hello.push_back(static_cast<std::uint8_t>(options_.version >> 8));
  hello.push_back(plugged ? 1 : 0);
  common::append_le32(hello, static_cast<std::uint32_t>(options_.identity.size()));
  hello.insert(hello.end(), options_.identity.begin(), options_.identity.end());
  return send_all(fd, hello) && plugged;
}

bool FakeEndpoint::handle_request(int fd) {
  std::uint8_t header[6];
  if (!recv_all(fd, header, sizeof header)) return false;
  RecordedRequest request;
  request.endpoint = header[0];
  request.token = header[1];
  const std::uint32_t length = header[2] | (header[3] << 8) | (header[4] << 16) | (std::uint32_t{header[5]} << 24);
  if (request.token > 2 || length > kMaxPayload) return false;
  request.payload.resize(length);
  if (!recv_all(fd, request.payload.data(), length)) return false;
  // Unplugging the cable ends the connection at its next request, before the device sees it.
  if (!cable_plugged_) return false;
  return answer(fd, request);
}

bool FakeEndpoint::answer(int fd, const RecordedRequest& request) {
  std::optional<ScriptedReply> scripted;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    if (!silent_ && !script_.empty()) {
      scripted = script_.front();
      script_.pop_front();
    }
  }
  if (silent_) return true;
  if (scripted) {
    switch (scripted->kind) {
      case ScriptedReply::Kind::Nak:
        return send_all(fd, {1});
      case ScriptedReply::Kind::Stall:
        return send_all(fd, {2});
      case ScriptedReply::Kind::Detached:
        return send_all(fd, {4});
      case ScriptedReply::Kind::Raw:
        return send_all(fd, scripted->raw);
      case ScriptedReply::Kind::Close:
        return false;
      case ScriptedReply::Kind::Silence:
        silent_ = true;
        return true;
      case ScriptedReply::Kind::Device:
        break;
    }
  }
  if (request.endpoint != 1 || request.token == 0) return send_all(fd, {2});
  if (request.token == 2) return send_all(fd, {static_cast<std::uint8_t>(target_.out(request.payload) ? 0 : 2)});
  const auto packet = target_.in(64);
  if (!packet) return send_all(fd, {1});
  std::vector<std::uint8_t> reply{3};
  common::append_le32(reply, static_cast<std::uint32_t>(packet->size()));
  reply.insert(reply.end(), packet->begin(), packet->end());
  return send_all(fd, reply);
}

}  // namespace pocklet_test
