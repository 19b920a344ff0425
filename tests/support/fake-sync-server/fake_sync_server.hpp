#pragma once
// A stand-in for the world's sync server on 127.0.0.1 (any free port). Each accepted
// connection runs the next script of steps: expect the exact bytes of a client frame, send
// frames (whole, split into chunks, with gaps), wait for a gate the test opens, close.
// Every byte the client sends is recorded and checked against the script; anything that
// does not match, or arrives after the script has ended, is a failure the test can read.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace fake_sync_server {

using Bytes = std::vector<std::uint8_t>;

// --- Frames, written out byte by byte from the server's format (independent of the client) ---
// A frame with the given id and payload; `total` overrides the header's length field.
Bytes frame(std::uint32_t id, std::span<const std::uint8_t> payload);
Bytes frame_with_total(std::uint32_t id, std::uint32_t total, std::span<const std::uint8_t> payload);
Bytes hello_reply();
Bytes login_reply(std::int32_t result);
Bytes upload_reply(std::uint32_t result);
// Total 4924: 12 bytes before the record, the 4904 record bytes, 8 bytes after.
Bytes download_reply(std::span<const std::uint8_t> record);
Bytes server_notice();
// What a correct client sends.
Bytes client_hello();
Bytes client_download();
Bytes client_upload(std::span<const std::uint8_t> record);
Bytes client_login(std::string_view user_name, std::string_view password);

class Script {
 public:
  // Reads exactly bytes.size() bytes and compares them; `what` names the step in failures.
  Script& expect(Bytes bytes, std::string what);
  // Reads one whole frame (header, then total - 8 bytes) and checks its id only.
  Script& expect_frame(std::uint32_t id, std::string what);
  // Sends bytes; with `chunks` the bytes go out in pieces of those sizes (the rest last),
  // each followed by `gap`.
  Script& send(Bytes bytes, std::vector<std::size_t> chunks = {},
               std::chrono::milliseconds gap = std::chrono::milliseconds(0));
  // Blocks until the test calls open_gate(name).
  Script& wait_gate(std::string name);
  // Closes the connection (the client sees end of stream).
  Script& close();

  // The usual run: hello, login with these credentials answered by `login_result`, upload
  // answered by 0, download answered with `download_record`; then the connection is held.
  static Script whole_session(std::string_view user_name, std::string_view password,
                              std::span<const std::uint8_t> download_record, std::int32_t login_result = 0);

  struct Step {
    enum class Kind { Expect, ExpectFrame, Send, Gate, Close } kind;
    Bytes bytes;
    std::uint32_t id = 0;
    std::string name;
    std::vector<std::size_t> chunks;
    std::chrono::milliseconds gap{0};
  };
  std::vector<Step> steps;
};

class FakeSyncServer {
 public:
  // Serves one connection per script, in order; further connections are closed at once.
  explicit FakeSyncServer(std::vector<Script> scripts);
  explicit FakeSyncServer(Script script) : FakeSyncServer(std::vector<Script>{std::move(script)}) {}
  FakeSyncServer(const FakeSyncServer&) = delete;
  FakeSyncServer& operator=(const FakeSyncServer&) = delete;
  ~FakeSyncServer();

  std::uint16_t port() const { return port_; }
  void open_gate(const std::string& name);

  // Whole frames the client sent, in order (also those matched by expect()).
  std::vector<Bytes> received_frames() const;
  // Mismatches, missing bytes and bytes after the end of a script.
  std::vector<std::string> failures() const;
  // Connections accepted so far.
  int connections() const;
  // Waits until every script has run to its end (or `timeout` passes); true when they have.
  bool wait_scripts_done(std::chrono::milliseconds timeout) const;
  // Waits until the client has closed the current connection (or `timeout` passes).
  bool wait_client_closed(std::chrono::milliseconds timeout) const;

 private:
  void serve();
  void run_script(int fd, const Script& script);
  bool read_exact(int fd, std::uint8_t* out, std::size_t length, const std::string& what);
  void drain_after_script(int fd);
  void fail(std::string text);
  bool stopping() const;

  std::vector<Script> scripts_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::set<std::string> open_gates_;
  std::vector<Bytes> frames_;
  std::vector<std::string> failures_;
  int connections_ = 0;
  int scripts_done_ = 0;
  bool client_closed_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace fake_sync_server
