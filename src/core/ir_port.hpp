#pragma once
// The emulation thread's view of the infrared link: what the window gets to steer it
// (IrCommand sender and the shared IrLinkStatus, handed over in EmuEvent::IrLinkReady), the
// pins adapter that puts infrared light on the machine's pins, and the rollback control the
// batch loop asks once per batch.
//
// `InertInfraredPort` is a link that never links: its commands are accepted and ignored, its
// status stays all zero, it leaves the button pins as they are and never asks for a rollback.
// A real link implements the same interface.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "common/channel.hpp"
#include "core/pacing.hpp"
#include "core/pins.hpp"

namespace core {

namespace ir_command {
struct GoLocal {};
struct GoOnline { std::string relay; };         // "host:port"
struct LinkNearby { std::string address; };     // "127.0.0.1:<port>"
struct Unlink {};
struct Join { std::array<std::uint8_t, 6> code{}; };
struct Leave {};
struct Shutdown {};
}  // namespace ir_command

using IrCommand = std::variant<ir_command::GoLocal, ir_command::GoOnline, ir_command::LinkNearby, ir_command::Unlink,
                               ir_command::Join, ir_command::Leave, ir_command::Shutdown>;

// Written by the link thread (shutting_down by the link's owner), read by the window.
struct IrLinkStatus {
  std::atomic<std::uint64_t> generation{0};
  // The six code bytes given by the relay, first character in the lowest byte; 0 = none.
  // One word, so a reader never sees part of an old code with part of a new one.
  std::atomic<std::uint64_t> friend_code{0};
  std::atomic<bool> linked{false};
  std::atomic<bool> has_code{false};
  std::atomic<bool> online{false};
  std::atomic<std::uint8_t> link_state{0};  // 0 idle, 1 linking, 2 the last attempt failed
  std::atomic<bool> shutting_down{false};
};

inline std::uint64_t pack_friend_code(const std::array<std::uint8_t, 6>& code) {
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < code.size(); ++i) word |= std::uint64_t{code[i]} << (8 * i);
  return word;
}
inline std::array<std::uint8_t, 6> unpack_friend_code(std::uint64_t word) {
  std::array<std::uint8_t, 6> code{};
  for (std::size_t i = 0; i < code.size(); ++i) code[i] = static_cast<std::uint8_t>(word >> (8 * i));
  return code;
}

// The payload of EmuEvent::IrLinkReady.
struct IrLinkHandles {
  common::Sender<IrCommand> commands;
  std::shared_ptr<IrLinkStatus> status;
};

enum class IrRollbackAction : std::uint8_t { None = 0, TakeSnapshot = 1, Restore = 2 };

class InfraredPort {
 public:
  virtual ~InfraredPort() = default;  // ends the link thread and waits for it
  virtual IrLinkHandles handles() = 0;
  // The machine's pins provider: the button pins with infrared light added.
  virtual std::unique_ptr<PinsProvider> wrap_pins(std::unique_ptr<PinsProvider> buttons) = 0;
  virtual IrRollbackAction rollback_check(std::uint64_t t) = 0;
  virtual void rollback_mark(std::uint64_t t) = 0;
  virtual void replay_advance(std::uint64_t restored_t, std::uint64_t before_t) = 0;
  // A restore was due but refused (the USB cable answered the host after the mark).
  virtual void rollback_skipped(std::uint64_t) {}
  // The longest sleep between batches this link allows now (kBatchPauseNs unless the port
  // knows better; kNoPauseLimit while nothing is linked).
  virtual std::uint64_t batch_pause_ns() const { return kBatchPauseNs; }
  // Called on the link's thread whenever an edge from a peer is queued for the machine.
  virtual void on_incoming(std::function<void()>) {}
};

class InertInfraredPort final : public InfraredPort {
 public:
  InertInfraredPort() {
    auto [tx, rx] = common::channel<IrCommand>();
    commands_ = std::move(tx);
    sink_ = std::move(rx);
  }
  IrLinkHandles handles() override { return {commands_, status_}; }
  std::unique_ptr<PinsProvider> wrap_pins(std::unique_ptr<PinsProvider> buttons) override { return buttons; }
  IrRollbackAction rollback_check(std::uint64_t) override { return IrRollbackAction::None; }
  void rollback_mark(std::uint64_t) override {}
  void replay_advance(std::uint64_t, std::uint64_t) override {}
  std::uint64_t batch_pause_ns() const override { return kNoPauseLimit; }

 private:
  common::Sender<IrCommand> commands_;
  common::Receiver<IrCommand> sink_;  // keeps sends succeeding; nothing reads them
  std::shared_ptr<IrLinkStatus> status_ = std::make_shared<IrLinkStatus>();
};

}  // namespace core
