#include "game-launcher/tls_connection.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <vector>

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

// The anchor in PEM (the first certificate) or DER form.
X509Ptr load_anchor(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  std::vector<char> bytes;
  bytes.reserve(4096);
  char chunk[4096];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    bytes.insert(bytes.end(), chunk, chunk + in.gcount());
    if (bytes.size() > kMaxAnchorBytes) return nullptr;
  }
  if (bytes.empty()) return nullptr;
  if (BIO* bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()))) {
    X509Ptr pem(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    if (pem) return pem;
  }
  ERR_clear_error();
  const auto* der = reinterpret_cast<const unsigned char*>(bytes.data());
  X509Ptr cert(d2i_X509(nullptr, &der, static_cast<long>(bytes.size())));
  ERR_clear_error();
  return cert;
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

// Waits until the socket is ready for `events` or the deadline passes.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

platform::UniqueFd connect_one(const addrinfo& address, std::chrono::milliseconds timeout) {
  platform::UniqueFd fd(::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                                 address.ai_protocol));
  if (!fd) return {};
  if (::connect(fd.get(), address.ai_addr, address.ai_addrlen) == 0) return fd;
  if (errno != EINPROGRESS) return {};
  if (!wait_ready(fd.get(), POLLOUT, Clock::now() + timeout)) return {};
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return {};
  return fd;
}

}  // namespace

std::string_view tls_failure_text(TlsFailure failure) {
  switch (failure) {
    case TlsFailure::BadServerName: return "invalid server name";
    case TlsFailure::TrustAnchor: return "trust anchor unreadable";
    case TlsFailure::Resolve: return "name resolution failed";
    case TlsFailure::Connect: return "no address accepted the connection";
    case TlsFailure::Setup: return "TLS session could not be created";
    case TlsFailure::Handshake: return "TLS handshake or certificate check failed";
    case TlsFailure::TimedOut: return "timed out";
    case TlsFailure::Closed: return "connection closed early";
    case TlsFailure::Io: return "read or write failed";
  }
  return "unknown";
}

struct TlsConnection::State {
  platform::UniqueFd fd;
  SocketBioState bio_state;
  std::unique_ptr<SSL, SslFree> ssl;
  std::chrono::milliseconds io_timeout{};

  // Runs one SSL call until it completes, waiting for the socket as it asks.
  template <class Op>
  std::expected<std::size_t, TlsFailure> drive(Op op) {
    const auto deadline = Clock::now() + io_timeout;
    for (;;) {
      std::size_t done = 0;
      ERR_clear_error();
      errno = 0;
      const int result = op(&done);
      if (result == 1) return done;
      const int error = SSL_get_error(ssl.get(), result);
      short events = 0;
      if (error == SSL_ERROR_WANT_READ) events = POLLIN;
      if (error == SSL_ERROR_WANT_WRITE) events = POLLOUT;
      if (events != 0) {
        if (!wait_ready(fd.get(), events, deadline)) return std::unexpected(TlsFailure::TimedOut);
        continue;
      }
      ERR_clear_error();
      if (!SSL_is_init_finished(ssl.get()) && error == SSL_ERROR_SSL) return std::unexpected(TlsFailure::Handshake);
      if (error == SSL_ERROR_ZERO_RETURN || bio_state.eof) return std::unexpected(TlsFailure::Closed);
      if (!SSL_is_init_finished(ssl.get())) return std::unexpected(TlsFailure::Handshake);
      return std::unexpected(TlsFailure::Io);
    }
  }
};

TlsConnection::TlsConnection(std::unique_ptr<State> state) : state_(std::move(state)) {}
TlsConnection::TlsConnection(TlsConnection&&) noexcept = default;
TlsConnection& TlsConnection::operator=(TlsConnection&&) noexcept = default;
TlsConnection::~TlsConnection() = default;

std::expected<TlsConnection, TlsFailure> TlsConnection::connect(const TlsClientOptions& options) {
  const bool ip = is_ip_address(options.host);
  if (!ip && !is_dns_name(options.host)) return std::unexpected(TlsFailure::BadServerName);
  X509Ptr anchor = load_anchor(options.trust_anchor);
  if (!anchor) return std::unexpected(TlsFailure::TrustAnchor);

  std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) return std::unexpected(TlsFailure::Setup);
  // The context's store starts empty and the system's roots are never loaded: the anchor is
  // the only certificate trusted.
  if (X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), anchor.get()) != 1) {
    return std::unexpected(TlsFailure::Setup);
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(options.port);
  if (::getaddrinfo(options.host.c_str(), port.c_str(), &hints, &found) != 0 || !found) {
    return std::unexpected(TlsFailure::Resolve);
  }
  auto state = std::make_unique<State>();
  for (const addrinfo* address = found; address && !state->fd; address = address->ai_next) {
    state->fd = connect_one(*address, options.connect_timeout);
  }
  ::freeaddrinfo(found);
  if (!state->fd) return std::unexpected(TlsFailure::Connect);

  state->io_timeout = options.io_timeout;
  state->bio_state.fd = state->fd.get();
  state->ssl.reset(SSL_new(ctx.get()));
  BIO* bio = state->ssl ? BIO_new(socket_bio_method()) : nullptr;
  if (!bio) return std::unexpected(TlsFailure::Setup);
  BIO_set_data(bio, &state->bio_state);
  BIO_set_init(bio, 1);
  SSL_set_bio(state->ssl.get(), bio, bio);
  bool named = false;
  if (ip) {
    named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(state->ssl.get()), options.host.c_str()) == 1;
  } else {
    named = SSL_set1_host(state->ssl.get(), options.host.c_str()) == 1 &&
            SSL_set_tlsext_host_name(state->ssl.get(), options.host.c_str()) == 1;
  }
  if (!named) return std::unexpected(TlsFailure::Setup);
  SSL_set_connect_state(state->ssl.get());
  return TlsConnection(std::move(state));
}

std::expected<void, TlsFailure> TlsConnection::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto wrote = state_->drive([&](std::size_t* done) {
      return SSL_write_ex(state_->ssl.get(), bytes.data(), bytes.size(), done);
    });
    if (!wrote) return std::unexpected(wrote.error());
    bytes = bytes.subspan(*wrote);
  }
  return {};
}

std::expected<void, TlsFailure> TlsConnection::read_exact(std::span<std::uint8_t> bytes) {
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
