/*
 * Creates the three queues between the emulation and the link thread, deals out their ends, and
 * shuts the thread down again. Commands and edge batches go to the thread, tagged edges come back
 * from it through replay_, and both sides share status_.
 */
#include "core/ir_link.hpp"

#include <tuple>

#include "core/ir_pins.hpp"

namespace core {

struct IrLink::Queues {
  common::Sender<IrEdgeBatch> batch_tx;
  common::Receiver<IrEdgeBatch> batch_rx;
  common::Sender<TaggedEdge> edge_tx;
  common::Receiver<TaggedEdge> edge_rx;
  common::Sender<IrCommand> command_tx;
  common::Receiver<IrCommand> command_rx;

  Queues() {
    std::tie(batch_tx, batch_rx) = common::channel<IrEdgeBatch>();
    std::tie(edge_tx, edge_rx) = common::channel<TaggedEdge>(kTaggedEdgeQueueLimit);
    std::tie(command_tx, command_rx) = common::channel<IrCommand>();
  }
};

IrLink::IrLink(const std::string& name, const std::optional<std::string>& relay, const IrLinkThreadBody& body)
    : IrLink(name, relay, body, Queues{}) {}

IrLink::IrLink(const std::string& name, const std::optional<std::string>& relay, const IrLinkThreadBody& body,
               Queues&& q)
    : commands_(std::move(q.command_tx)), replay_(status_, std::move(q.batch_tx), std::move(q.edge_rx)) {
  IrLinkThreadEnds ends{relay, name, std::move(q.batch_rx), std::move(q.edge_tx), std::move(q.command_rx), status_};
  // Started last, when every member the link uses is built. An empty body starts no thread, which
  // is why the destructor tests joinable().
  if (body) thread_ = std::thread(body, std::move(ends));
}

IrLink::~IrLink() {
  // Set before the command is sent, so a thread that receives Shutdown finds the flag already set.
  status_->shutting_down.store(true, std::memory_order_release);
  (void)commands_.send(ir_command::Shutdown{});
  // Has to come before the join: a thread still waiting on the full edge queue would never end.
  replay_.close_incoming();
  if (thread_.joinable()) thread_.join();
}

std::unique_ptr<PinsProvider> IrLink::wrap_pins(std::unique_ptr<PinsProvider> buttons) {
  return std::make_unique<IrPins>(std::move(buttons), replay_);
}

void IrLink::replay_advance(std::uint64_t restored_t, std::uint64_t before_t) {
  counts_->restored.fetch_add(1, std::memory_order_relaxed);
  replay_.advance(restored_t, before_t);
}

void IrLink::rollback_skipped(std::uint64_t) { counts_->skipped_for_usb.fetch_add(1, std::memory_order_relaxed); }

}  // namespace core
