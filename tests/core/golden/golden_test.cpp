// The whole machine, cycle for cycle: a SHA-256 digest of the snapshot (plus the audio
// samples and LCD pictures handed out since the previous boundary) at every frame boundary
// (1/60 s of machine time) of fixed workloads, compared with the digests recorded in
// machine_digests.txt. Any change in what the machine computes, or when, shows up as the
// first frame whose digest differs.
//
// POCKLET_GOLDEN_RECORD=1 rewrites the file from the current code instead of comparing.

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "common/channel.hpp"
#include "core/button_pins.hpp"
#include "core/emu_thread.hpp"
#include "core/ir_pins.hpp"
#include "core/ir_replay.hpp"
#include "core/machine.hpp"
#include "firmware_images/built_in.hpp"
#include "handheld_fixture.hpp"
#include "test-paths/test_paths.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using firmware_images::test::Frames;
using firmware_images::test::RecordingAudio;

constexpr std::uint64_t kFramesPerSecond = 60;
std::uint64_t frame_boundary(std::uint64_t k) { return k * core::kCpuCyclesPerSecond / kFramesPerSecond; }

std::optional<std::vector<std::uint8_t>> test_image(const std::string& name) {
  std::ifstream in(std::filesystem::path(test_paths::value("POCKLET_TEST_FIRMWARE_DIR")) / name, std::ios::binary);
  if (!in) return std::nullopt;
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// One machine with what it handed out: audio samples and LCD pictures.
struct Rig {
  std::shared_ptr<core::Buttons> buttons = std::make_shared<core::Buttons>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> boot_hold = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<Frames> frames = std::make_shared<Frames>();
  RecordingAudio* audio = nullptr;
  std::unique_ptr<core::Machine> machine;
  std::size_t samples_seen = 0;
  std::size_t frames_seen = 0;

  // `wrap` may put another provider around the button pins (the infrared adapter).
  Rig(std::span<const std::uint8_t> otp, std::span<const std::uint8_t> flash,
      const std::function<std::unique_ptr<core::PinsProvider>(std::unique_ptr<core::PinsProvider>)>& wrap = {}) {
    auto sink = std::make_unique<RecordingAudio>();
    audio = sink.get();
    std::unique_ptr<core::PinsProvider> pins = std::make_unique<core::ButtonPins>(buttons, boot_hold);
    if (wrap) pins = wrap(std::move(pins));
    auto built = core::Machine::create(
        otp, flash,
        [f = frames](const core::LcdFrame& frame, std::size_t) {
          f->last = frame;
          ++f->count;
        },
        std::move(pins), std::move(sink));
    EXPECT_TRUE(built.has_value());
    machine = std::move(*built);
  }

  // Everything the machine is and handed out since the previous call.
  void digest_into(EVP_MD_CTX* ctx) {
    const auto snapshot = machine->save_snapshot();
    EVP_DigestUpdate(ctx, snapshot.data(), snapshot.size());
    const auto& samples = audio->samples;
    EVP_DigestUpdate(ctx, samples.data() + samples_seen, (samples.size() - samples_seen) * sizeof(float));
    samples_seen = samples.size();
    const std::uint64_t count = frames->count;
    EVP_DigestUpdate(ctx, &count, sizeof count);
    if (frames->count != frames_seen) EVP_DigestUpdate(ctx, frames->last.data(), frames->last.size());
    frames_seen = frames->count;
  }
};

std::string digest_of(std::initializer_list<Rig*> rigs) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  for (Rig* rig : rigs) rig->digest_into(ctx);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx, out, &length);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  for (unsigned i = 0; i < length; ++i) hex += fmt::format("{:02x}", out[i]);
  return hex;
}

using Digests = std::vector<std::string>;

// Runs one machine frame by frame; `before_frame(k)` may change its inputs at boundary k.
Digests run_frames(Rig& rig, std::uint64_t frames, const std::function<void(std::uint64_t)>& before_frame = {}) {
  Digests out;
  for (std::uint64_t k = 1; k <= frames; ++k) {
    if (before_frame) before_frame(k);
    rig.machine->run_until(frame_boundary(k));
    out.push_back(digest_of({&rig}));
  }
  return out;
}

std::optional<Digests> test_firmware_workload(const char* otp_name) {
  const auto otp = test_image(otp_name);
  const auto flash = test_image("picture.flash");
  if (!otp || !flash) return std::nullopt;
  Rig rig(*otp, *flash);
  return run_frames(rig, 60);
}

std::optional<Digests> built_in_idle() {
  Rig rig(firmware_images::built_in_otp(), *firmware_images::built_in_image("Brae", "1.09.03"));
  return run_frames(rig, 240);
}

// Presses and releases of single buttons and a pair, held over several frames each.
std::optional<Digests> built_in_buttons() {
  Rig rig(firmware_images::built_in_otp(), *firmware_images::built_in_image("Oriela", "1.09.03"));
  const std::map<std::uint64_t, std::uint16_t> script = {
      {60, 1u << 3}, {66, 0}, {80, 1u << 12}, {83, 0}, {100, 1u << 1}, {101, 0},
      {120, (1u << 4) | (1u << 9)}, {140, 0}, {150, 1u << 13}, {170, 0}};
  return run_frames(rig, 240, [&](std::uint64_t k) {
    if (auto it = script.find(k); it != script.end()) rig.buttons->store(it->second);
  });
}

// A USB host on the machine's cable that drives the machine itself in 2,000-cycle pieces
// and records a digest whenever a frame boundary is reached: the bulk-only transport with
// the page protocol on top, as the tests of the stand-in firmware speak it.
class GoldenUsbHost {
 public:
  explicit GoldenUsbHost(Rig& rig) : rig_(rig) {
    auto [request_tx, request_rx] = common::channel<core::UsbRequest>();
    auto [reply_tx, reply_rx] = common::channel<core::UsbReply>();
    requests_ = std::move(request_tx);
    replies_ = std::move(reply_rx);
    rig_.machine->set_usb_host_link(core::UsbHostLink(std::move(request_rx), std::move(reply_tx), cable_));
  }

  Digests digests;

  void run_to(std::uint64_t target) {
    while (rig_.machine->cycles() < target) {
      const std::uint64_t boundary = frame_boundary(next_frame_);
      rig_.machine->run_until(std::min(target, boundary));
      if (rig_.machine->cycles() >= boundary) {
        digests.push_back(digest_of({&rig_}));
        ++next_frame_;
      }
    }
  }

  core::UsbReply transfer(std::uint8_t endpoint, core::UsbToken token, Bytes payload = {}) {
    for (int attempt = 0; attempt < 2000; ++attempt) {
      (void)requests_.send({endpoint, token, payload});
      for (int piece = 0; piece < 8000; ++piece) {
        run_to(rig_.machine->cycles() + 2'000);
        if (auto reply = replies_.try_recv()) {
          if (reply->kind != core::UsbReplyKind::Nak) return std::move(*reply);
          break;
        }
      }
    }
    ADD_FAILURE() << "no reply";
    return {core::UsbReplyKind::Stall, {}};
  }

  // READ(10) or WRITE(10) through a command wrapper; the data read (in) and the status byte.
  std::pair<Bytes, std::uint8_t> command(bool in, std::uint32_t lba, std::uint32_t length, const Bytes& out = {}) {
    Bytes cbw(31, 0);
    std::copy_n("USBC", 4, cbw.begin());
    const std::uint32_t tag = ++tag_;
    for (int i = 0; i < 4; ++i) {
      cbw[4 + i] = static_cast<std::uint8_t>(tag >> (8 * i));
      cbw[8 + i] = static_cast<std::uint8_t>(length >> (8 * i));
    }
    cbw[12] = in ? 0x80 : 0x00;
    cbw[14] = 10;
    cbw[15] = in ? 0x28 : 0x2A;
    for (int i = 0; i < 4; ++i) cbw[17 + i] = static_cast<std::uint8_t>(lba >> (24 - 8 * i));
    const auto blocks = static_cast<std::uint16_t>((length + 511) / 512);
    cbw[22] = static_cast<std::uint8_t>(blocks >> 8);
    cbw[23] = static_cast<std::uint8_t>(blocks);
    EXPECT_EQ(transfer(1, core::UsbToken::Out, cbw).kind, core::UsbReplyKind::Ack);
    Bytes data;
    if (in) {
      while (data.size() < length) {
        const auto r = transfer(1, core::UsbToken::In);
        if (r.kind != core::UsbReplyKind::Data) break;
        data.insert(data.end(), r.data.begin(), r.data.end());
        if (r.data.size() < 64) break;
      }
    } else {
      for (std::size_t at = 0; at < out.size(); at += 64) {
        const Bytes piece(out.begin() + static_cast<std::ptrdiff_t>(at),
                          out.begin() + static_cast<std::ptrdiff_t>(std::min(out.size(), at + 64)));
        EXPECT_EQ(transfer(1, core::UsbToken::Out, piece).kind, core::UsbReplyKind::Ack);
      }
    }
    const auto csw = transfer(1, core::UsbToken::In);
    EXPECT_EQ(csw.data.size(), 13u);
    return {data, csw.data.size() == 13 ? csw.data[12] : std::uint8_t{0xFF}};
  }

  std::uint8_t send_block(Bytes leading) {
    leading.resize(512, 0);
    return command(false, 49, 512, leading).second;
  }
  static std::uint8_t be(std::uint32_t v, int byte) { return static_cast<std::uint8_t>(v >> (8 * byte)); }

  Bytes read_page(std::uint32_t page) {
    EXPECT_EQ(send_block({0x80}), 0);
    EXPECT_EQ(send_block({0x28, be(page, 3), be(page, 2), be(page, 1), be(page, 0)}), 0);
    auto [data, status] = command(true, 88, 4608);
    EXPECT_EQ(status, 0);
    send_block({0x81});
    return data.size() >= 4100 ? Bytes(data.begin() + 4, data.begin() + 4100) : Bytes{};
  }
  void write_page(std::uint32_t page, const Bytes& data) {
    EXPECT_EQ(send_block({0x80}), 0);
    EXPECT_EQ(send_block({0x2A, be(page, 3), be(page, 2), be(page, 1), be(page, 0), 0x00, 0x00, 0x10, 0x00}), 0);
    EXPECT_EQ(command(false, 51, static_cast<std::uint32_t>(data.size()), data).second, 0);
    send_block({0x81});
  }

 private:
  Rig& rig_;
  std::shared_ptr<core::CableFlag> cable_ = std::make_shared<core::CableFlag>(true);
  common::Sender<core::UsbRequest> requests_;
  common::Receiver<core::UsbReply> replies_;
  std::uint32_t tag_ = 0;
  std::uint64_t next_frame_ = 1;
};

// Booted into PC-connection mode: reads the header page, writes a patterned page, reads it
// back and idles a little with the cable in.
std::optional<Digests> usb_page_protocol() {
  const auto image = *firmware_images::built_in_image("Garno", "1.09.03");
  Rig rig(firmware_images::built_in_otp(), image);
  rig.boot_hold->store(core::kBootHoldTicks);
  GoldenUsbHost host(rig);
  host.run_to(frame_boundary(6));
  const Bytes header = host.read_page(firmware_images::kHeaderPage);
  EXPECT_TRUE(std::equal(header.begin(), header.end(),
                         image.begin() + firmware_images::kHeaderPage * firmware_images::kPageSize));
  Bytes pattern(firmware_images::kPageSize);
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<std::uint8_t>(i * 13 + i / 256);
  host.write_page(300, pattern);
  EXPECT_EQ(host.read_page(300), pattern);
  host.run_to(frame_boundary(host.digests.size() + 30));
  return host.digests;
}

// Two machines running the infrared ping-pong program, linked in this thread: each LED edge
// reaches the other side `delay` of machine time after it was sent, and the rollback control
// is asked after every slice (1/480 s) as the emulation thread asks it after every batch.
struct IrSide {
  std::shared_ptr<core::IrLinkStatus> status = std::make_shared<core::IrLinkStatus>();
  common::Receiver<core::IrEdgeBatch> batches;
  common::Sender<core::TaggedEdge> incoming;
  std::unique_ptr<core::IrReplay> replay;
  std::unique_ptr<Rig> rig;
  std::optional<std::vector<std::uint8_t>> rollback_snapshot;
  int restores = 0;

  IrSide(const std::vector<std::uint8_t>& otp, const std::vector<std::uint8_t>& flash, bool pinging) {
    status->linked = true;
    status->generation = 1;
    auto [batch_tx, batch_rx] = common::channel<core::IrEdgeBatch>();
    auto [edge_tx, edge_rx] = common::channel<core::TaggedEdge>();
    batches = std::move(batch_rx);
    incoming = std::move(edge_tx);
    replay = std::make_unique<core::IrReplay>(status, std::move(batch_tx), std::move(edge_rx));
    rig = std::make_unique<Rig>(otp, flash, [this](std::unique_ptr<core::PinsProvider> buttons) {
      return std::make_unique<core::IrPins>(std::move(buttons), *replay);
    });
    if (pinging) rig->buttons->store(1u << 12);
  }

  std::uint64_t anchor_clock = 0;
  std::uint64_t anchor_cycles = 0;

  // True when the machine was restored.
  bool rollback_control() {
    core::Machine& m = *rig->machine;
    switch (replay->rollback_check(m.time())) {
      case core::IrRollbackAction::Restore:
        if (rollback_snapshot) {
          const std::uint64_t before = m.time();
          EXPECT_TRUE(m.read_snapshot(*rollback_snapshot).has_value());
          replay->advance(m.time(), before);
          ++restores;
          return true;
        }
        break;
      case core::IrRollbackAction::TakeSnapshot:
        rollback_snapshot = m.save_snapshot();
        replay->rollback_mark(m.time());
        break;
      case core::IrRollbackAction::None: break;
    }
    return false;
  }
};

std::optional<Digests> ir_ping_pong(std::uint64_t delay_ms) {
  const auto otp = test_image("ir_pingpong.otp");
  if (!otp) return std::nullopt;
  const std::vector<std::uint8_t> flash(core::kFlashSize, 0xFF);
  IrSide desk(*otp, flash, true);
  IrSide sofa(*otp, flash, false);
  // A shared clock stands for the host's time, counted in CPU cycles: each side is paced to
  // it from its own anchor (moved by a restore, as the emulation thread re-anchors its pacer)
  // and an edge reaches the other side `delay` later on it.
  struct InFlight {
    std::uint64_t due;
    netplay::IrEdge edge;
  };
  std::deque<InFlight> to_sofa, to_desk;
  const std::uint64_t delay = delay_ms * core::kCpuCyclesPerSecond / 1000;
  std::uint64_t clock = 0;
  const auto carry = [&](IrSide& from, IrSide& to, std::deque<InFlight>& queue) {
    while (auto batch = from.batches.try_recv()) {
      for (const auto& e : *batch) queue.push_back({clock + delay, e});
    }
    while (!queue.empty() && queue.front().due <= clock) {
      (void)to.incoming.send({1, queue.front().edge.time, queue.front().edge.level});
      queue.pop_front();
    }
  };

  constexpr std::uint64_t kSlicesPerFrame = 8;
  Digests out;
  for (std::uint64_t slice = 1; slice <= 240 * kSlicesPerFrame; ++slice) {
    clock = slice * core::kCpuCyclesPerSecond / (kFramesPerSecond * kSlicesPerFrame);
    for (IrSide* side : {&desk, &sofa}) {
      core::Machine& m = *side->rig->machine;
      m.run_until(side->anchor_cycles + (clock - side->anchor_clock));
      if (side->rollback_control()) {
        side->anchor_clock = clock;
        side->anchor_cycles = m.cycles();
      }
    }
    carry(desk, sofa, to_sofa);
    carry(sofa, desk, to_desk);
    if (slice % kSlicesPerFrame == 0) out.push_back(digest_of({desk.rig.get(), sofa.rig.get()}));
  }
  // The workload does what it is named for: both sides see the exchange through, and with
  // the delay the pinging side gets there by rolling back.
  const auto green = [](const Rig& r) {
    core::LcdFrame f;
    r.machine->render_frame(f);
    return f[0] == 0 && f[1] == 255 && f[2] == 0;
  };
  EXPECT_TRUE(green(*desk.rig) && green(*sofa.rig)) << "ping-pong at " << delay_ms << " ms did not finish: desk "
                                                    << green(*desk.rig) << " sofa " << green(*sofa.rig) << " restores " << desk.restores;
  if (delay_ms >= 40) {
    EXPECT_GE(desk.restores, 1);
  }
  return out;
}

struct Workload {
  const char* name;
  std::function<std::optional<Digests>()> run;
};

const std::vector<Workload>& workloads() {
  static const std::vector<Workload> all = {
      {"built_in_idle", built_in_idle},
      {"built_in_buttons", built_in_buttons},
      {"busy_loop", [] { return test_firmware_workload("busy.otp"); }},
      {"base_timer_interrupts", [] { return test_firmware_workload("bt_irq.otp"); }},
      {"lcd_dma_sound", [] { return test_firmware_workload("lcd_loop.otp"); }},
      {"usb_page_protocol", usb_page_protocol},
      {"ir_ping_pong_0ms", [] { return ir_ping_pong(0); }},
      {"ir_ping_pong_40ms", [] { return ir_ping_pong(40); }},
  };
  return all;
}

std::map<std::string, Digests> read_recorded() {
  std::map<std::string, Digests> recorded;
  std::ifstream in(test_paths::value("POCKLET_GOLDEN_DIGESTS"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string name, digest;
    std::size_t frame = 0;
    fields >> name >> frame >> digest;
    recorded[name].push_back(digest);
  }
  return recorded;
}

TEST(GoldenMachine, EveryFrameOfEveryWorkloadMatchesItsRecordedDigest) {
  const bool record = std::getenv("POCKLET_GOLDEN_RECORD") != nullptr;
  const auto recorded = read_recorded();
  std::ostringstream file;
  file << "# workload, frame (1/60 s of machine time), SHA-256 of the snapshot and what the machine\n"
          "# handed out since the previous frame. Written by core_golden_test with POCKLET_GOLDEN_RECORD=1.\n";
  for (const Workload& w : workloads()) {
    SCOPED_TRACE(w.name);
    const auto digests = w.run();
    ASSERT_TRUE(digests.has_value()) << "test firmware not assembled";
    for (std::size_t k = 0; k < digests->size(); ++k) file << w.name << ' ' << k + 1 << ' ' << (*digests)[k] << '\n';
    if (record) continue;
    const auto it = recorded.find(w.name);
    ASSERT_NE(it, recorded.end()) << "no recorded digests";
    ASSERT_EQ(it->second.size(), digests->size());
    for (std::size_t k = 0; k < digests->size(); ++k) {
      ASSERT_EQ((*digests)[k], it->second[k]) << "first differing frame: " << k + 1;
    }
  }
  if (record) {
    std::ofstream out(test_paths::value("POCKLET_GOLDEN_DIGESTS"), std::ios::trunc);
    out << file.str();
    ASSERT_TRUE(out.good());
  }
}

}  // namespace
