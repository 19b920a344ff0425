#include "game-launcher/tls_connection.hpp"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "common/atomic_file.hpp"
#include "common/os_error.hpp"
#include "platform/stop_wake.hpp"
#include "platform/tcp_connect.hpp"
#include "platform/unique_fd.hpp"

namespace game_launcher {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxAnchorBytes = 64 * 1024;

bool is_ip_address(const std::string& host) {
  unsigned char buffer[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// Letters, digits and inner hyphens in labels of 1 to 63 bytes, 253 bytes in all; one
// trailing dot allowed.
bool is_dns_name(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  std::size_t label = 0;
  char previous = '.';
  for (char c : host) {
    if (c == '.') {
      if (label == 0 || previous == '-') return false;
      label = 0;
    } else {
      const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      if (!alnum && !(c == '-' && label > 0)) return false;
      if (++label > 63) return false;
    }
    previous = c;
  }
  return previous != '-';
}

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct CtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// The anchor in PEM (the first certificate) or DER form, or why there is none.
std::expected<X509Ptr, std::string> load_anchor(const std::filesystem::path& path) {
  // Read with a cap and without waiting: a FIFO or device put in the anchor's place is refused
  // rather than blocking the request.
  auto read = common::read_file_capped(path, kMaxAnchorBytes);
  if (!read) {
    if (read.error().code == std::errc::file_too_large) {
      return std::unexpected(fmt::format("{} is larger than {} bytes", path.string(), kMaxAnchorBytes));
    }
    return std::unexpected(fmt::format("cannot read {}: {}", path.string(), common::os_error_message(read.error().code.value())));
  }
  const std::string& bytes = *read;
  if (bytes.empty()) return std::unexpected(fmt::format("{} is empty", path.string()));
  if (BIO* bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()))) {
    X509Ptr pem(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    if (pem) return pem;
  }
  ERR_clear_error();
  const auto* der = reinterpret_cast<const unsigned char*>(bytes.data());
  X509Ptr cert(d2i_X509(nullptr, &der, static_cast<long>(bytes.size())));
  ERR_clear_error();
  if (!cert) return std::unexpected(fmt::format("{} holds no certificate (PEM or DER)", path.string()));
  return cert;
}

// The TLS library's text for its oldest queued error, which it then forgets.
std::string ssl_error_text() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return errno != 0 ? common::os_error_message(errno) : std::string("no reason given");
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// A socket BIO of our own so every send carries MSG_NOSIGNAL: a peer that left is an error,
// never a signal.
struct SocketBioState {
  int fd = -1;
  bool eof = false;
};

int bio_write(BIO* bio, const char* data, std::size_t length, std::size_t* written) {
  auto* state = static_cast<SocketBioState*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const ssize_t sent = ::send(state->fd, data, length, MSG_NOSIGNAL);
  if (sent >= 0) {
    *written = static_cast<std::size_t>(sent);
    return 1;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(bio);
  return 0;
}

int bio_read(BIO* bio, char* data, std::size_t length, std::size_t* read_bytes) {
  auto* state = static_cast<SocketBioState*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const ssize_t got = ::recv(state->fd, data, length, 0);
  if (got > 0) {
    *read_bytes = static_cast<std::size_t>(got);
    return 1;
  }
  if (got == 0) {
    state->eof = true;
    errno = 0;
    return 0;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_read(bio);
  return 0;
}

long bio_ctrl(BIO* bio, int command, long, void*) {
  if (command == BIO_CTRL_FLUSH) return 1;
  if (command == BIO_CTRL_EOF) return static_cast<SocketBioState*>(BIO_get_data(bio))->eof ? 1 : 0;
  return 0;
}

const BIO_METHOD* socket_bio_method() {
  static const BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "nosignal socket");
    if (m) {
      BIO_meth_set_write_ex(m, bio_write);
      BIO_meth_set_read_ex(m, bio_read);
      BIO_meth_set_ctrl(m, bio_ctrl);
    }
    return m;
  }();
  return method;
}

enum class Wait { Ready, TimedOut, Stopped, Failed };

// Waits until the socket is ready for `events`, the deadline passes or a stop is requested.
Wait wait_ready(int fd, short events, Clock::time_point deadline, const platform::StopWake& wake) {
  for (;;) {
    if (wake.stop_requested()) return Wait::Stopped;
    const auto now = Clock::now();
    if (now >= deadline) return Wait::TimedOut;
    // Rounded up: a wait never ends before its deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    pollfd entries[2] = {{fd, events, 0}, {wake.fd(), POLLIN, 0}};
    const int ready = ::poll(entries, 2, static_cast<int>(left));
    if (ready > 0 && entries[0].revents != 0) return Wait::Ready;
    if (ready < 0 && errno != EINTR) return Wait::Failed;
  }
}

TlsError failure(TlsFailure kind, std::string detail) { return TlsError{kind, std::move(detail)}; }

constexpr std::string_view kDeadlinePassed = "the connection's deadline passed";

}  // namespace

std::string tls_error_text(const TlsError& error) {
  std::string_view what = "unknown failure";
  switch (error.kind) {
    case TlsFailure::BadServerName: what = "invalid server name"; break;
    case TlsFailure::TrustAnchor: what = "no trust anchor"; break;
    case TlsFailure::Resolve: what = "name not resolved"; break;
    case TlsFailure::Connect: what = "cannot connect"; break;
    case TlsFailure::Setup: what = "TLS session could not be created"; break;
    case TlsFailure::Certificate: what = "certificate refused"; break;
    case TlsFailure::Handshake: what = "TLS handshake failed"; break;
    case TlsFailure::TimedOut: what = "timed out"; break;
    case TlsFailure::Closed: what = "connection closed early"; break;
    case TlsFailure::Io: what = "read or write failed"; break;
    case TlsFailure::Cancelled: what = "cancelled"; break;
  }
  return error.detail.empty() ? std::string(what) : fmt::format("{}: {}", what, error.detail);
}

struct TlsConnection::State {
  explicit State(std::stop_token stop) : wake(std::move(stop)) {}
  platform::StopWake wake;
  platform::UniqueFd fd;
  SocketBioState bio_state;
  std::unique_ptr<SSL, SslFree> ssl;
  std::chrono::milliseconds io_timeout{};
  Clock::time_point deadline = Clock::time_point::max();

  // Why the handshake failed: the certificate check's verdict when it refused the peer.
  TlsError handshake_failure() {
    const long verdict = SSL_get_verify_result(ssl.get());
    if (verdict != X509_V_OK) {
      ERR_clear_error();
      return failure(TlsFailure::Certificate, X509_verify_cert_error_string(verdict));
    }
    if (bio_state.eof) {
      ERR_clear_error();
      return failure(TlsFailure::Handshake, "the peer closed the connection");
    }
    return failure(TlsFailure::Handshake, ssl_error_text());
  }

  // Runs one SSL call until it completes, waiting for the socket as it asks.
  template <class Op>
  std::expected<std::size_t, TlsError> drive(Op op) {
    const auto step_end = Clock::now() + io_timeout;
    const bool overall = deadline <= step_end;
    const auto end = overall ? deadline : step_end;
    for (;;) {
      std::size_t done = 0;
      ERR_clear_error();
      errno = 0;
      const int result = op(&done);
      if (result == 1) return done;
      const int error = SSL_get_error(ssl.get(), result);
      const int system_error = errno;
      short events = 0;
      if (error == SSL_ERROR_WANT_READ) events = POLLIN;
      if (error == SSL_ERROR_WANT_WRITE) events = POLLOUT;
      if (events != 0) {
        switch (wait_ready(fd.get(), events, end, wake)) {
          case Wait::Ready: continue;
          case Wait::TimedOut:
            return std::unexpected(failure(TlsFailure::TimedOut, overall ? std::string(kDeadlinePassed)
                                                                         : fmt::format("no progress within {} ms",
                                                                                       io_timeout.count())));
          case Wait::Stopped: return std::unexpected(failure(TlsFailure::Cancelled, ""));
          case Wait::Failed: return std::unexpected(failure(TlsFailure::Io, common::os_error_message(errno)));
        }
      }
      if (!SSL_is_init_finished(ssl.get())) return std::unexpected(handshake_failure());
      ERR_clear_error();
      if (error == SSL_ERROR_ZERO_RETURN || bio_state.eof) {
        return std::unexpected(failure(TlsFailure::Closed, "the peer closed the connection"));
      }
      return std::unexpected(
          failure(TlsFailure::Io, system_error != 0 ? common::os_error_message(system_error) : std::string("TLS error")));
    }
  }
};

TlsConnection::TlsConnection(std::unique_ptr<State> state) : state_(std::move(state)) {}
TlsConnection::TlsConnection(TlsConnection&&) noexcept = default;
TlsConnection& TlsConnection::operator=(TlsConnection&&) noexcept = default;
TlsConnection::~TlsConnection() = default;

std::expected<TlsConnection, TlsError> TlsConnection::connect(const TlsClientOptions& options) {
  // "[::1]" is the IPv6 address inside the brackets; only an address may be bracketed.
  const std::string host(platform::host_without_brackets(options.host));
  const bool bracketed = host.size() != options.host.size();
  const bool ip = is_ip_address(host);
  if ((!ip && !is_dns_name(host)) || (bracketed && !ip)) {
    return std::unexpected(
        failure(TlsFailure::BadServerName, fmt::format("\"{}\" is neither a DNS name nor an IP address", options.host)));
  }
  auto anchor = load_anchor(options.trust_anchor);
  if (!anchor) return std::unexpected(failure(TlsFailure::TrustAnchor, anchor.error()));

  std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
    return std::unexpected(failure(TlsFailure::Setup, ssl_error_text()));
  }
  // The context's store starts empty and the system's roots are never loaded: the anchor is
  // the only certificate trusted.
  if (X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), anchor->get()) != 1) {
    return std::unexpected(failure(TlsFailure::Setup, ssl_error_text()));
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);

  auto state = std::make_unique<State>(options.stop);
  platform::TcpConnectOptions connect_options;
  connect_options.timeout = options.connect_timeout;
  if (options.deadline != Clock::time_point::max()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(options.deadline - Clock::now());
    if (left.count() <= 0) return std::unexpected(failure(TlsFailure::TimedOut, std::string(kDeadlinePassed)));
    connect_options.timeout = std::min(connect_options.timeout, left);
    // Each further address gets what is left, not a time-out of its own.
    connect_options.cancelled = [deadline = options.deadline] { return Clock::now() >= deadline; };
  }
  connect_options.stop = options.stop;
  auto connected = platform::tcp_connect(options.host, options.port, connect_options);
  if (!connected) {
    const platform::TcpConnectError& error = connected.error();
    const bool timed = error.kind == platform::TcpConnectError::Kind::TimedOut ||
                       error.kind == platform::TcpConnectError::Kind::Cancelled;
    if (timed && !options.stop.stop_requested() && Clock::now() >= options.deadline) {
      return std::unexpected(failure(TlsFailure::TimedOut, std::string(kDeadlinePassed)));
    }
    switch (error.kind) {
      case platform::TcpConnectError::Kind::Cancelled: return std::unexpected(failure(TlsFailure::Cancelled, ""));
      case platform::TcpConnectError::Kind::InvalidHost:
      case platform::TcpConnectError::Kind::Resolve:
        return std::unexpected(failure(TlsFailure::Resolve, fmt::format("{}: {}", options.host, error.text)));
      case platform::TcpConnectError::Kind::TimedOut:
      case platform::TcpConnectError::Kind::Os:
        return std::unexpected(failure(TlsFailure::Connect, fmt::format("{} port {}: {}", options.host, options.port,
                                                                        common::os_error_message(error.os_error))));
    }
  }
  state->fd = std::move(*connected);

  state->io_timeout = options.io_timeout;
  state->deadline = options.deadline;
  state->bio_state.fd = state->fd.get();
  state->ssl.reset(SSL_new(ctx.get()));
  BIO* bio = state->ssl ? BIO_new(socket_bio_method()) : nullptr;
  if (!bio) return std::unexpected(failure(TlsFailure::Setup, ssl_error_text()));
  BIO_set_data(bio, &state->bio_state);
  BIO_set_init(bio, 1);
  SSL_set_bio(state->ssl.get(), bio, bio);
  bool named = false;
  if (ip) {
    named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(state->ssl.get()), host.c_str()) == 1;
  } else {
    named = SSL_set1_host(state->ssl.get(), options.host.c_str()) == 1 &&
            SSL_set_tlsext_host_name(state->ssl.get(), options.host.c_str()) == 1;
  }
  if (!named) return std::unexpected(failure(TlsFailure::Setup, ssl_error_text()));
  SSL_set_connect_state(state->ssl.get());
  return TlsConnection(std::move(state));
}

std::expected<void, TlsError> TlsConnection::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto wrote = state_->drive([&](std::size_t* done) {
      return SSL_write_ex(state_->ssl.get(), bytes.data(), bytes.size(), done);
    });
    if (!wrote) return std::unexpected(wrote.error());
    bytes = bytes.subspan(*wrote);
  }
  return {};
}

std::expected<void, TlsError> TlsConnection::read_exact(std::span<std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto got = state_->drive([&](std::size_t* done) {
      return SSL_read_ex(state_->ssl.get(), bytes.data(), bytes.size(), done);
    });
    if (!got) return std::unexpected(got.error());
    bytes = bytes.subspan(*got);
  }
  return {};
}

}  // namespace game_launcher
