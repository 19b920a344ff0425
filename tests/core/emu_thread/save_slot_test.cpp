// The save slot writer on real files: what it writes, when it skips the thumbnail, where it
// stops on a failure, that it reads the flash without disturbing a command in progress, and
// what the emulation thread's writer writes again.

#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>

#include <array>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>

#include "core/host/save_slot.hpp"
#include "core/machine.hpp"
#include "emu_fixture.hpp"
#include "scratch/planted.hpp"

namespace core::test {
namespace {

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::unique_ptr<Machine> make_machine(std::vector<std::uint8_t> flash) {
  auto m = Machine::create(looping_otp(), flash, [](const LcdFrame&, std::size_t) {},
                           std::make_unique<ButtonPins>(std::make_shared<Buttons>(0),
                                                        std::make_shared<std::atomic<std::uint64_t>>(0)),
                           nullptr);
  return std::move(*m);
}

TEST(SaveSlot, WritesSnapshotFlashAndAThumbnailOfALitScreen) {
  struct Case {
    std::size_t lit_byte;  // index set to `level`, the rest 0
    std::uint8_t level;
    bool thumbnail;
  };
  for (const Case c : {Case{0, 0, false}, Case{500, 9, false}, Case{19'697, 10, true}, Case{3, 255, true}}) {
    TempFolder folder;
    auto machine = make_machine(std::vector<std::uint8_t>(kFlashSize, 0x5A));
    machine->run_until(10'000);
    SharedFrame frame;
    frame.pixels[c.lit_byte] = c.level;
    ASSERT_TRUE(host::write_save_slot(core::SaveSlot(folder.path()), frame, *machine));

    EXPECT_EQ(read_bytes(folder.path() / "state.snapshot"), machine->save_snapshot());
    EXPECT_EQ(read_bytes(folder.path() / "flash.bin"), std::vector<std::uint8_t>(kFlashSize, 0x5A));
    ASSERT_EQ(std::filesystem::exists(folder.path() / "thumb.png"), c.thumbnail) << c.lit_byte;
    if (!c.thumbnail) continue;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&image, (folder.path() / "thumb.png").c_str()));
    image.format = PNG_FORMAT_RGB;
    std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr));
    EXPECT_EQ(image.width, kLcdWidth);
    EXPECT_EQ(image.height, kLcdHeight);
    EXPECT_EQ(pixels, std::vector<std::uint8_t>(frame.pixels.begin(), frame.pixels.end()));
  }
}

// A save while the firmware is in the middle of a flash command copies the stored bytes and
// leaves the chip in its status mode.
TEST(SaveSlot, FlashIsCopiedWithoutTouchingTheChip) {
  TempFolder folder;
  auto machine = make_machine(std::vector<std::uint8_t>(kFlashSize, 0xFF));
  ExternalBus& bus = machine->soc().external();
  constexpr std::uint32_t kFlashBase = 0x200000;
  bus.write(kFlashBase + 0xAAA, 0xAA);
  bus.write(kFlashBase + 0x555, 0x55);
  bus.write(kFlashBase + 0xAAA, 0xA0);
  bus.write(kFlashBase + 0x1234, 0x42);  // program one byte: the chip now answers status reads
  ASSERT_FALSE(machine->soc().external().flash().read_mode());
  const auto snapshot_before = machine->save_snapshot();

  SharedFrame frame;
  ASSERT_TRUE(host::write_save_slot(core::SaveSlot(folder.path()), frame, *machine));
  const auto flash = read_bytes(folder.path() / "flash.bin");
  ASSERT_EQ(flash.size(), kFlashSize);
  EXPECT_EQ(flash[0x1234], 0x42);
  EXPECT_EQ(flash[0x1233], 0xFF);
  EXPECT_FALSE(machine->soc().external().flash().read_mode());
  EXPECT_EQ(machine->save_snapshot(), snapshot_before);
}

TEST(SaveSlot, TheFirstFailureStopsTheWrite) {
  TempFolder folder;
  auto machine = make_machine(std::vector<std::uint8_t>(kFlashSize, 0xFF));
  SharedFrame frame;
  frame.pixels.fill(200);
  std::filesystem::create_directories(folder.path() / "state.snapshot" / "in the way");
  auto written = host::write_save_slot(core::SaveSlot(folder.path()), frame, *machine);
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().find("state.snapshot"), std::string::npos) << written.error();
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "flash.bin"));
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "thumb.png"));
}

// What stands where a save file is written (a FIFO, a link, dangling or to the user's file)
// is replaced by the new file, never waited on or written through; a folder stops the write
// with its name.
TEST(SaveSlot, WhatStandsWhereAFileIsWrittenIsReplacedNotWrittenThrough) {
  using pocklet_test::Planted;
  for (const char* file : {"state.snapshot", "flash.bin", "thumb.png"}) {
    for (const Planted kind : pocklet_test::kEveryPlanted) {
      SCOPED_TRACE(std::string(file) + " is " + pocklet_test::planted_name(kind));
      TempFolder folder;
      const pocklet_test::PlantedPlace place(folder.path() / "elsewhere");
      const std::filesystem::path slot_dir = folder.path() / "slot";
      place.plant(kind, slot_dir / file);
      auto machine = make_machine(std::vector<std::uint8_t>(kFlashSize, 0x5A));
      SharedFrame frame;
      frame.pixels.fill(200);
      auto writing = std::async(std::launch::async,
                                [&] { return host::write_save_slot(core::SaveSlot(slot_dir), frame, *machine); });
      ASSERT_EQ(writing.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the write waited";
      const auto written = writing.get();
      if (kind == Planted::Folder) {
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error(), (slot_dir / file).string() + ": Is a directory");
      } else {
        ASSERT_TRUE(written) << written.error();
        EXPECT_EQ(std::filesystem::symlink_status(slot_dir / file).type(), std::filesystem::file_type::regular);
      }
      EXPECT_TRUE(place.untouched());
    }
  }
}

// The emulation thread's writer replaces flash.bin and thumb.png only when their content
// changed since it wrote them (a replaced file is a new inode); the snapshot every time. A
// failed write is tried again at the next save, and another folder gets every file.
TEST(SaveSlot, TheWriterRewritesOnlyWhatChanged) {
  const auto inode = [](const std::filesystem::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : ino_t{0};
  };
  TempFolder folder, other;
  const core::SaveSlot slot(folder.path());
  auto machine = make_machine(std::vector<std::uint8_t>(kFlashSize, 0xFF));
  SharedFrame frame;
  frame.pixels.fill(120);
  host::SlotWriter write;
  ASSERT_TRUE(write(slot, frame, *machine));
  const auto files = [&] {
    return std::array{inode(slot.snapshot()), inode(slot.flash()), inode(slot.thumbnail())};
  };
  auto before = files();

  struct Step {
    const char* name;
    std::function<void()> change;
    bool flash, thumbnail;  // expected to be written again
  };
  const Step steps[] = {
      {"time passes", [&] { machine->run_until(machine->cycles() + 50'000); }, false, false},
      {"a byte is programmed",
       [&] {
         ExternalBus& bus = machine->soc().external();
         bus.write(0x200AAA, 0xAA);
         bus.write(0x200555, 0x55);
         bus.write(0x200AAA, 0xA0);
         bus.write(0x201234, 0x42);
       },
       true, false},
      {"the picture changes", [&] { frame.pixels[77] = 3; }, false, true},
      {"a snapshot is restored", [&] { ASSERT_TRUE(machine->read_snapshot(machine->save_snapshot())); }, true, false},
      {"the screen goes dark", [&] { frame.pixels.fill(0); }, false, false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    s.change();
    ASSERT_TRUE(write(slot, frame, *machine));
    const auto after = files();
    EXPECT_NE(after[0], before[0]);
    EXPECT_EQ(after[1] != before[1], s.flash);
    EXPECT_EQ(after[2] != before[2], s.thumbnail);
    EXPECT_EQ(read_bytes(slot.snapshot()), machine->slot_snapshot());
    const auto stored = machine->flash_contents();
    EXPECT_TRUE(read_bytes(slot.flash()) == std::vector<std::uint8_t>(stored.begin(), stored.end()));
    before = after;
  }

  // flash.bin in the way: the write fails, and the next one writes it once the way is clear.
  machine->soc().external().write(0x200AAA, 0xAA);
  machine->soc().external().write(0x200555, 0x55);
  machine->soc().external().write(0x200AAA, 0x80);
  machine->soc().external().write(0x200AAA, 0xAA);
  machine->soc().external().write(0x200555, 0x55);
  machine->soc().external().write(0x201000, 0x50);  // erase the sector holding 0x1234
  std::filesystem::remove(slot.flash());
  std::filesystem::create_directories(slot.flash() / "in the way");
  EXPECT_FALSE(write(slot, frame, *machine));
  std::filesystem::remove_all(slot.flash());
  ASSERT_TRUE(write(slot, frame, *machine));
  EXPECT_EQ(read_bytes(slot.flash())[0x1234], 0xFF);

  const core::SaveSlot elsewhere(other.path());
  frame.pixels.fill(120);
  ASSERT_TRUE(write(elsewhere, frame, *machine));
  EXPECT_EQ(read_bytes(elsewhere.flash()).size(), kFlashSize);
  EXPECT_TRUE(std::filesystem::exists(elsewhere.thumbnail()));
}

TEST(SaveSlot, StoreLcdFrameCopiesCountsAndAsksForARepaint) {
  SharedFrame shared;
  int repaints = 0;
  shared.request_repaint = [&] { ++repaints; };
  LcdFrame picture;
  picture.fill(7);
  store_lcd_frame(shared, picture, kLcdPixelCount);
  EXPECT_EQ(shared.copy(), picture);
  picture.fill(9);
  store_lcd_frame(shared, picture, 2);  // only two whole pixels
  const LcdFrame now = shared.copy();
  EXPECT_EQ(now[5], 9);
  EXPECT_EQ(now[6], 7);
  EXPECT_EQ(shared.generation.load(), 2u);
  EXPECT_EQ(repaints, 2);
}

}  // namespace
}  // namespace core::test
