#pragma once
// A fake of the emulator's USB endpoint server, speaking the real bytes over a real socket:
// a UNIX-domain socket published as <folder>/<stem>.sock, or a TCP port on 127.0.0.1 whose
// number is written to <folder>/<stem>.port.
//
// On every connection it sends the hello ("VREL2USB", version 3, flags bit 0 = cable plugged,
// 32-bit identity length, identity), then answers each request (endpoint byte, token byte,
// 32-bit length, payload) with one reply: 0 Ack, 1 Nak, 2 Stall, 3 Data + 32-bit length +
// bytes, 4 Detached. Requests on endpoint 1 drive a BulkOnlyTarget in front of the given
// HandheldModel: Out payloads go to the target (Ack, or Stall when refused), In requests get
// the target's next packet of at most 64 bytes (Nak when it has none). Setup requests and
// other endpoints get Stall; a token above 2 ends the connection. Like the emulator, it serves
// one client at a time and closes any other connection right after accepting it; with the
// cable unplugged it sends the hello and closes, and unplugging it during a connection closes
// that connection at its next request.
//
// Scripted replies take the place of the device's answer for the next requests, in order, so
// a test can inject Nak runs, Stall, Detached, malformed replies, a closed connection or an
// endpoint that stops answering.
//
// The server runs on its own thread from construction; the destructor stops and joins it and
// removes the endpoint file.

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "handheld-model/handheld_model.hpp"

namespace pocklet_test {

enum class EndpointKind { Unix, Tcp };

struct FakeEndpointOptions {
  EndpointKind kind = EndpointKind::Unix;
  std::string stem = "fake";  // file name without its ending
  std::string magic = "VREL2USB";
  std::uint16_t version = 3;
  bool cable_plugged = true;
  std::string identity = "fake handheld";
};

// One reply that replaces the device's answer to one request.
struct ScriptedReply {
  // Device: the device's own answer. Silence: no answer to this request nor to any later one
  // of the connection, which stays open until the client closes it.
  enum class Kind { Nak, Stall, Detached, Raw, Close, Device, Silence };
  Kind kind = Kind::Nak;
  std::vector<std::uint8_t> raw;  // Raw: the exact bytes sent as the reply

  static ScriptedReply nak() { return {Kind::Nak, {}}; }
  static ScriptedReply stall() { return {Kind::Stall, {}}; }
  static ScriptedReply detached() { return {Kind::Detached, {}}; }
  static ScriptedReply close() { return {Kind::Close, {}}; }
  static ScriptedReply device() { return {Kind::Device, {}}; }
  static ScriptedReply silence() { return {Kind::Silence, {}}; }
  static ScriptedReply bytes(std::vector<std::uint8_t> raw) { return {Kind::Raw, std::move(raw)}; }
  // A Data reply carrying `payload` (its length is the payload's).
  static ScriptedReply data(const std::vector<std::uint8_t>& payload);
};

struct RecordedRequest {
  std::uint8_t endpoint = 0;
  std::uint8_t token = 0;
  std::vector<std::uint8_t> payload;
};

class FakeEndpoint {
 public:
  // Publishes the endpoint in `folder` (which must exist) and starts serving. Throws
  // std::runtime_error when the socket cannot be set up.
  FakeEndpoint(std::filesystem::path folder, HandheldModel& model, FakeEndpointOptions options = {});
  ~FakeEndpoint();
  FakeEndpoint(const FakeEndpoint&) = delete;
  FakeEndpoint& operator=(const FakeEndpoint&) = delete;

  // The published endpoint file, and the handle name libpocklet gives it ("emu:" + path).
  const std::filesystem::path& file() const { return file_; }
  std::string handle_name() const { return "emu:" + file_.string(); }

  // Appends `count` copies of `reply` to the script.
  void script(const ScriptedReply& reply, int count = 1);
  // Cable state: sent in the next hello; unplugging also ends a served connection at its
  // next request.
  void set_cable_plugged(bool plugged) { cable_plugged_ = plugged; }

  // Every request received, in order (scripted ones included).
  std::vector<RecordedRequest> requests() const;
  void clear_requests();
  // Connections accepted, and connections that got to the request loop.
  int accepted() const { return accepted_; }
  int served() const { return served_; }

  BulkOnlyTarget& target() { return target_; }

 private:
  void run();
  // Sends the hello; false when the connection is to be closed right after it.
  bool greet(int fd);
  // Reads and answers one request; false when the connection is to be closed.
  bool handle_request(int fd);
  bool answer(int fd, const RecordedRequest& request);

  std::filesystem::path file_;
  FakeEndpointOptions options_;
  BulkOnlyTarget target_;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  std::atomic<bool> cable_plugged_;
  std::atomic<int> accepted_{0};
  std::atomic<int> served_{0};
  bool silent_ = false;  // the served connection gets no more answers (server thread only)
  mutable std::mutex mutex_;
  std::deque<ScriptedReply> script_;
  std::vector<RecordedRequest> requests_;
  std::thread thread_;
};

}  // namespace pocklet_test
