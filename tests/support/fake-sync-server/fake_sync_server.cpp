/*
 * Builds the frames of both sides and plays scripts against clients, one connection at a time, on
 * a single thread. serve accepts a connection and run_script walks its steps; when they all pass
 * without an early return, drain_after_script holds the connection until the client closes it or
 * the server stops. Frames, failures, gates and counters are shared with the test under mutex_,
 * and changed_ signals their changes. Stopping needs two signals: the pipe ends a poll, stop_ ends
 * a wait at a gate.
 */
#include "fake-sync-server/fake_sync_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace fake_sync_server {
namespace {

// A client that sends nothing for this long has stalled; the step is reported as missing.
// Generous, since a windowed client on a loaded software renderer types its sign-in slowly.
constexpr auto kReadPatience = std::chrono::seconds(60);

// Lowest byte first: 0x00060001 goes out as 01 00 06 00.
void put32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Keeps failure texts short: past 48 bytes, 96 digits are followed by dots.
std::string hex(std::span<const std::uint8_t> bytes, std::size_t limit = 48) {
  std::string text;
  for (std::size_t i = 0; i < bytes.size() && i < limit; ++i) {
    char buffer[4];
    std::snprintf(buffer, sizeof buffer, "%02x", bytes[i]);
    text += buffer;
  }
  if (bytes.size() > limit) text += "...";
  return text;
}

}  // namespace

// total is written as given, even when it disagrees with the payload, so a test can build
// malformed frames.
Bytes frame_with_total(std::uint32_t id, std::uint32_t total, std::span<const std::uint8_t> payload) {
  Bytes out;
  put32(out, id);
  put32(out, total);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes frame(std::uint32_t id, std::span<const std::uint8_t> payload) {
  // The length field counts the 8 header bytes too: a 4-byte payload gives 12.
  return frame_with_total(id, static_cast<std::uint32_t>(8 + payload.size()), payload);
}

Bytes hello_reply() {
  const std::uint8_t payload[4] = {0x80, 0x00, 0x00, 0x01};
  return frame(0x00060001, payload);
}

Bytes login_reply(std::int32_t result) {
  Bytes payload;
  // A negative result keeps its bit pattern: -1 is sent as FF FF FF FF.
  put32(payload, static_cast<std::uint32_t>(result));
  put32(payload, 0xAABBCCDD);  // bytes the client does not read
  return frame(0x00010001, payload);
}

Bytes upload_reply(std::uint32_t result) {
  Bytes payload;
  put32(payload, result);
  put32(payload, 0x11223344);
  return frame(0x00040001, payload);
}

Bytes download_reply(std::span<const std::uint8_t> record) {
  Bytes payload(12, 0xEE);  // not interpreted by the client
  payload.insert(payload.end(), record.begin(), record.end());
  payload.insert(payload.end(), 8, 0xDD);
  return frame(0x00050001, payload);
}

Bytes server_notice() {
  const std::uint8_t payload[6] = {'n', 'o', 't', 'i', 'c', 'e'};
  return frame(0x00030000, payload);
}

// Id 0x00060000, total 12 and a 4-byte payload, spelled out without put32.
Bytes client_hello() { return {0x00, 0x00, 0x06, 0x00, 12, 0, 0, 0, 0x80, 0x00, 0x00, 0x01}; }

Bytes client_download() { return {0x00, 0x00, 0x05, 0x00, 12, 0, 0, 0, 0, 0, 0, 0}; }

Bytes client_upload(std::span<const std::uint8_t> record) { return frame(0x00040000, record); }

// The 32-byte payload holds the name in bytes 0 to 15, padded with zeros, 0xFF in byte 16, the
// first 11 bytes of a SHA-1 digest in 17 to 27, and zeros in the last four. A name longer than 16
// bytes is cut in its field, but the digest covers all of it, followed directly by the password.
Bytes client_login(std::string_view user_name, std::string_view password) {
  Bytes payload(32, 0);
  std::memcpy(payload.data(), user_name.data(), std::min<std::size_t>(user_name.size(), 16));
  payload[16] = 0xFF;
  std::string joined(user_name);
  joined += password;
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(joined.data(), joined.size(), digest, &length, EVP_sha1(), nullptr) != 1 || length != 20) {
    throw std::runtime_error("SHA-1 unavailable");
  }
  std::memcpy(payload.data() + 17, digest, 11);
  return frame(0x00010000, payload);
}

// The builder calls only append steps and return the script, so they can be chained; nothing runs
// until a connection is served.
Script& Script::expect(Bytes bytes, std::string what) {
  steps.push_back({Step::Kind::Expect, std::move(bytes), 0, std::move(what), {}, {}});
  return *this;
}
Script& Script::expect_frame(std::uint32_t id, std::string what) {
  steps.push_back({Step::Kind::ExpectFrame, {}, id, std::move(what), {}, {}});
  return *this;
}
Script& Script::send(Bytes bytes, std::vector<std::size_t> chunks, std::chrono::milliseconds gap) {
  steps.push_back({Step::Kind::Send, std::move(bytes), 0, "send", std::move(chunks), gap});
  return *this;
}
Script& Script::wait_gate(std::string name) {
  // A gate step carries the gate's name in the field that other steps use for their label.
  steps.push_back({Step::Kind::Gate, {}, 0, std::move(name), {}, {}});
  return *this;
}
Script& Script::close() {
  steps.push_back({Step::Kind::Close, {}, 0, "close", {}, {}});
  return *this;
}

Script Script::whole_session(std::string_view user_name, std::string_view password,
                             std::span<const std::uint8_t> download_record, std::int32_t login_result) {
  Script script;
  script.expect(client_hello(), "HELLO").send(hello_reply());
  script.expect(client_login(user_name, password), "LOGIN").send(login_reply(login_result));
  // After a refused login the script is over, so anything more the client sends is recorded as a
  // failure.
  if (login_result != 0) return script;
  // Only the id is checked, since the uploaded record is not known here; a test can read it from
  // received_frames.
  script.expect_frame(0x00040000, "UPLOAD").send(upload_reply(0));
  script.expect(client_download(), "DOWNLOAD").send(download_reply(download_record));
  return script;
}

FakeSyncServer::FakeSyncServer(std::vector<Script> scripts) : scripts_(std::move(scripts)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 8) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
    throw std::runtime_error("fake sync server could not listen");
  }
  port_ = ntohs(address.sin_port);
  // The socket already listens at this point, so a client may connect before the thread first
  // polls.
  thread_ = std::thread([this] { serve(); });
}

FakeSyncServer::~FakeSyncServer() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so a thread about to wait at a gate cannot miss the notification.
    stop_ = true;
  }
  changed_.notify_all();
  const char byte = 0;
  [[maybe_unused]] auto ignored = ::write(stop_pipe_[1], &byte, 1);
  // Joined before the descriptors are closed, because the thread polls them until it ends.
  thread_.join();
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

void FakeSyncServer::open_gate(const std::string& name) {
  {
    std::lock_guard lock(mutex_);
    // Gates stay open: one opened early does not block when the script reaches it, nor does a
    // later step with the same name.
    open_gates_.insert(name);
  }
  changed_.notify_all();
}

std::vector<Bytes> FakeSyncServer::received_frames() const {
  std::lock_guard lock(mutex_);
  return frames_;
}
std::vector<std::string> FakeSyncServer::failures() const {
  std::lock_guard lock(mutex_);
  return failures_;
}
int FakeSyncServer::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}
bool FakeSyncServer::wait_scripts_done(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // A script also counts when it ended early on a failure. One without close() counts only after
  // its drain, which normally means once the client has closed.
  return changed_.wait_for(lock, timeout, [&] { return scripts_done_ >= static_cast<int>(scripts_.size()); });
}
bool FakeSyncServer::wait_client_closed(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The flag is cleared at each accept, so it speaks of the latest connection.
  return changed_.wait_for(lock, timeout, [&] { return client_closed_; });
}

bool FakeSyncServer::stopping() const {
  std::lock_guard lock(mutex_);
  return stop_;
}

// Takes mutex_ itself, so callers must not hold it.
void FakeSyncServer::fail(std::string text) {
  {
    std::lock_guard lock(mutex_);
    failures_.push_back(std::move(text));
  }
  changed_.notify_all();
}

void FakeSyncServer::serve() {
  for (std::size_t next = 0;; ++next) {
    pollfd waits[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0) {
      if (errno == EINTR) {
        // Cancels the loop's increment, so no script is skipped. At 0 the unsigned value wraps to
        // its maximum and the increment brings it back to 0.
        --next;
        continue;
      }
      return;
    }
    // Checked before accepting, so a stop wins over a waiting client.
    if (waits[1].revents != 0) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      --next;
      continue;
    }
    {
      std::lock_guard lock(mutex_);
      ++connections_;
      client_closed_ = false;
    }
    // Connections beyond the last script are counted and then closed at once.
    if (next < scripts_.size()) {
      run_script(fd, scripts_[next]);
      {
        std::lock_guard lock(mutex_);
        ++scripts_done_;
      }
      changed_.notify_all();
    }
    ::close(fd);
  }
}

bool FakeSyncServer::read_exact(int fd, std::uint8_t* out, std::size_t length, const std::string& what) {
  std::size_t got = 0;
  // One deadline covers the whole read, so a client sending single bytes does not extend it. A
  // length of 0 succeeds without touching the socket.
  const auto deadline = std::chrono::steady_clock::now() + kReadPatience;
  while (got < length) {
    pollfd waits[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      fail("client did not send " + what + " in time");
      return false;
    }
    if (::poll(waits, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
    if (waits[1].revents != 0) {
      fail("stopped while waiting for " + what);
      return false;
    }
    // After a timeout the next pass finds no time left and reports the missing bytes.
    if (waits[0].revents == 0) continue;
    const ssize_t n = ::recv(fd, out + got, length - got, 0);
    if (n <= 0) {
      // Has to come before the lock below, since fail locks the same mutex. The waiters for
      // client_closed_ are woken by serve once the script has returned.
      fail("client closed before sending " + what);
      std::lock_guard lock(mutex_);
      client_closed_ = true;
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  return true;
}

void FakeSyncServer::run_script(int fd, const Script& script) {
  for (const auto& step : script.steps) {
    switch (step.kind) {
      case Script::Step::Kind::Expect: {
        Bytes got(step.bytes.size());
        if (!read_exact(fd, got.data(), got.size(), step.name)) return;
        {
          std::lock_guard lock(mutex_);
          frames_.push_back(got);
        }
        // A mismatch is recorded but the script goes on, so the client still gets its replies.
        if (got != step.bytes) {
          fail(step.name + ": expected " + hex(step.bytes) + " got " + hex(got));
        }
        break;
      }
      case Script::Step::Kind::ExpectFrame: {
        Bytes got(8);
        if (!read_exact(fd, got.data(), 8, step.name)) return;
        // The top byte is widened to unsigned first, as shifting it by 24 in an int could reach
        // the sign bit. 00 00 04 00 gives 0x00040000.
        const std::uint32_t id = got[0] | (got[1] << 8) | (got[2] << 16) | (static_cast<std::uint32_t>(got[3]) << 24);
        const std::uint32_t total =
            got[4] | (got[5] << 8) | (got[6] << 16) | (static_cast<std::uint32_t>(got[7]) << 24);
        // A total under 8 would make total - 8 wrap around, and the upper limit bounds the resize.
        // The script ends here because the start of the next frame is unknown.
        if (total < 8 || total > 8200) {
          fail(step.name + ": bad total " + std::to_string(total));
          return;
        }
        got.resize(total);
        if (!read_exact(fd, got.data() + 8, total - 8, step.name)) return;
        {
          std::lock_guard lock(mutex_);
          frames_.push_back(got);
        }
        if (id != step.id) fail(step.name + ": unexpected id " + std::to_string(id));
        break;
      }
      case Script::Step::Kind::Send: {
        std::size_t offset = 0;
        auto pieces = step.chunks;
        // For 12 bytes and chunks of 3 and 4 the pieces are 3, 4 and 12, and the cut to what is
        // left sends 3, 4 and 5. If the chunks already cover everything, the last piece is empty
        // and the loop stops.
        pieces.push_back(step.bytes.size());  // the rest
        for (std::size_t piece : pieces) {
          const std::size_t length = std::min(piece, step.bytes.size() - offset);
          if (length == 0 && offset == step.bytes.size()) break;
          if (::send(fd, step.bytes.data() + offset, length, MSG_NOSIGNAL) != static_cast<ssize_t>(length)) {
            return;  // the client has gone; what it did is for the test to judge
          }
          offset += length;
          if (step.gap.count() > 0) std::this_thread::sleep_for(step.gap);
        }
        break;
      }
      case Script::Step::Kind::Gate: {
        std::unique_lock lock(mutex_);
        // stop_ is part of the condition, or the destructor would wait forever for a gate that
        // nobody opens.
        changed_.wait(lock, [&] { return stop_ || open_gates_.contains(step.name); });
        if (stop_) return;
        break;
      }
      case Script::Step::Kind::Close:
        // Returns past the drain, so serve closes the socket and later bytes from the client are
        // not checked.
        return;
    }
  }
  drain_after_script(fd);
}

void FakeSyncServer::drain_after_script(int fd) {
  std::uint8_t buffer[4096];
  for (;;) {
    pollfd waits[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    // No time limit: a client may stay connected as long as it likes, until it closes or the
    // server stops.
    if (::poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (waits[1].revents != 0) return;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // A receive error counts as closed, like end of stream.
    if (n <= 0) {
      {
        std::lock_guard lock(mutex_);
        client_closed_ = true;
      }
      changed_.notify_all();
      return;
    }
    // Each read that brings bytes adds one failure, and draining goes on.
    fail("unexpected bytes after the script: " + hex({buffer, static_cast<std::size_t>(n)}));
  }
}

}  // namespace fake_sync_server
