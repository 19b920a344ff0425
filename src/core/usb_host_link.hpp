#pragma once
// The machine's end of the emulated USB cable. The endpoint server's client threads hold the
// other ends (UsbEndpointShared): they put a host request on the request channel and wait
// for exactly one reply. The window owns the cable flag.
//
// The machine looks at the cable and the request channel at most once per 16,000 CPU cycles
// (2 ms of machine time), so a transfer costs at least that much machine time whatever the
// host's pace. Both stamps start at 0 and are not part of a snapshot: right after power-on the
// cable bit reads 0 and no request is taken during the first 16,000 cycles.
//
// Neither look is due while there is nothing to see: the cable only while the flag differs
// from the block's cable bit, the requests only while one waits. A change that comes from
// outside (a plug, a request) calls the link's hooks, which wake the emulation thread, and is
// seen when the machine next starts a run.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/channel.hpp"
#include "core/usb_block.hpp"
#include "core/usb_types.hpp"
#include "core/watched_value.hpp"

namespace core {

inline constexpr std::uint64_t kUsbPollCycles = 16'000;

// Written by the window (plug, unplug), read by the machine and the endpoint server.
using CableFlag = WatchedValue<bool>;

class UsbHostLink {
 public:
  UsbHostLink() = default;
  UsbHostLink(common::Receiver<UsbRequest> requests, common::Sender<UsbReply> replies,
              std::shared_ptr<CableFlag> cable_plugged)
      : requests_(std::move(requests)), replies_(std::move(replies)), cable_plugged_(std::move(cable_plugged)) {}

  // A waiting request, taken without blocking.
  std::optional<UsbRequest> take_request() {
    if (!requests_) return std::nullopt;
    auto r = requests_.try_recv();
    if (!r) return std::nullopt;
    return std::move(*r);
  }
  // A reply nobody waits for any more is dropped.
  void send_reply(UsbReply reply) {
    if (replies_) (void)replies_.send(std::move(reply));
  }
  bool plugged() const { return cable_plugged_ && cable_plugged_->load(std::memory_order_relaxed); }

  // Called on the endpoint's thread whenever a request is queued (see Receiver::on_ready).
  void on_request(std::function<void()> hook) {
    if (requests_) requests_.on_ready(std::move(hook));
  }
  const std::shared_ptr<CableFlag>& cable_flag() const { return cable_plugged_; }
  // Called on the window's thread whenever the cable flag changes; empty clears it.
  void on_cable_change(std::function<void()> hook) {
    if (cable_plugged_) cable_plugged_->on_change(std::move(hook));
  }
  // When a request waits: the cycle count at which `service` will take it (at once when the
  // last answer is 16,000 cycles old, or after a rollback below its stamp). Nothing when no
  // request waits.
  std::optional<std::uint64_t> request_due(std::uint64_t cycles) const {
    if (!requests_ || requests_.size() == 0) return std::nullopt;
    if (cycles - last_request_ >= kUsbPollCycles) return cycles;
    return last_request_ + kUsbPollCycles;
  }
  // Requests answered since the link was made; a rollback must not undo what a host saw.
  std::uint64_t answered() const { return answered_; }

  // The first cycle count at which `service` has something to do: the cable refresh while
  // the flag differs from the block's cable bit, the request check while a request waits,
  // each no earlier than 16,000 cycles after its stamp. UINT64_MAX when neither: a plug or a
  // request that comes later is looked for when the machine next starts a run. After a
  // rollback below the cable's stamp, at once; below the request stamp, at once when a
  // request waits.
  std::uint64_t next_service(const UsbBlock& block, std::uint64_t cycles) const {
    if (cycles < last_cable_refresh_) return cycles;
    std::uint64_t due = UINT64_MAX;
    if (plugged() != block.cable_state()) due = std::max(cycles, last_cable_refresh_ + kUsbPollCycles);
    if (const auto request = request_due(cycles)) due = std::min(due, *request);
    return due;
  }

  // Steps 6 and 7 of a machine step: refresh the cable bit and answer one request, each at
  // most once per 16,000 cycles. Cycles passed are an unsigned difference, so after a
  // snapshot moved the counter back below a stamp both happen at the next call.
  void service(UsbBlock& block, std::uint64_t cycles) {
    if (cycles - quiet_from_ < quiet_span_) [[likely]] return;
    bool stamped = false;
    if (cycles - last_cable_refresh_ >= kUsbPollCycles) {
      block.set_cable_state(plugged());
      last_cable_refresh_ = cycles;
      stamped = true;
    }
    if (cycles - last_request_ >= kUsbPollCycles) {
      if (auto request = take_request()) {
        send_reply(block.handle_request(*request));
        last_request_ = cycles;
        ++answered_;
        stamped = true;
      }
    }
    if (stamped) update_quiet_window();
  }

 private:
  common::Receiver<UsbRequest> requests_;
  common::Sender<UsbReply> replies_;
  std::shared_ptr<CableFlag> cable_plugged_;
  // The cycles [quiet_from_, quiet_from_ + quiet_span_) in which neither check can act: the
  // cable stamp is younger than 16,000 cycles there and so is the request stamp (or there is
  // no request channel). Recomputed whenever a stamp moves; a counter outside the range (a
  // rollback included) takes the full path above.
  void update_quiet_window() {
    std::uint64_t from = last_cable_refresh_;
    std::uint64_t until = last_cable_refresh_ + kUsbPollCycles;
    if (requests_) {
      from = std::max(from, last_request_);
      until = std::min(until, last_request_ + kUsbPollCycles);
    }
    quiet_from_ = from;
    quiet_span_ = until > from ? until - from : 0;
  }

  std::uint64_t last_cable_refresh_ = 0;
  std::uint64_t last_request_ = 0;
  std::uint64_t answered_ = 0;
  std::uint64_t quiet_from_ = 0;
  std::uint64_t quiet_span_ = kUsbPollCycles;  // both stamps start at 0
};

// What the endpoint server's threads share: the identity sent in every hello, the cable
// flag, the cable lock one client holds for its whole connection, and the server's ends of
// the two channels. Only the lock holder touches the channels, and it waits for one reply
// before it sends the next request, so the reply channel only carries the holder's replies.
struct UsbEndpointShared {
  std::string identity;
  std::shared_ptr<CableFlag> cable_plugged;
  std::timed_mutex cable_lock;
  common::Sender<UsbRequest> requests;
  common::Receiver<UsbReply> replies;
};

// Both ends of a new cable: the machine's link and the endpoint server's state.
struct UsbCable {
  UsbHostLink link;
  std::shared_ptr<UsbEndpointShared> endpoint;
};
inline UsbCable make_usb_cable(std::string identity, std::shared_ptr<CableFlag> cable_plugged) {
  auto [request_tx, request_rx] = common::channel<UsbRequest>();
  auto [reply_tx, reply_rx] = common::channel<UsbReply>();
  auto shared = std::make_shared<UsbEndpointShared>();
  shared->identity = std::move(identity);
  shared->cable_plugged = cable_plugged;
  shared->requests = std::move(request_tx);
  shared->replies = std::move(reply_rx);
  return {UsbHostLink(std::move(request_rx), std::move(reply_tx), std::move(cable_plugged)), std::move(shared)};
}

}  // namespace core
