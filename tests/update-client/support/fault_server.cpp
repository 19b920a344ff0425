/*
 * Runs one accept thread that takes a connection, finishes the TLS handshake, reads the request
 * head and hands its path to the test's handler, which writes the raw answer through Reply. The
 * constructor has the TLS context, the listener and a wake pipe ready before it starts that
 * thread. Stopping needs two signals, because the thread may be asleep in poll or held inside a
 * stalled handler: a byte in the pipe ends the first, the flag with its condition variable the
 * second.
 */
#include "support/fault_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <stdexcept>

#include "support/test_pki.hpp"

namespace update_test {

bool FaultServer::Reply::send(std::string_view bytes) {
  while (!bytes.empty()) {
    int n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Holds up the accept thread itself, so no other connection is served meanwhile. The predicate
// makes it return at once if the stop came first.
void FaultServer::Reply::stall() {
  std::unique_lock lock(server_.mutex_);
  server_.stopped_cv_.wait(lock, [&] { return server_.stopped_; });
}

FaultServer::FaultServer(Handler handler) : handler_(std::move(handler)) {
  const TestPki& pki = test_pki();
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (ctx_ == nullptr || SSL_CTX_use_certificate_chain_file(ctx_, pki.server_cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx_, pki.server_key.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("fault server: TLS set-up failed");
  }
  listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port stays zero, so bind picks a free one and getsockname reads it back below.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_.get(), 8) != 0) {
    throw std::runtime_error("fault server: cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("fault server: pipe failed");
  wake_read_.reset(fds[0]);
  wake_write_.reset(fds[1]);
  // Started last, since serve() uses the context, the listener and the pipe straight away.
  thread_ = std::thread([this] { serve(); });
}

FaultServer::~FaultServer() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  stopped_cv_.notify_all();
  (void)!::write(wake_write_.get(), "x", 1);
  thread_.join();
  // Freed only after the join, as the thread makes its SSL objects from this context.
  SSL_CTX_free(ctx_);
}

std::string FaultServer::base_url() const { return fmt::format("https://127.0.0.1:{}", port_); }

void FaultServer::serve() {
  for (;;) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Checked before the listener, so a connection still waiting at the stop is not served.
    if (fds[1].revents != 0) return;
    platform::UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) continue;
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, conn.get());
    if (SSL_accept(ssl) == 1) {
      std::string request;
      char buffer[4096];
      // Stops at the blank line that ends the headers; a request body is not waited for.
      while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      std::size_t first_space = request.find(' ');
      std::size_t second_space = request.find(' ', first_space + 1);
      // "GET /x HTTP/1.1" has spaces at 3 and 6, so the path is substr(4, 2), "/x". A request
      // without two spaces is neither counted nor handled.
      if (first_space != std::string::npos && second_space != std::string::npos) {
        // Counted before the handler runs, so a stalled request already shows in requests().
        ++requests_;
        Reply reply(ssl, *this);
        handler_(request.substr(first_space + 1, second_space - first_space - 1), reply);
      }
      SSL_shutdown(ssl);
    }
    // SSL_set_fd leaves the descriptor with conn, which closes it at the end of this pass.
    SSL_free(ssl);
  }
}

}  // namespace update_test
