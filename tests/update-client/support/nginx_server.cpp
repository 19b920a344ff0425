/*
 * Writes an nginx configuration into a scratch folder, starts nginx on it and keeps the child only
 * once it both listens and still runs. What was requested is read back from the access log, whose
 * line format the configuration sets and requests() parses. The log grows over the server's life
 * until clear_log() empties it.
 */
#include "support/nginx_server.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <sstream>
#include <stdexcept>

#include "support/process.hpp"
#include "update-client/http_source.hpp"
#include "support/test_pki.hpp"

namespace update_test {

NginxServer::NginxServer(const std::filesystem::path& root, std::optional<int> port) {
  const TestPki& pki = test_pki();
  std::filesystem::create_directories(dir_ / "tmp");
  // A given port gets one try; otherwise up to five, each with a new port, because a free port can
  // be taken before nginx binds it.
  for (int attempt = 0; attempt < (port ? 1 : 5) && !child_.valid(); ++attempt) {
    port_ = port.value_or(free_loopback_port());
    // Another server on the port would answer in nginx's place.
    if (accepts_connections(port_)) {
      if (port) throw std::runtime_error(fmt::format("127.0.0.1:{} is already in use", port_));
      continue;
    }
    std::string d = dir_.path().string();
    // The doubled braces come out as single ones in the file. The "counted" format begins with the
    // request line, so the first two words of each log line are method and path.
    std::ofstream(dir_ / "nginx.conf") << fmt::format(
        R"(daemon off;
master_process off;
worker_processes 1;
{user}
error_log {d}/error.log;
pid {d}/nginx.pid;
events {{ worker_connections 64; }}
http {{
  access_log {d}/access.log;
  log_format counted '$request $status $body_bytes_sent';
  client_body_temp_path {d}/tmp/body;
  proxy_temp_path {d}/tmp/proxy;
  fastcgi_temp_path {d}/tmp/fastcgi;
  uwsgi_temp_path {d}/tmp/uwsgi;
  scgi_temp_path {d}/tmp/scgi;
  default_type application/octet-stream;
  sendfile on;
  server {{
    listen 127.0.0.1:{port} ssl;
    ssl_certificate {cert};
    ssl_certificate_key {key};
    access_log {d}/access.log counted;
    root {root};
  }}
}}
)",
        fmt::arg("user", ::geteuid() == 0 ? "user root root;" : ""), fmt::arg("d", d), fmt::arg("port", port_),
        fmt::arg("cert", pki.server_cert.string()), fmt::arg("key", pki.server_key.string()),
        fmt::arg("root", root.string()));
    auto child = platform::spawn({"nginx", "-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log"});
    if (!child) throw std::runtime_error("cannot start nginx");
    const bool listening = wait_for_port(port_, 20);
    // Asked after the port check: if another server won the port, the connection succeeds but
    // nginx has exited on its failed bind.
    auto state = child->poll();
    const bool running = state && *state == platform::ChildState::Running;
    // Listening and still running: nginx holds the port, not a server that took it meanwhile.
    if (listening && running) {
      // A valid child_ ends the loop. A child that is not moved here is dropped with this pass,
      // and the next one starts afresh.
      child_ = std::move(*child);
    } else if (running) {
      throw std::runtime_error("nginx did not start listening");
    }
  }
  if (!child_.valid()) throw std::runtime_error("nginx failed to start; see its error.log");
}

// Members go in reverse order of declaration, so child_ ends nginx before dir_, which holds its
// configuration and logs, is destroyed.
NginxServer::~NginxServer() = default;

std::string NginxServer::base_url() const { return fmt::format("https://127.0.0.1:{}", port_); }

std::vector<std::string> NginxServer::requests() const {
  // Numbered across all servers in the process, so a marker left by an earlier call is not taken
  // for this one.
  static int serial = 0;
  std::string marker = fmt::format("/__settled__{}", ++serial);
  update_client::HttpOptions options;
  options.ca_file = test_pki().ca_cert;
  update_client::HttpSource probe(base_url(), options);
  (void)probe.get(marker.substr(1), 1024);  // a 404, logged like any request
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Reads the whole log again on each pass, since the marker's line may not be written yet; paths
  // gathered in a pass without it are thrown away.
  for (;;) {
    std::vector<std::string> paths;
    std::ifstream log(dir_ / "access.log");
    std::string line;
    while (std::getline(log, line)) {
      std::istringstream words(line);
      std::string method, path;
      words >> method >> path;
      if (path.starts_with("/__settled__")) {
        // With /a, /__settled__1, /b, /__settled__2 in the log, the second call skips the first
        // marker and returns /a and /b.
        if (path == marker) return paths;
        continue;
      }
      paths.push_back(path);
    }
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("nginx never logged " + marker);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Truncates the file in place rather than removing it, because nginx keeps it open and goes on
// appending to the same file.
void NginxServer::clear_log() const { std::ofstream(dir_ / "access.log", std::ios::trunc); }

}  // namespace update_test
