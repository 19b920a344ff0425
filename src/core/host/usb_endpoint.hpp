#pragma once
// The emulated USB cable's server side: one UNIX-domain socket per emulation, named
// "<pid>.sock" in the endpoint folder, an accept thread and one thread per client.
//
// Endpoint folder and stale files: libpocklet's endpoint-folder rule (libpocklet/emu_dir.h),
// the one its clients keep, so both sides always meet. Missing folders are made with mode 0700.
// The socket listens before it takes its endpoint name (bound as "<pid>.bind", then renamed).
//
// A client is served only when its user id (SO_PEERCRED) is this process's or root's (the
// device helper runs as root). One client holds the cable at a time; the others are closed
// at once. A client reads the hello ("VREL2USB", version 3, flags bit 0 = cable plugged,
// identity), then sends requests (endpoint, token, 32-bit length, payload) and gets one reply
// each; every request goes to the emulation thread and waits for its answer there. A request
// announcing more than 4096 payload bytes ends the connection before anything is allocated.
//
// A client's end is one log line, but one that ends before a byte of a request (refused, or
// gone after the hello; any local user can make those by the hundred a second) goes through
// QuietConnections: the first of a minute as it is, the others as one count.
//
// `UsbEndpoint` owns everything it started: dropping it removes the endpoint file, stops the
// accept thread, ends every client connection and waits for all their threads, so a restart
// of the emulation leaves nothing behind. While the file exists the socket listens.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "core/host/quiet_connections.hpp"
#include "core/host/usb_request_reader.hpp"
#include "core/usb_host_link.hpp"
#include "platform/event_wake.hpp"
#include "platform/stop_wake.hpp"

namespace core::host {


// The folder described above; the error says why the rule names none.
std::expected<std::filesystem::path, std::string> usb_endpoint_folder();

// Removes the endpoint files of `folder` that nobody serves, by the rule clients keep too
// (pocklet_emu_remove_if_stale): only this user's "*.sock" sockets whose connect is refused,
// regular "*.port" files whose 127.0.0.1 port refuses, and "<pid>.bind" sockets of publishers
// that are gone. Other files stay, and nothing but a regular file is opened, never blocking.
void sweep_endpoint_folder(const std::filesystem::path& folder);

class UsbEndpoint {
 public:
  ~UsbEndpoint();
  UsbEndpoint(const UsbEndpoint&) = delete;
  UsbEndpoint& operator=(const UsbEndpoint&) = delete;

  const std::filesystem::path& file() const { return file_; }
  // Client threads still running (for tests of the teardown).
  std::size_t client_threads();

  // Creates the folder, sweeps it, binds "<pid>.sock" and starts accepting. `allowed_uid` is
  // the user besides root whose clients are served (this process's effective user id by default).
  static std::expected<std::unique_ptr<UsbEndpoint>, std::string> publish(std::shared_ptr<UsbEndpointShared> shared,
                                                                           const std::filesystem::path& folder,
                                                                           uid_t allowed_uid);
  static std::expected<std::unique_ptr<UsbEndpoint>, std::string> publish(std::shared_ptr<UsbEndpointShared> shared);

 private:
  struct Client {
    int fd = -1;  // -1 once the client thread closed it
    std::thread thread;
    bool finished = false;
  };

  UsbEndpoint(std::shared_ptr<UsbEndpointShared> shared, std::filesystem::path file, int listen_fd, uid_t allowed_uid);
  void accept_loop();
  void serve(Client* client);
  void reap_finished_locked();
  void quiet_client_ended(const std::string& why);
  // The time-out of the accept thread's poll, in ms (-1: none), and the count once it is due.
  int accept_timeout();
  void log_quiet_count_due();

  std::shared_ptr<UsbEndpointShared> shared_;
  std::filesystem::path file_;
  int listen_fd_;
  uid_t allowed_uid_;
  std::atomic<bool> stopping_{false};
  // Wakes the accept thread, which otherwise sleeps until a client connects.
  std::stop_source stop_;
  platform::StopWake stop_wake_{stop_.get_token()};
  std::mutex clients_mutex_;
  std::list<Client> clients_;
  std::mutex quiet_mutex_;
  QuietConnections quiet_{"USB endpoint client disconnected: ", "USB endpoint clients disconnected before a request"};
  // Wakes the accept thread when a count is held back, so it is logged when due.
  platform::EventWake quiet_wake_;
  std::thread accept_thread_;
};

}  // namespace core::host
