#pragma once
// A small TLS server on loopback that answers each request the way a test scripts it:
// a body cut short, a stall, a redirect, more bytes than announced. One connection at a
// time; every answer closes its connection. Dropping the server wakes a stalled handler,
// then stops and joins the accept thread.

#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/unique_fd.hpp"

namespace update_test {

class FaultServer {
 public:
  class Reply {
   public:
    Reply(SSL* ssl, FaultServer& server) : ssl_(ssl), server_(server) {}
    // Writes bytes as they stand (status line and headers included); false once the peer left.
    bool send(std::string_view bytes);
    // Blocks until the server is dropped.
    void stall();

   private:
    SSL* ssl_;
    FaultServer& server_;
  };
  // Called with the request path ("/x") of every request.
  using Handler = std::function<void(const std::string& path, Reply& reply)>;

  explicit FaultServer(Handler handler);
  ~FaultServer();
  FaultServer(const FaultServer&) = delete;
  FaultServer& operator=(const FaultServer&) = delete;

  std::string base_url() const;
  int port() const { return port_; }
  int requests() const { return requests_; }

 private:
  void serve();

  Handler handler_;
  SSL_CTX* ctx_ = nullptr;
  platform::UniqueFd listener_;
  platform::UniqueFd wake_read_;
  platform::UniqueFd wake_write_;
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::mutex mutex_;
  std::condition_variable stopped_cv_;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace update_test
