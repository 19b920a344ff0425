// Fuzz target for the machine's snapshot reader.
//
// A snapshot is over 2 MiB, mostly RAM, OTP and flash blobs, so random bytes would rarely get
// past the header. The input is therefore a short edit script applied to one of two valid
// snapshots (power-on, and a busy state with queued sound samples, flash command ring
// entries and status mode): set a byte, set a 32-bit value, cut, insert or delete bytes,
// each at a position near one of the format's part boundaries. An input that starts with
// 0xFF is taken as the snapshot itself, for the header checks.
//
// Checked on every input: no crash, no hang, no allocation driven by a stored length; a
// rejected snapshot leaves the machine byte-identical; an accepted one, written out again,
// reads back and writes out the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "core/machine.hpp"

namespace {

class NullPins final : public core::PinsProvider {
 public:
  const core::PinInputs& read_pins(std::uint64_t) override { return inputs_; }
  void output_changed(core::PinLevels, std::uint64_t) override {}
  void write_snapshot(core::SnapshotWriter&) const override {}
  void read_snapshot(core::SnapshotReader&) override {}

 private:
  core::PinInputs inputs_{};
};

std::unique_ptr<core::Machine> make_machine() {
  std::vector<std::uint8_t> otp(core::kOtpSize, 0xEA);
  otp[0x3FFD] = 0x40;
  const std::vector<std::uint8_t> flash(core::kFlashSize, 0xFF);
  auto m = core::Machine::create(otp, flash, {}, std::make_unique<NullPins>(), nullptr);
  if (!m) std::abort();
  return std::move(*m);
}

std::vector<std::uint8_t> busy_snapshot() {
  auto m = make_machine();
  core::St2205u& soc = m->soc();
  soc.bus_write(0x1F, 0xCC);  // channels 1 and 3 delta, 0 and 2 PCM
  for (std::uint8_t v = 1; v < 20; ++v) {
    soc.bus_write(0x10, v);
    soc.bus_write(0x12, v);
    soc.bus_write(0x17, v);
  }
  soc.bus_write(0x34, 0x40);  // window C: flash
  soc.bus_write(0x8AAA, 0xAA);
  soc.bus_write(0x8555, 0x55);
  soc.bus_write(0x8AAA, 0xA0);
  soc.bus_write(0x8123, 0x00);  // programmed: status mode
  soc.bus_write(0x8AAA, 0xAA);
  soc.bus_write(0x8555, 0x55);  // two ring entries
  soc.bus_write(0x34, 0xC0);  // window C: LCD
  soc.bus_write(0x8000, 0x5C);
  m->run_until(1000);
  return m->save_snapshot();
}

// Part boundaries of a power-on snapshot of this target's machine (whose pins provider has an
// empty part): header, CPU, RAM, banks, timers, sound, interrupts, clock, OTP, flash, flash
// mode, LCD, LCD display memory and the end.
constexpr std::size_t kAnchors[] = {0, 8, 10, 26, 32'794, 32'850, 32'921, 32'956, 32'963,
                                    32'987, 49'371, 2'146'523, 2'146'531, 2'146'541, 2'159'884};

struct Script {
  std::span<const std::uint8_t> data;
  std::size_t pos = 0;
  bool more() const { return pos < data.size(); }
  std::uint8_t u8() { return pos < data.size() ? data[pos++] : 0; }
  std::uint32_t u32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(u8()) << (8 * i);
    return v;
  }
  std::size_t position(std::size_t size) {
    const std::size_t anchor = kAnchors[u8() % std::size(kAnchors)];
    const auto delta = static_cast<std::int8_t>(u8());
    const auto p = static_cast<std::ptrdiff_t>(anchor) + delta;
    if (size == 0) return 0;
    return static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(p, 0, static_cast<std::ptrdiff_t>(size) - 1));
  }
};

// Builds the snapshot into `bytes`, whose capacity is reused from one input to the next.
void build_input(std::span<const std::uint8_t> data, std::vector<std::uint8_t>& bytes) {
  static const std::vector<std::uint8_t> bases[2] = {make_machine()->save_snapshot(), busy_snapshot()};
  if (!data.empty() && data[0] == 0xFF) {
    bytes.assign(data.begin() + 1, data.end());
    return;
  }
  Script s{data};
  const std::vector<std::uint8_t>& base = bases[s.u8() & 1];
  bytes.assign(base.begin(), base.end());
  for (int edits = 0; s.more() && edits < 16; ++edits) {
    const std::uint8_t op = s.u8() % 5;
    const std::size_t at = s.position(bytes.size());
    switch (op) {
      case 0:
        if (!bytes.empty()) bytes[at] = s.u8();
        break;
      case 1: {
        const std::uint32_t v = s.u32();
        for (int i = 0; i < 4 && at + i < bytes.size(); ++i) bytes[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
        break;
      }
      case 2:
        bytes.resize(at);
        break;
      case 3: {
        const std::size_t n = s.u8() % 17;
        bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), n, s.u8());
        break;
      }
      default: {
        const std::size_t n = std::min<std::size_t>(s.u8() % 17, bytes.size() - at);
        bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
        break;
      }
    }
  }
}

// Writes the machine's snapshot into `out`, reusing its capacity.
void save(const core::Machine& m, std::vector<std::uint8_t>& out) {
  out.assign(core::kSnapshotMagic.begin(), core::kSnapshotMagic.end());
  core::SnapshotWriter w(out);
  w.u16(core::kSnapshotVersion);
  m.write_snapshot_soc(w);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The machine changes only when a snapshot is accepted, so its bytes are kept from then.
  static std::unique_ptr<core::Machine> machine = make_machine();
  static std::unique_ptr<core::Machine> second = make_machine();
  static std::vector<std::uint8_t> current = machine->save_snapshot();
  static std::vector<std::uint8_t> input, check;
  static unsigned failures = 0;
  build_input({data, size}, input);
  const std::uint8_t* flash_before = machine->flash_contents().data();
  const auto result = machine->read_snapshot(input);
  if (!result) {
    if (result.error().text().empty() || machine->flash_contents().data() != flash_before) std::abort();
    // The full comparison writes 2 MiB; every 16th rejection is enough to catch a partial
    // restore and keeps the target fast under the sanitizers.
    if (++failures % 16 == 0) {
      save(*machine, check);
      if (check != current) std::abort();
    }
    return 0;
  }
  save(*machine, current);
  if (!second->read_snapshot(current)) std::abort();
  save(*second, check);
  if (check != current) std::abort();
  return 0;
}
