#include "core/ir_replay.hpp"

#include <algorithm>

namespace core {
namespace {

constexpr std::uint64_t kNsPerSecond = 1'000'000'000;

// Differences of times count as zero when they would be negative.
std::uint64_t since(std::uint64_t later, std::uint64_t earlier) { return later > earlier ? later - earlier : 0; }

}  // namespace

IrReplay::IrReplay(std::shared_ptr<IrLinkStatus> status, common::Sender<IrEdgeBatch> batches,
                   common::Receiver<TaggedEdge> incoming)
    : status_(std::move(status)), batches_(std::move(batches)), incoming_(std::move(incoming)) {}

bool IrReplay::linked() const { return status_->linked.load(std::memory_order_acquire); }

void IrReplay::send(IrEdgeBatch batch) {
  // A link thread that is gone simply gets nothing.
  (void)batches_.send(std::move(batch));
}

std::uint64_t IrReplay::to_ns(std::uint64_t ticks) const {
  return static_cast<std::uint64_t>(static_cast<unsigned __int128>(ticks) * kNsPerSecond / rate_);
}

std::uint64_t IrReplay::to_ticks(std::uint64_t ns) const {
  return static_cast<std::uint64_t>(static_cast<unsigned __int128>(ns) * rate_ / kNsPerSecond);
}

std::uint64_t IrReplay::out_gap_ticks() const {
  return static_cast<std::uint64_t>(static_cast<unsigned __int128>(rate_) * kBurstGapNs / kNsPerSecond);
}

bool IrReplay::within_rollback_window(std::uint64_t t, std::uint64_t m) const { return since(t, m) < 2 * rate_; }

void IrReplay::set_rate(std::uint64_t rate) {
  if (rate != 0) rate_ = rate;
}

// ---- outgoing ---------------------------------------------------------------------------

void IrReplay::queue_out_batch() {
  if (!out_batch_.empty() && out_batch_.size() < kBurstLimit && out_queue_.size() < kOutQueueLimit) {
    out_queue_.push_back(std::move(out_batch_));
  }
  out_batch_.clear();
}

void IrReplay::led_edge(std::uint64_t t, std::uint8_t level) {
  if (!linked()) return;
  if (last_led_edge_ && since(t, *last_led_edge_) > out_gap_ticks()) {
    out_burst_end_ = *last_led_edge_;
    queue_out_batch();
  }
  last_led_edge_ = t;
  led_ = level;

  // Edge times strictly increase, so two edges in one tick differ by 1 ns.
  std::uint64_t h = to_ns(t) + out_base_;
  if (h <= last_out_) h = last_out_ + 1;
  last_out_ = h;
  if (out_batch_.size() < kBurstLimit) out_batch_.push_back({h, level});

  while (auto burst = take_batch(t)) send(std::move(*burst));
  send({{h, level}});
}

std::optional<IrEdgeBatch> IrReplay::take_batch(std::uint64_t now) {
  if (!out_queue_.empty()) {
    IrEdgeBatch burst = std::move(out_queue_.front());
    out_queue_.pop_front();
    return burst;
  }
  if (!out_batch_.empty() && led_ == 0 && last_led_edge_ && since(now, *last_led_edge_) > out_gap_ticks()) {
    IrEdgeBatch burst = std::move(out_batch_);
    out_batch_.clear();
    if (burst.size() >= kBurstLimit) return std::nullopt;
    return burst;
  }
  return std::nullopt;
}

void IrReplay::flush(std::uint64_t now) {
  while (auto burst = take_batch(now)) {
    if (linked()) send(std::move(*burst));
  }
}

// ---- incoming ---------------------------------------------------------------------------

void IrReplay::reset_for_new_generation() {
  schedule_.clear();
  played_.clear();
  held_.clear();
  resend_.clear();
  out_batch_.clear();
  out_queue_.clear();
  last_rx_.reset();
  anchor_edge_.reset();
  mark_.reset();
  last_played_.reset();
  committed_end_.reset();
  burst_first_.reset();
  skip_until_.reset();
  drop_burst_.reset();
  resend_until_.reset();
  last_led_edge_.reset();
  out_burst_end_.reset();
  level_ = 0;
  holding_ = false;
  snapshot_wanted_ = false;
  hold_started_ = false;
  late_burst_ = false;
  late_edge_ = false;
  led_ = 0;
}

std::uint8_t IrReplay::level_at(std::uint64_t t) {
  const std::uint64_t generation = status_->generation.load(std::memory_order_acquire);
  if (generation != seen_generation_) {
    seen_generation_ = generation;
    reset_for_new_generation();
  }
  take_incoming(t, generation);
  while (!schedule_.empty() && schedule_.front().machine <= t) {
    const Scheduled s = schedule_.front();
    schedule_.pop_front();
    level_ = s.level;
    last_played_ = s.machine;
    if (played_.size() < kPlayedLimit) played_.push_back({s.edge, s.level});
  }
  return level_;
}

void IrReplay::take_incoming(std::uint64_t t, std::uint64_t generation) {
  if (!incoming_) return;
  for (;;) {
    auto edge = incoming_.try_recv();
    if (!edge) return;
    if (edge->generation != generation) continue;  // from a link that has changed since
    receive(t, edge->time, edge->level);
  }
}

void IrReplay::receive(std::uint64_t t, std::uint64_t e, std::uint8_t level) {
  // A. The rest of a burst that arrived while holding was impossible.
  if (drop_burst_) {
    if (since(e, *drop_burst_) <= kBurstGapNs) {
      drop_burst_ = std::max(*drop_burst_, e);
      return;
    }
    drop_burst_.reset();
  }
  // B. Collecting the sender's repeated copy of a burst that was placed late.
  if (resend_until_) {
    const std::uint64_t y = *resend_until_;
    if (e <= y) {
      if (resend_.size() < kBurstLimit) resend_.push_back({e, level});
      if (e == y) {
        resend_until_.reset();
        schedule_.clear();
        played_.clear();
        level_ = 0;
        last_rx_.reset();
        last_scheduled_ = t;
        late_edge_ = false;
        const Edges collected = std::move(resend_);
        resend_.clear();
        for (const auto& c : collected) schedule(t, c.time, c.level);
      }
      return;
    }
    resend_until_.reset();
    resend_.clear();
  }
  // C. The rest of a repeated burst that is ignored.
  if (skip_until_) {
    if (e <= *skip_until_) return;
    skip_until_.reset();
  }
  // D. An edge sent again: replay a late burst from scratch, or ignore the copy.
  if (last_rx_ && e <= *last_rx_) {
    if (late_burst_ && !holding_ && burst_first_ == e) {
      resend_until_ = *last_rx_;
      resend_.assign(1, {e, level});
    } else {
      skip_until_ = *last_rx_;
    }
    return;
  }
  // E. A new edge.
  schedule(t, e, level);
}

void IrReplay::schedule(std::uint64_t now, std::uint64_t e, std::uint8_t level) {
  bool new_burst = true;
  if (last_rx_) {
    const std::uint64_t gap = since(e, *last_rx_);
    if (gap > kBurstGapNs && holding_) {
      drop_burst_ = e;
      return;
    }
    last_rx_ = e;
    new_burst = gap > kBurstGapNs;
  } else {
    if (holding_) {
      drop_burst_ = e;
      return;
    }
    last_rx_ = e;
  }

  if (new_burst) {
    if (schedule_.empty() && !played_.empty() && !late_burst_) committed_end_ = last_played_;
    played_.clear();
    burst_first_ = e;
    late_burst_ = false;
    late_edge_ = false;
    if (enabled_ == 0 && mark_ && within_rollback_window(now, *mark_)) {
      holding_ = true;
      held_.assign(1, {e, level});
      hold_started_ = true;
      return;
    }
    anchor_edge_ = e;
    anchor_machine_ = now + rate_ / 100;
  }
  place(now, e, level);
}

void IrReplay::place(std::uint64_t now, std::uint64_t e, std::uint8_t level) {
  if (holding_) {
    if (held_.size() < kHeldLimit) held_.push_back({e, level});
    return;
  }
  if (!anchor_edge_) {
    // Only reachable when a burst continues after its anchor was cleared; start it here.
    anchor_edge_ = e;
    anchor_machine_ = now + rate_ / 100;
  }
  const std::uint64_t m = anchor_machine_ + to_ticks(since(e, *anchor_edge_));
  const std::uint64_t placed = m > last_scheduled_ ? m : last_scheduled_ + 1;
  last_scheduled_ = placed;
  if (late_edge_) late_burst_ = true;
  const std::uint64_t tolerance = rate_ / 500;
  late_edge_ = (m + tolerance < now) || (placed > m + tolerance);
  if (schedule_.size() < kScheduleLimit) schedule_.push_back({placed, e, level});
}

void IrReplay::reanchor(std::uint64_t now) {
  schedule_.clear();
  played_.clear();
  level_ = 0;
  last_scheduled_ = now;
  late_burst_ = false;
  late_edge_ = false;
  if (!held_.empty()) {
    const std::uint64_t f = held_.front().time;
    anchor_edge_ = f;
    anchor_machine_ = now + rate_ / 100;
    burst_first_ = f;
    for (const auto& h : held_) {
      const std::uint64_t m = anchor_machine_ + to_ticks(since(h.time, f));
      const std::uint64_t placed = m > last_scheduled_ ? m : last_scheduled_ + 1;
      last_scheduled_ = placed;
      if (schedule_.size() < kScheduleLimit) schedule_.push_back({placed, h.time, h.level});
    }
    held_.clear();
  }
  holding_ = false;
  hold_started_ = false;
}

void IrReplay::enable(std::uint64_t t, bool on) {
  const std::uint8_t value = on ? 1 : 0;
  if (value == enabled_) return;
  enabled_ = value;
  if (on) {
    if (linked()) snapshot_wanted_ = true;
    if (holding_) reanchor(t);
    return;
  }
  if (!schedule_.empty() && mark_ && within_rollback_window(t, *mark_)) {
    holding_ = true;
    held_ = std::move(played_);
    played_.clear();
    for (const auto& s : schedule_) {
      if (held_.size() >= kHeldLimit) break;
      held_.push_back({s.edge, s.level});
    }
    schedule_.clear();
    level_ = 0;
    hold_started_ = true;
  }
}

// ---- rollback ---------------------------------------------------------------------------

void IrReplay::rollback_mark(std::uint64_t t) { mark_ = t; }

IrRollbackAction IrReplay::rollback_check(std::uint64_t t) {
  bool restore = false;
  if (hold_started_) {
    bool reanchor_now = false;
    if (mark_ && within_rollback_window(t, *mark_)) {
      const std::uint64_t m = *mark_;
      if ((committed_end_ && *committed_end_ > m) || (out_burst_end_ && *out_burst_end_ > m)) {
        // Something after the mark was already played or sent: rolling back would undo it.
        reanchor_now = true;
      } else if (last_led_edge_ && *last_led_edge_ > m && led_ == 0) {
        // The firmware has been sending since the mark: wait for its burst to end.
        if (since(t, *last_led_edge_) > out_gap_ticks()) {
          out_burst_end_ = *last_led_edge_;
          reanchor_now = true;
        }
      } else {
        mark_.reset();
        hold_started_ = false;
        restore = true;
      }
    } else {
      reanchor_now = true;
    }
    if (reanchor_now) {
      mark_.reset();
      reanchor(t);
    }
  }
  IrRollbackAction answer = IrRollbackAction::Restore;
  if (!restore) {
    answer = snapshot_wanted_ ? IrRollbackAction::TakeSnapshot : IrRollbackAction::None;
    snapshot_wanted_ = false;
  }
  flush(t);
  return answer;
}

void IrReplay::advance(std::uint64_t restored, std::uint64_t before) {
  std::uint64_t off = to_ns(before) + out_base_;
  if (off <= last_out_) off = last_out_ + 1;
  // Outgoing edge times keep increasing across the rollback.
  out_base_ += to_ns(since(before, restored));

  const bool led_was_lit = led_ == 1;
  if (led_was_lit) {
    led_ = 0;
    last_out_ = off;
    out_batch_.clear();
  } else {
    queue_out_batch();
  }
  enabled_ = 1;
  last_played_.reset();
  committed_end_.reset();
  last_led_edge_.reset();
  out_burst_end_.reset();
  reanchor(restored);
  // The peer saw the LED lit at the old time; it goes dark there.
  if (led_was_lit && linked()) send({{off, 0}});
  flush(restored);
}

}  // namespace core
