#include "core/host/usb_endpoint.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

#include "common/atomic_file.hpp"
#include "common/le.hpp"
#include "common/os_error.hpp"
#include "core/host/usb_request_reader.hpp"
#include "core/log_sink.hpp"
#include "libpocklet/emu_dir.h"
#include "platform/peer_cred.hpp"
#include "platform/private_folder.hpp"
#include "platform/product_dirs.hpp"
#include "platform/read_exact.hpp"
#include "platform/runtime_dir.hpp"
#include "platform/signals.hpp"
#include "platform/unique_fd.hpp"

namespace core::host {
namespace {

constexpr std::string_view kHelloMagic = "VREL2USB";
constexpr std::uint16_t kProtocolVersion = 3;
constexpr std::size_t kMaxIdentity = 4096;  // clients refuse a longer identity
constexpr auto kPollInterval = std::chrono::milliseconds(100);
constexpr auto kCableGrace = 2 * kPollInterval;


bool fill_unix_address(const std::filesystem::path& path, sockaddr_un& address) {
  const std::string& s = path.native();
  if (s.size() >= sizeof(address.sun_path)) return false;
  std::memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, s.c_str(), s.size() + 1);
  return true;
}

// Makes the folder and its missing parents, private to this user.
std::expected<void, std::string> make_private_folders(const std::filesystem::path& folder) {
  auto made = platform::make_private_folders(folder);
  if (made) return {};
  const auto& [path, os_error] = made.error();
  if (os_error == 0) return std::unexpected(fmt::format("{} is not a folder", path.string()));
  return std::unexpected(fmt::format("cannot create {}: {}", path.string(), common::os_error_message(os_error)));
}

// Whole reads of a blocking socket.
std::expected<void, std::string> read_exact(int fd, void* buffer, std::size_t length) {
  auto read = platform::read_exact(fd, buffer, length);
  if (read) return {};
  if (read.error().ended()) return std::unexpected("the client closed the connection");
  return std::unexpected(common::os_error_message(read.error().os_error));
}

std::expected<void, std::string> write_all(int fd, const std::vector<std::uint8_t>& bytes) {
  if (platform::send_all(fd, bytes.data(), bytes.size()) != 0) return std::unexpected(common::os_error_message(errno));
  return {};
}

std::vector<std::uint8_t> hello_bytes(const std::string& identity, bool plugged) {
  const std::size_t n = std::min(identity.size(), kMaxIdentity);
  std::vector<std::uint8_t> out(kHelloMagic.begin(), kHelloMagic.end());
  common::append_le16(out, kProtocolVersion);
  out.push_back(plugged ? 1 : 0);
  common::append_le32(out, static_cast<std::uint32_t>(n));
  out.insert(out.end(), identity.begin(), identity.begin() + static_cast<std::ptrdiff_t>(n));
  return out;
}

std::vector<std::uint8_t> reply_bytes(const UsbReply& reply) {
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(reply.kind)};
  if (reply.kind == UsbReplyKind::Data) {
    common::append_le32(out, static_cast<std::uint32_t>(reply.data.size()));
    out.insert(out.end(), reply.data.begin(), reply.data.end());
  }
  return out;
}

}  // namespace

std::expected<std::filesystem::path, std::string> usb_endpoint_folder() {
  char folder[4096];
  if (pocklet_emu_endpoint_dir(folder, sizeof folder) == 0) return std::filesystem::path(folder);
  // The rule names no folder; say why.
  if (const char* dir = std::getenv("VREL2_USB_DIR"); dir && *dir) {
    return std::unexpected(fmt::format("VREL2_USB_DIR is longer than {} bytes", +POCKLET_EMU_MAX_USB_DIR));
  }
  if (const auto dirs = platform::product_dirs_resolve("vrel2"); dirs.runtime_error) {
    return std::unexpected(platform::runtime_dir_error_text(*dirs.runtime_error));
  }
  return std::unexpected("no endpoint folder could be had");
}

void sweep_endpoint_folder(const std::filesystem::path& folder) {
  // Clients sweep the same folder while they search it: one rule for both.
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return;
  for (const auto& entry : it) (void)pocklet_emu_remove_if_stale(entry.path().c_str());
}

std::expected<std::unique_ptr<UsbEndpoint>, std::string> UsbEndpoint::publish(std::shared_ptr<UsbEndpointShared> shared) {
  auto folder = usb_endpoint_folder();
  if (!folder) return std::unexpected(folder.error());
  if (const char* dir = std::getenv("VREL2_USB_DIR"); dir == nullptr || *dir == '\0') {
    // The runtime folder of "vrel2": made and checked, so the endpoint never lands in a
    // folder another user made or may change.
    if (auto made = platform::make_runtime_folder(*folder); !made) {
      return std::unexpected(platform::runtime_dir_error_text(made.error()));
    }
  }
  return publish(std::move(shared), *folder, ::geteuid());
}

std::expected<std::unique_ptr<UsbEndpoint>, std::string> UsbEndpoint::publish(std::shared_ptr<UsbEndpointShared> shared,
                                                                              const std::filesystem::path& folder,
                                                                              uid_t allowed_uid) {
  if (auto made = make_private_folders(folder); !made) return std::unexpected(made.error());
  sweep_endpoint_folder(folder);
  // The socket is bound and listening under a name no client takes for an endpoint before it
  // gets its endpoint name: a client that finds "<pid>.sock" can always connect, and never
  // takes a refused connect for a stale file to remove.
  const std::filesystem::path file = folder / fmt::format("{}.sock", ::getpid());
  const std::filesystem::path binding = folder / fmt::format("{}.bind", ::getpid());
  sockaddr_un address{};
  if (!fill_unix_address(file, address) || !fill_unix_address(binding, address)) {
    return std::unexpected(fmt::format("path too long for a socket: {}", file.string()));
  }
  ::unlink(binding.c_str());  // this process's own leftover, if any
  platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(common::os_error_message(errno));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    return std::unexpected(common::os_error_message(errno));
  }
  if (::listen(fd.get(), SOMAXCONN) != 0 || ::rename(binding.c_str(), file.c_str()) != 0) {
    const int error = errno;
    ::unlink(binding.c_str());
    return std::unexpected(common::os_error_message(error));
  }
  return std::unique_ptr<UsbEndpoint>(new UsbEndpoint(std::move(shared), file, fd.release(), allowed_uid));
}

UsbEndpoint::UsbEndpoint(std::shared_ptr<UsbEndpointShared> shared, std::filesystem::path file, int listen_fd,
                         uid_t allowed_uid)
    : shared_(std::move(shared)), file_(std::move(file)), listen_fd_(listen_fd), allowed_uid_(allowed_uid) {
  accept_thread_ = std::thread(&UsbEndpoint::accept_loop, this);
}

UsbEndpoint::~UsbEndpoint() {
  // The name goes before the listener: a client never finds the endpoint refusing, which it
  // would take for a stale file to remove, perhaps just as the next start takes the name.
  std::error_code ec;
  std::filesystem::remove(file_, ec);
  stopping_ = true;
  stop_.request_stop();
  accept_thread_.join();
  ::close(listen_fd_);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(clients_mutex_);
    for (Client& c : clients_) {
      if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
      threads.push_back(std::move(c.thread));
    }
  }
  for (auto& t : threads) t.join();
  std::lock_guard lock(quiet_mutex_);
  if (auto count = quiet_.count_now()) log_record(LogLevel::HostInfo, "core::usb_endpoint", "{}", *count);
}

std::size_t UsbEndpoint::client_threads() {
  std::lock_guard lock(clients_mutex_);
  reap_finished_locked();
  return clients_.size();
}

void UsbEndpoint::reap_finished_locked() {
  for (auto it = clients_.begin(); it != clients_.end();) {
    if (it->finished && it->thread.joinable()) {
      it->thread.join();
      it = clients_.erase(it);
    } else {
      ++it;
    }
  }
}

void UsbEndpoint::quiet_client_ended(const std::string& why) {
  std::lock_guard lock(quiet_mutex_);
  for (const auto& line : quiet_.ended(why, QuietConnections::Clock::now())) {
    log_record(LogLevel::HostInfo, "core::usb_endpoint", "{}", line);
  }
  if (quiet_.due()) quiet_wake_.ring()();
}

int UsbEndpoint::accept_timeout() {
  // Without a stop descriptor the thread looks for the stop at each poll interval.
  int timeout = stop_wake_.fd() >= 0 && quiet_wake_.fd() >= 0 ? -1 : static_cast<int>(kPollInterval.count());
  std::lock_guard lock(quiet_mutex_);
  if (const auto due = quiet_.due()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - QuietConnections::Clock::now()).count();
    const int until_due = static_cast<int>(std::clamp<std::int64_t>(left, 0, 60'000));
    timeout = timeout < 0 ? until_due : std::min(timeout, until_due);
  }
  return timeout;
}

void UsbEndpoint::log_quiet_count_due() {
  quiet_wake_.clear();
  std::lock_guard lock(quiet_mutex_);
  if (auto count = quiet_.count_due(QuietConnections::Clock::now())) {
    log_record(LogLevel::HostInfo, "core::usb_endpoint", "{}", *count);
  }
}

void UsbEndpoint::accept_loop() {
  while (!stopping_) {
    pollfd p[3] = {{listen_fd_, POLLIN, 0}, {stop_wake_.fd(), POLLIN, 0}, {quiet_wake_.fd(), POLLIN, 0}};
    const int ready = ::poll(p, 3, accept_timeout());
    log_quiet_count_due();
    if (ready <= 0 || !(p[0].revents & POLLIN)) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      log_record(LogLevel::HostError, "core::usb_endpoint", "USB endpoint accept error: {}", common::os_error_message(errno));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // EMFILE and the like: don't spin
      continue;
    }
    std::lock_guard lock(clients_mutex_);
    reap_finished_locked();
    Client& client = clients_.emplace_back();
    client.fd = fd;
    client.thread = std::thread(&UsbEndpoint::serve, this, &client);
  }
}

void UsbEndpoint::serve(Client* client) {
  const int fd = client->fd;
  UsbEndpointShared& shared = *shared_;
  bool asked = false;  // a byte of a request came
  const auto run = [&]() -> std::expected<void, std::string> {
    const auto peer = platform::peer_uid(fd);
    if (!peer) return std::unexpected(fmt::format("cannot read the client's user id: {}", common::os_error_message(peer.error())));
    if (*peer != allowed_uid_ && *peer != 0) {
      return std::unexpected(fmt::format("user id {} may not use this emulator's USB cable", *peer));
    }
    // A client that closed its connection just before this one connected may still hold
    // the cable until its thread sees the end of the stream (at most one poll interval
    // while it waits for a reply); a short grace keeps a quick reconnect from being refused.
    std::unique_lock cable(shared.cable_lock, std::defer_lock);
    if (!cable.try_lock_for(kCableGrace)) return std::unexpected("another client holds the USB cable");
    if (!shared.requests || !shared.replies) return std::unexpected("device interface gone");
    while (shared.replies.try_recv()) {
    }  // a reply left by a client that ended while the machine answered

    const bool plugged = shared.cable_plugged && shared.cable_plugged->load();
    if (auto sent = write_all(fd, hello_bytes(shared.identity, plugged)); !sent) return sent;
    if (!plugged) return {};

    UsbRequestReader reader;
    std::vector<std::uint8_t> bytes;
    for (;;) {
      std::optional<UsbRequest> whole;
      while (!whole) {
        bytes.resize(reader.wanted());
        if (auto r = read_exact(fd, bytes.data(), bytes.size()); !r) return r;
        asked = true;
        auto taken = reader.take(bytes);
        if (!taken) return std::unexpected(taken.error());
        whole = std::move(*taken);
      }
      UsbRequest request = std::move(*whole);
      if (!shared.cable_plugged || !shared.cable_plugged->load()) return std::unexpected("the USB cable was unplugged");
      if (!shared.requests.send(std::move(request))) return std::unexpected("device interface gone");
      std::optional<UsbReply> reply;
      while (!reply) {
        auto r = shared.replies.recv_for(kPollInterval);
        if (r) {
          reply = std::move(*r);
        } else if (r.error() == common::RecvError::Disconnected || stopping_) {
          return std::unexpected("device interface gone");
        }
      }
      if (auto sent = write_all(fd, reply_bytes(*reply)); !sent) return sent;
    }
  };
  const auto result = run();
  {
    std::lock_guard lock(clients_mutex_);
    ::close(fd);
    client->fd = -1;
    client->finished = true;
  }
  if (!result && !asked) {
    quiet_client_ended(result.error());
  } else if (!result) {
    log_record(LogLevel::HostInfo, "core::usb_endpoint", "USB endpoint client disconnected: {}", result.error());
  }
}

}  // namespace core::host
