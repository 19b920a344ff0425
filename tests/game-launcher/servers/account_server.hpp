#pragma once
// A stand-in for the account service on loopback: a TLS server (OpenSSL) that reads one
// request frame per connection, records it, and answers as the test scripts it. Its
// certificates come from a CA made at test time with the openssl tool. One connection at a
// time; dropping the server wakes a stalled handler and joins the accept thread.

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.hpp"

namespace launcher_test {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Two unrelated CAs; server certificates signed by the first.
struct AccountPki {
  fs::path ca_pem;
  fs::path ca_der;        // the same CA certificate, as the launcher ships its anchor
  fs::path other_ca_der;  // a CA that signed nothing the server presents
  fs::path server_cert;   // for 127.0.0.1 and localhost
  fs::path server_key;
  fs::path wrong_name_cert;  // for other.example only
  fs::path wrong_name_key;
};
const AccountPki& account_pki();

class AccountServer {
 public:
  class Session {
   public:
    Session(SSL* ssl, AccountServer& server) : ssl_(ssl), server_(server) {}
    // Reads one request frame (length and payload) and records it; nothing when the peer left.
    std::optional<Bytes> read_frame();
    bool send(const Bytes& bytes);
    // Sends the bytes one at a time, each in a TLS record of its own, `interval` apart: a peer
    // that always goes on, just never finishes. Ends early when the server is dropped.
    void trickle(const Bytes& bytes, std::chrono::milliseconds interval);
    // Blocks until the server is dropped.
    void stall();

   private:
    SSL* ssl_;
    AccountServer& server_;
  };
  using Handler = std::function<void(Session&)>;

  struct Options {
    fs::path cert = account_pki().server_cert;
    fs::path key = account_pki().server_key;
    // Highest protocol offered (TLS1_1_VERSION makes an old server for the refusal test).
    int max_version = 0;
    // Accept the TCP connection and never start TLS.
    bool stall_before_handshake = false;
    // Accept the TCP connection and, in place of TLS, send the start of a handshake record one
    // byte per interval until the server is dropped (zero: a real handshake).
    std::chrono::milliseconds trickle_before_handshake{0};
  };

  AccountServer(Handler handler, Options options);
  explicit AccountServer(Handler handler) : AccountServer(std::move(handler), Options{}) {}
  ~AccountServer();
  AccountServer(const AccountServer&) = delete;
  AccountServer& operator=(const AccountServer&) = delete;

  int port() const { return port_; }
  // Frames (with their 4-byte length) received so far.
  std::vector<Bytes> frames() const;
  int handshakes() const { return handshakes_; }
  int connections() const { return connections_; }

 private:
  void serve();
  void wait_for_stop();
  // False when the server was dropped within `time`.
  bool sleep_unless_stopped(std::chrono::milliseconds time);
  void trickle_raw(int fd);

  Handler handler_;
  Options options_;
  SSL_CTX* ctx_ = nullptr;
  platform::UniqueFd listener_;
  int port_ = 0;
  std::atomic<int> handshakes_{0};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::condition_variable stopped_cv_;
  bool stopped_ = false;
  std::vector<Bytes> frames_;
  std::thread thread_;
};

// A reply frame: the flag byte, the message text, then any extra bytes, under a length prefix.
Bytes reply_frame(std::uint8_t flag, const std::string& message, const Bytes& extra = {});
// Any payload under a length prefix (which may be given explicitly to lie).
Bytes raw_frame(const Bytes& payload, std::optional<std::uint32_t> length = std::nullopt);

}  // namespace launcher_test
