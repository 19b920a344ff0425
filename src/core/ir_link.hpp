#pragma once
// The machine's infrared link: the queues to and from the link thread, the shared status, the
// replay state and the link thread itself. The emulation thread creates it, the machine's pins
// adapter uses it as its IR port, and the batch loop asks it for rollbacks.
//
// The link thread (sockets, advert files) is the host's; it is handed in as a body to run, so
// the core stays free of sockets and files.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/channel.hpp"
#include "core/ir_port.hpp"
#include "core/ir_replay.hpp"

namespace core {

// Everything the link thread works with; it owns these ends for its whole life.
struct IrLinkThreadEnds {
  std::optional<std::string> relay;  // "host:port": start in relay mode
  std::string name;                  // the save's display name, for the advert
  common::Receiver<IrEdgeBatch> batches;
  common::Sender<TaggedEdge> edges;  // bounded to kTaggedEdgeQueueLimit
  common::Receiver<IrCommand> commands;
  std::shared_ptr<IrLinkStatus> status;
};
using IrLinkThreadBody = std::function<void(IrLinkThreadEnds)>;

// How often the batch loop's rollback decisions ended in a restore, and how often a restore
// was refused because the USB cable had already answered the host after the mark.
struct IrRollbackCounts {
  std::atomic<std::uint64_t> restored{0};
  std::atomic<std::uint64_t> skipped_for_usb{0};
};

class IrLink final : public InfraredPort {
 public:
  // Creates the queues, the status (all zero) and the replay state, then runs `body` on a new
  // thread with the link thread's ends.
  IrLink(const std::string& name, const std::optional<std::string>& relay, const IrLinkThreadBody& body);
  // Sets shutting_down, sends Shutdown, gives up the incoming queue (a link thread waiting
  // on it ends) and waits for the thread.
  ~IrLink() override;

  IrLinkHandles handles() override { return {commands_, status_}; }
  std::unique_ptr<PinsProvider> wrap_pins(std::unique_ptr<PinsProvider> buttons) override;
  IrRollbackAction rollback_check(std::uint64_t t) override { return replay_.rollback_check(t); }
  void rollback_mark(std::uint64_t t) override { replay_.rollback_mark(t); }
  void replay_advance(std::uint64_t restored_t, std::uint64_t before_t) override;
  void rollback_skipped(std::uint64_t t) override;
  std::uint64_t batch_pause_ns() const override {
    return status_->linked.load(std::memory_order_acquire) ? kBatchPauseNs : kNoPauseLimit;
  }
  void on_incoming(std::function<void()> hook) override { replay_.on_incoming(std::move(hook)); }

  IrReplay& replay() { return replay_; }
  std::shared_ptr<const IrRollbackCounts> counts() const { return counts_; }

 private:
  struct Queues;
  IrLink(const std::string& name, const std::optional<std::string>& relay, const IrLinkThreadBody& body,
         Queues&& queues);

  std::shared_ptr<IrLinkStatus> status_ = std::make_shared<IrLinkStatus>();
  common::Sender<IrCommand> commands_;
  IrReplay replay_;
  std::shared_ptr<IrRollbackCounts> counts_ = std::make_shared<IrRollbackCounts>();
  std::thread thread_;
};

}  // namespace core
