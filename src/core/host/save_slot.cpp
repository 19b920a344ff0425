#include "core/host/save_slot.hpp"

#include <png.h>

#include "common/atomic_file.hpp"
#include "core/machine.hpp"

namespace core::host {

std::expected<std::vector<std::uint8_t>, std::string> encode_lcd_png(const LcdFrame& frame) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(kLcdWidth);
  image.height = static_cast<png_uint_32>(kLcdHeight);
  image.format = PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  const auto stride = static_cast<png_int_32>(kLcdWidth * 3);
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, frame.data(), stride, nullptr)) {
    return std::unexpected(std::string(image.message));
  }
  std::vector<std::uint8_t> out(size);
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, frame.data(), stride, nullptr)) {
    return std::unexpected(std::string(image.message));
  }
  out.resize(size);
  return out;
}

std::expected<void, std::string> write_save_slot(const SaveSlot& slot, SharedFrame& frame, const Machine& machine) {
  return SlotWriter{}(slot, frame, machine);
}

std::expected<void, std::string> SlotWriter::operator()(const SaveSlot& slot, SharedFrame& frame,
                                                        const Machine& machine) {
  const auto failed = [](const common::FileError& e) { return std::unexpected(e.text()); };
  if (written_.folder != slot.folder()) written_ = {slot.folder(), {}, {}};
  if (auto r = common::write_file_atomic(slot.snapshot(), machine.slot_snapshot()); !r) return failed(r.error());
  const std::uint64_t flash_changes = machine.flash_changes();
  if (written_.flash_changes != flash_changes) {
    written_.flash_changes.reset();
    if (auto r = common::write_file_atomic(slot.flash(), machine.flash_contents()); !r) return failed(r.error());
    written_.flash_changes = flash_changes;
  }
  const LcdFrame picture = frame.copy();
  if (SaveSlot::dark_picture(picture) || written_.thumbnail == picture) return {};
  written_.thumbnail.reset();
  auto png = encode_lcd_png(picture);
  if (!png) return std::unexpected(png.error());
  if (auto r = common::write_file_atomic(slot.thumbnail(), *png); !r) return failed(r.error());
  written_.thumbnail = picture;
  return {};
}

}  // namespace core::host
