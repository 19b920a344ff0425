#pragma once
// One TLS client connection over TCP with every wait bounded: connecting to each resolved
// address in turn, the handshake and each read and write have a time-out, and no wait goes
// past the connection's overall deadline (a peer that keeps sending a byte now and then
// trips no time-out but still meets the deadline). The peer must
// present a chain to the one trusted certificate given (no system store) for the host name
// or IP address asked for; TLS 1.2 is the least version offered. Sends never raise SIGPIPE.
// A stop requested through the options ends any wait at once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <stop_token>
#include <string>

namespace game_launcher {

struct TlsClientOptions {
  std::string host;                    // DNS name or IP address: resolved, and the name checked
  std::uint16_t port = 0;
  std::filesystem::path trust_anchor;  // one certificate, PEM or DER
  std::chrono::milliseconds connect_timeout{10'000};  // per address tried
  std::chrono::milliseconds io_timeout{15'000};       // the handshake, then each read or write
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  std::stop_token stop;
};

enum class TlsFailure {
  BadServerName,   // neither a DNS name nor an IP address
  TrustAnchor,     // the certificate file cannot be read or parsed
  Resolve,         // the host name did not resolve
  Connect,         // no resolved address accepted a connection in time
  Setup,           // the TLS session could not be created
  Certificate,     // the peer's certificate was refused
  Handshake,       // any other handshake failure
  TimedOut,        // the peer did not go on in time, or the deadline passed
  Closed,          // the peer closed before all bytes arrived
  Io,              // any other read or write failure
  Cancelled,       // a stop was requested
};

// A failure and what the system or the TLS library said about it, for the log (users see
// only "Connection failed").
struct TlsError {
  TlsFailure kind = TlsFailure::Io;
  std::string detail;
};

// "<what failed>: <detail>", for example "certificate refused: certificate has expired".
std::string tls_error_text(const TlsError& error);

class TlsConnection {
 public:
  TlsConnection(TlsConnection&&) noexcept;
  TlsConnection& operator=(TlsConnection&&) noexcept;
  ~TlsConnection();  // closes the socket without a closing alert

  // Resolves, connects and creates the session; the handshake runs with the first write.
  static std::expected<TlsConnection, TlsError> connect(const TlsClientOptions& options);

  std::expected<void, TlsError> write_all(std::span<const std::uint8_t> bytes);
  std::expected<void, TlsError> read_exact(std::span<std::uint8_t> bytes);

 private:
  struct State;
  explicit TlsConnection(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace game_launcher
