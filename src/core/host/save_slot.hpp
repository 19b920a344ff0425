#pragma once
// Writes a save slot's files from the running machine, in this order, each replaced whole
// (temporary file beside it, then renamed): state.snapshot (Machine::slot_snapshot: the
// snapshot with its "VREL2SAV" header and, once the firmware used it, the USB block),
// flash.bin (the 2 MiB flash as stored, read without the side effects of a bus read) and
// thumb.png (the shared LCD picture, unless it is dark by the slot's rule). The first failure
// ends the write; the machine is never changed.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/lcd_frame.hpp"
#include "core/save_slot.hpp"
#include "core/shared_frame.hpp"

namespace core {
class Machine;
}

namespace core::host {

std::expected<void, std::string> write_save_slot(const SaveSlot& slot, SharedFrame& frame, const Machine& machine);

// The emulation thread's writer of one machine's slot: as write_save_slot, except that
// flash.bin and thumb.png are left as they are when this writer already wrote the same
// content there (a flash the firmware has not changed since, the same picture), so the
// autosave of a machine that only keeps time writes the snapshot alone.
class SlotWriter {
 public:
  std::expected<void, std::string> operator()(const SaveSlot& slot, SharedFrame& frame, const Machine& machine);

 private:
  struct Written {
    std::filesystem::path folder;
    std::optional<std::uint64_t> flash_changes;
    std::optional<LcdFrame> thumbnail;
  };
  Written written_;
};

// The 98 x 67 RGB picture as a PNG file's bytes; the error is libpng's message.
std::expected<std::vector<std::uint8_t>, std::string> encode_lcd_png(const LcdFrame& frame);

}  // namespace core::host
