#include "servers/account_server.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>

#include "scratch/scratch.hpp"
#include "platform/signals.hpp"
#include "support/process.hpp"

namespace launcher_test {

namespace {

void must(const std::vector<std::string>& argv) {
  if (update_test::run_capture(argv).exit_code != 0) throw std::runtime_error("openssl failed: " + argv.at(1));
}

}  // namespace

const AccountPki& account_pki() {
  static std::unique_ptr<pocklet_test::ScratchDir> folder;
  static std::unique_ptr<AccountPki> pki;
  if (pki) return *pki;
  folder = std::make_unique<pocklet_test::ScratchDir>("account-pki");
  auto at = [&](const std::string& name) { return (folder->path() / name).string(); };
  auto make_ca = [&](const std::string& stem, const std::string& name) {
    must({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
          at(stem + ".key"), "-out", at(stem + ".pem"), "-days", "2", "-subj", "/CN=" + name, "-addext",
          "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    must({"openssl", "x509", "-in", at(stem + ".pem"), "-outform", "DER", "-out", at(stem + ".der")});
  };
  auto make_server = [&](const std::string& stem, const std::string& names) {
    must({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
          at(stem + ".key"), "-out", at(stem + ".csr"), "-subj", "/CN=account test server"});
    {
      FILE* ext = std::fopen(at(stem + ".cnf").c_str(), "w");
      std::fprintf(ext, "subjectAltName=%s\nbasicConstraints=CA:FALSE\n", names.c_str());
      std::fclose(ext);
    }
    must({"openssl", "x509", "-req", "-in", at(stem + ".csr"), "-CA", at("ca.pem"), "-CAkey", at("ca.key"),
          "-CAcreateserial", "-out", at(stem + ".pem"), "-days", "2", "-extfile", at(stem + ".cnf")});
  };
  make_ca("ca", "Account Test CA");
  make_ca("other", "Unrelated Test CA");
  make_server("server", "IP:127.0.0.1,DNS:localhost");
  make_server("wrong", "DNS:other.example");
  pki = std::make_unique<AccountPki>(AccountPki{at("ca.pem"), at("ca.der"), at("other.der"), at("server.pem"),
                                                at("server.key"), at("wrong.pem"), at("wrong.key")});
  return *pki;
}

Bytes raw_frame(const Bytes& payload, std::optional<std::uint32_t> length) {
  const std::uint32_t n = length.value_or(static_cast<std::uint32_t>(payload.size()));
  Bytes frame{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
              static_cast<std::uint8_t>(n)};
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

Bytes reply_frame(std::uint8_t flag, const std::string& message, const Bytes& extra) {
  Bytes payload{flag};
  for (int i = 0; i < 8; ++i) payload.push_back(static_cast<std::uint8_t>(std::uint64_t{message.size()} >> (8 * i)));
  payload.insert(payload.end(), message.begin(), message.end());
  payload.insert(payload.end(), extra.begin(), extra.end());
  return raw_frame(payload);
}

std::optional<Bytes> AccountServer::Session::read_frame() {
  auto read_exact = [&](std::uint8_t* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
      std::size_t got = 0;
      if (SSL_read_ex(ssl_, data + done, size - done, &got) != 1) return false;
      done += got;
    }
    return true;
  };
  Bytes frame(4);
  if (!read_exact(frame.data(), 4)) return std::nullopt;
  const std::uint32_t n = (std::uint32_t{frame[0]} << 24) | (std::uint32_t{frame[1]} << 16) |
                          (std::uint32_t{frame[2]} << 8) | frame[3];
  if (n > (1u << 20)) return std::nullopt;
  frame.resize(4 + n);
  if (!read_exact(frame.data() + 4, n)) return std::nullopt;
  std::lock_guard lock(server_.mutex_);
  server_.frames_.push_back(frame);
  return frame;
}

bool AccountServer::Session::send(const Bytes& bytes) {
  std::size_t written = 0;
  return bytes.empty() || SSL_write_ex(ssl_, bytes.data(), bytes.size(), &written) == 1;
}

void AccountServer::Session::trickle(const Bytes& bytes, std::chrono::milliseconds interval) {
  for (const std::uint8_t byte : bytes) {
    std::size_t written = 0;
    if (SSL_write_ex(ssl_, &byte, 1, &written) != 1 || !server_.sleep_unless_stopped(interval)) return;
  }
}

void AccountServer::Session::stall() { server_.wait_for_stop(); }

void AccountServer::wait_for_stop() {
  std::unique_lock lock(mutex_);
  stopped_cv_.wait(lock, [&] { return stopped_; });
}

bool AccountServer::sleep_unless_stopped(std::chrono::milliseconds time) {
  std::unique_lock lock(mutex_);
  return !stopped_cv_.wait_for(lock, time, [&] { return stopped_; });
}

void AccountServer::trickle_raw(int fd) {
  // A handshake record of 16 KiB announced, its body never finished.
  Bytes record{0x16, 0x03, 0x03, 0x40, 0x00};
  record.resize(16 * 1024 + 5, 0x00);
  for (const std::uint8_t byte : record) {
    if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1 || !sleep_unless_stopped(options_.trickle_before_handshake)) return;
  }
}

AccountServer::AccountServer(Handler handler, Options options)
    : handler_(std::move(handler)), options_(std::move(options)) {
  platform::ignore_sigpipe();  // a client that left must not end the test program
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (!ctx_) throw std::runtime_error("SSL_CTX_new failed");
  if (options_.max_version != 0) {
    // An old server: its protocol is below every security level but 0.
    SSL_CTX_set_security_level(ctx_, 0);
    SSL_CTX_set_cipher_list(ctx_, "DEFAULT:@SECLEVEL=0");
    SSL_CTX_set_min_proto_version(ctx_, TLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx_, options_.max_version);
  }
  if (SSL_CTX_use_certificate_file(ctx_, options_.cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx_, options_.key.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("cannot load the server certificate");
  }
  listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener_.get(), 8) != 0 ||
      ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error("cannot listen on loopback");
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

AccountServer::~AccountServer() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  stopped_cv_.notify_all();
  ::shutdown(listener_.get(), SHUT_RDWR);
  thread_.join();
  SSL_CTX_free(ctx_);
}

std::vector<Bytes> AccountServer::frames() const {
  std::lock_guard lock(mutex_);
  return frames_;
}

void AccountServer::serve() {
  for (;;) {
    platform::UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) return;
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return;
    }
    ++connections_;
    if (options_.stall_before_handshake) {
      wait_for_stop();
      return;
    }
    if (options_.trickle_before_handshake.count() > 0) {
      trickle_raw(client.get());
      continue;
    }
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx_), SSL_free);
    SSL_set_fd(ssl.get(), client.get());
    if (SSL_accept(ssl.get()) != 1) continue;
    ++handshakes_;
    Session session(ssl.get(), *this);
    handler_(session);
  }
}

}  // namespace launcher_test
