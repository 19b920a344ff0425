#pragma once
// Debian's nginx serving a folder over HTTPS on a free loopback port, in the foreground as
// a child held by a guard (killed and reaped when the server is dropped). Its access log
// counts the requests a run made.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/child_guard.hpp"
#include "scratch/scratch.hpp"

namespace update_test {

class NginxServer {
 public:
  // Serves `root` with the test PKI's server certificate, on `port` when given (throws when
  // that port is taken), else on a free one.
  explicit NginxServer(const std::filesystem::path& root, std::optional<int> port = std::nullopt);
  ~NginxServer();

  std::string base_url() const;  // "https://127.0.0.1:<port>"
  int port() const { return port_; }
  // Request paths from the access log, oldest first ("GET /x HTTP/1.1" -> "/x"). First a
  // marker request is made and awaited in the log: the single nginx process logs requests
  // in the order it finished them, so every earlier request is then in the log.
  std::vector<std::string> requests() const;
  void clear_log() const;

 private:
  pocklet_test::ScratchDir dir_{"nginx"};
  platform::ChildGuard child_;
  int port_ = 0;
};

}  // namespace update_test
