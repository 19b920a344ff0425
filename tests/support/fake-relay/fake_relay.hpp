#pragma once
// A relay on 127.0.0.1 that speaks the relay protocol: it checks each client's 8-byte hello,
// answers Hello with Welcome and the next friend code of its list, pairs a client that sends
// Join with the client owning that code (Paired to both), forwards Edges between paired
// clients (after an optional delay, as a slow network would), and tells the remaining client
// PeerLeft when its peer sends Leave or disconnects. A client whose bytes do not decode is
// disconnected. Tests can also send any message or raw bytes to a client and read everything
// each client sent.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "netplay/relay_message.hpp"
#include "platform/unique_fd.hpp"

namespace fake_relay {

struct Options {
  std::chrono::milliseconds forward_delay{0};
  std::vector<std::string> codes = {"ABC234", "XYZ789", "HJK456", "MNP567"};
};

class FakeRelay {
 public:
  explicit FakeRelay(Options options = {});
  ~FakeRelay();
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;

  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Clients are numbered in the order they connected, from 0.
  std::size_t clients() const;
  std::vector<std::uint8_t> hello(std::size_t client) const;
  std::vector<netplay::RelayMessage> received(std::size_t client) const;
  bool connected(std::size_t client) const;

  void send(std::size_t client, const netplay::RelayMessage& message);
  void send_raw(std::size_t client, const std::vector<std::uint8_t>& bytes);
  void disconnect(std::size_t client);

  // Polls `condition` every millisecond until it holds or `timeout` passes.
  static bool wait_until(const std::function<bool()>& condition,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  struct Client {
    platform::UniqueFd fd;
    std::vector<std::uint8_t> hello;
    std::vector<std::uint8_t> buffer;
    std::vector<netplay::RelayMessage> received;
    std::optional<std::string> code;
    std::optional<std::size_t> peer;
  };
  struct Delayed {
    std::chrono::steady_clock::time_point due;
    std::size_t client;
    std::vector<std::uint8_t> bytes;
  };

  void run();
  void accept_clients();
  void read_client(std::size_t index);
  void handle(std::size_t index, const netplay::RelayMessage& message);
  void write_locked(std::size_t index, const std::vector<std::uint8_t>& bytes);
  void drop_locked(std::size_t index);
  void forward_due();

  Options options_;
  platform::UniqueFd listener_;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::vector<Client> clients_;
  std::deque<Delayed> delayed_;
  std::size_t next_code_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A relay address whose connections never complete: a listener with a full backlog, so the
// kernel drops further connection attempts and a client keeps waiting.
class StalledListener {
 public:
  StalledListener();
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  platform::UniqueFd listener_;
  std::vector<platform::UniqueFd> fillers_;
  std::uint16_t port_ = 0;
};

}  // namespace fake_relay
