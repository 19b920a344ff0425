// The USB bulk-only transport against the libusb test double: enumeration and opening, the
// command block wrapper's bytes and tags, reset recovery and its bound.

#include <libusb.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "fake-endpoint/fake_endpoint.hpp"
#include "fake_libusb.hpp"
#include "libpocklet/internal.h"
#include "handheld_guards.hpp"
#include "libpocklet/pocklet.h"
#include "scratch/scratch.hpp"

namespace pocklet_test {
namespace {

std::vector<std::string> call_names(const std::vector<fake_libusb::Call>& calls) {
  std::vector<std::string> names;
  for (const auto& call : calls) names.push_back(call.what);
  return names;
}

long count_of(const std::vector<fake_libusb::Call>& calls, const std::string& what) {
  return std::count_if(calls.begin(), calls.end(), [&](const auto& c) { return c.what == what; });
}

class UsbTransport : public ::testing::Test {
 protected:
  ScratchDir endpoints;  // empty: no emulator endpoint takes part
  ScopedEnv env{"VREL2_USB_DIR", endpoints.path().string()};
  HandheldModel model;

  void SetUp() override {
    fake_libusb::reset();
    fake_libusb::add_device({.bus = 1, .address = 2, .model = &model});
  }
  void TearDown() override { EXPECT_EQ(fake_libusb::open_handles(), 0) << "every opened device is closed again"; }

  // A 512-byte read of sector 0 straight through the transport.
  int read_sector_zero(pocklet_handheld* handle) {
    std::vector<std::uint8_t> sector(512);
    pocklet_platform_seek(handle, 0);
    return pocklet_platform_read(handle, sector.data(), sector.size());
  }
};

TEST_F(UsbTransport, EnumerationOpensClaimsAndHandsBackTheInterface) {
  {
    ListGuard guard;
    ASSERT_EQ(pocklet_handheld_create_all(&guard.list), 1);
    EXPECT_STREQ(guard.list[0]->name, "0102");
    EXPECT_EQ(guard.list[1], nullptr);
    EXPECT_FALSE(pocklet_emu_is(guard.list[0]));
    const auto names = call_names(fake_libusb::calls());
    const std::vector<std::string> opening{"open", "detach", "claim"};
    EXPECT_TRUE(std::search(names.begin(), names.end(), opening.begin(), opening.end()) != names.end());
  }
  const auto names = call_names(fake_libusb::calls());
  const std::vector<std::string> closing{"release", "attach", "close"};
  EXPECT_TRUE(std::equal(closing.rbegin(), closing.rend(), names.rbegin()));
}

// A USB handheld's unit is its serial number, which stays when it moves to another port (and
// so another name); a device without one has the bare prefix.
TEST_F(UsbTransport, TheUnitIsTheSerialNumber) {
  HandheldModel other;
  fake_libusb::add_device({.bus = 3, .address = 9, .model = &other, .serial = "PKT0000A1B2"});
  ListGuard guard;
  ASSERT_EQ(pocklet_handheld_create_all(&guard.list), 2);
  EXPECT_STREQ(guard.list[0]->name, "0102");
  EXPECT_STREQ(guard.list[0]->unit, "usb:");
  EXPECT_STREQ(guard.list[1]->name, "0309");
  EXPECT_STREQ(guard.list[1]->unit, "usb:PKT0000A1B2");
}

// The candidates enumeration passed over, as the installed reporter heard of them.
std::vector<std::string> g_skipped;
void record_skip(const char* name, int reason, int detail) {
  g_skipped.push_back(std::string(name) + " " + std::to_string(reason) + " " + std::to_string(detail));
}

TEST_F(UsbTransport, EnumerationCountsOnlyIdentifiedHandheldsAndReportsTheOthers) {
  HandheldModel unidentified;
  unidentified.set_identifiable(false);
  struct Case {
    const char* what;
    std::vector<fake_libusb::DeviceSpec> devices;
    bool device_list_fails;
    int expected;
    std::vector<std::string> names;
    std::vector<std::string> skipped;  // name, reason (7: USB, not identified), detail
  };
  const Case cases[] = {
      {"one identified, one not", {{.bus = 1, .address = 2, .model = &model}, {.bus = 0x1A, .address = 0xB, .model = &unidentified}}, false, 1, {"0102"}, {"1A0B 7 0"}},
      {"two identified", {{.bus = 3, .address = 4, .model = &model}, {.bus = 0x1A, .address = 0xB, .model = &model}}, false, 2, {"0304", "1A0B"}, {}},
      {"only one that cannot be identified", {{.model = &unidentified}}, false, -4, {}, {"0102 7 0"}},
      {"only one that cannot be opened", {{.model = nullptr}}, false, -4, {}, {"0102 7 0"}},
      {"only one whose interface is busy", {{.model = &model, .claim_fails = true}}, false, -4, {}, {"0102 7 0"}},
      {"other devices only", {{.vendor = 0x1234, .model = &model}, {.product = 2, .model = &model}}, false, 0, {}, {}},
      {"device list unavailable", {{.model = &model}}, true, 0, {}, {}},
  };
  pocklet_set_skip_reporter(&record_skip);
  const std::shared_ptr<void> remove_reporter(nullptr, [](void*) { pocklet_set_skip_reporter(nullptr); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake_libusb::reset();
    g_skipped.clear();
    for (const auto& spec : c.devices) fake_libusb::add_device(spec);
    fake_libusb::set_device_list_fails(c.device_list_fails);
    ListGuard guard;
    EXPECT_EQ(pocklet_handheld_create_all(&guard.list), c.expected);
    EXPECT_EQ(g_skipped, c.skipped);
    if (c.expected < 0) {
      EXPECT_EQ(guard.list, nullptr);
      continue;
    }
    ASSERT_NE(guard.list, nullptr);
    std::vector<std::string> names;
    for (auto** it = guard.list; *it != nullptr; ++it) names.push_back((*it)->name);
    EXPECT_EQ(names, c.names);
  }
}

TEST_F(UsbTransport, AnEndpointIsListedEvenWhenTheUsbHandheldCannotBeReached) {
  fake_libusb::reset();
  HandheldModel unidentified;
  unidentified.set_identifiable(false);
  fake_libusb::add_device({.model = &unidentified});
  FakeEndpoint endpoint(endpoints.path(), model);
  ListGuard guard;
  ASSERT_EQ(pocklet_handheld_create_all(&guard.list), 1);
  EXPECT_STREQ(guard.list[0]->name, endpoint.handle_name().c_str());
}

TEST_F(UsbTransport, AHandleWhoseNameMatchesNoDeviceStaysUnopened) {
  HandleGuard guard{pocklet_handheld_create("0909")};
  EXPECT_EQ(guard.handle->usb, nullptr);
  EXPECT_EQ(read_sector_zero(guard.handle), -1);
  std::vector<std::uint8_t> sector(512);
  EXPECT_EQ(pocklet_platform_write(guard.handle, sector.data(), sector.size()), -1);
  EXPECT_EQ(pocklet_handheld_is_handheld(guard.handle), 0);
}

TEST_F(UsbTransport, CommandBlockWrapperCarriesDirectionLbaLengthAndBlocks) {
  HandleGuard guard{pocklet_handheld_create("0102")};
  ASSERT_NE(guard.handle->usb, nullptr);
  // Seeking truncates to whole sectors.
  ASSERT_EQ(pocklet_platform_seek(guard.handle, 0x01020304LL * 512 + 511), 0);
  EXPECT_EQ(guard.handle->lba, 0x01020304u);
  std::vector<std::uint8_t> data(4608);
  EXPECT_EQ(pocklet_platform_read(guard.handle, data.data(), data.size()), 4608);
  ASSERT_EQ(pocklet_platform_seek(guard.handle, 200 * 512), 0);
  EXPECT_EQ(pocklet_platform_write(guard.handle, data.data(), 513), 513);

  const auto cbws = fake_libusb::cbw_bytes();
  ASSERT_EQ(cbws.size(), 2u);
  const std::uint32_t tag = fake_libusb::cbw_tags()[0];
  const auto t = [&](int shift) { return static_cast<std::uint8_t>((tag >> shift) & 0xFF); };
  const std::vector<std::uint8_t> read_cbw{'U', 'S', 'B', 'C', t(0), t(8), t(16), t(24),
                                           0x00, 0x12, 0x00, 0x00,  // 4608 bytes
                                           0x80, 0x00, 10, 0x28, 0x00,
                                           0x01, 0x02, 0x03, 0x04,  // LBA, big-endian
                                           0x00, 0x00, 0x09,        // 9 blocks
                                           0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(cbws[0], read_cbw);
  const std::uint32_t next = tag + 1;
  const std::vector<std::uint8_t> write_cbw{'U', 'S', 'B', 'C', static_cast<std::uint8_t>(next), static_cast<std::uint8_t>(next >> 8),
                                            static_cast<std::uint8_t>(next >> 16), static_cast<std::uint8_t>(next >> 24),
                                            0x01, 0x02, 0x00, 0x00,  // 513 bytes
                                            0x00, 0x00, 10, 0x2A, 0x00,
                                            0x00, 0x00, 0x00, 200,
                                            0x00, 0x00, 0x02,  // 2 blocks
                                            0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(cbws[1], write_cbw);
}

TEST_F(UsbTransport, TagsRiseByOneAcrossHandles) {
  HandheldModel second_model;
  fake_libusb::add_device({.bus = 1, .address = 3, .model = &second_model});
  HandleGuard first{pocklet_handheld_create("0102")};
  HandleGuard second{pocklet_handheld_create("0103")};
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(read_sector_zero(first.handle), 512);
    EXPECT_EQ(read_sector_zero(second.handle), 512);
  }
  const auto tags = fake_libusb::cbw_tags();
  ASSERT_EQ(tags.size(), 4u);
  for (std::size_t i = 1; i < tags.size(); ++i) EXPECT_EQ(tags[i], tags[i - 1] + 1);
}

TEST_F(UsbTransport, RecoversFromStallsTimeoutsAndBadStatusWithAResetAndANewTag) {
  using fake_libusb::Fault;
  using fake_libusb::Stage;
  struct Case {
    const char* what;
    Stage stage;
    Fault fault;
  };
  const Case cases[] = {
      {"stalled CBW", Stage::Cbw, Fault::Stall},
      {"stalled data stage", Stage::DataIn, Fault::Stall},
      {"timed-out data stage", Stage::DataIn, Fault::Timeout},
      {"stalled status", Stage::Csw, Fault::Stall},
      {"12-byte status", Stage::Csw, Fault::ShortCsw},
      {"bad status signature", Stage::Csw, Fault::BadSignature},
      {"status with another tag", Stage::Csw, Fault::WrongTag},
      {"phase error", Stage::Csw, Fault::PhaseError},
  };
  HandleGuard guard{pocklet_handheld_create("0102")};
  ASSERT_NE(guard.handle->usb, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = fake_libusb::calls().size();
    fake_libusb::inject(c.stage, c.fault);
    EXPECT_EQ(read_sector_zero(guard.handle), 512);
    const auto all = fake_libusb::calls();
    const std::vector<fake_libusb::Call> calls(all.begin() + static_cast<long>(before), all.end());
    // The failed pass, one recovery (reset, clear IN halt, clear OUT halt), the reissue.
    const auto reset = std::find_if(calls.begin(), calls.end(), [](const auto& c) { return c.what == "reset"; });
    ASSERT_NE(reset, calls.end());
    EXPECT_EQ(reset->value, 0x21u);
    ASSERT_GE(calls.end() - reset, 4);
    EXPECT_EQ(reset[1].what, "clear-halt");
    EXPECT_EQ(reset[1].value, 0x81u);
    EXPECT_EQ(reset[2].what, "clear-halt");
    EXPECT_EQ(reset[2].value, 0x02u);
    EXPECT_EQ(reset[3].what, "cbw");
    EXPECT_EQ(reset[3].value, calls.front().value + 1) << "the reissued command carries a new tag";
    EXPECT_EQ(count_of(calls, "reset"), 1);
  }
  // A write recovers the same way.
  fake_libusb::inject(Stage::DataOut, Fault::Stall);
  std::vector<std::uint8_t> sector(512);
  pocklet_platform_seek(guard.handle, 200 * 512);
  EXPECT_EQ(pocklet_platform_write(guard.handle, sector.data(), sector.size()), 512);
}

TEST_F(UsbTransport, FailedCommandsAndOtherErrorsEndWithoutRecovery) {
  using fake_libusb::Fault;
  using fake_libusb::Stage;
  struct Case {
    const char* what;
    Stage stage;
    Fault fault;
    int expected;
  };
  const Case cases[] = {
      {"status 1", Stage::Csw, Fault::CommandFailed, -1},
      {"device gone in the data stage", Stage::DataIn, Fault::NoDevice, LIBUSB_ERROR_NO_DEVICE},
      {"device gone on the CBW", Stage::Cbw, Fault::NoDevice, LIBUSB_ERROR_NO_DEVICE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake_libusb::reset();
    fake_libusb::add_device({.bus = 1, .address = 2, .model = &model});
    HandleGuard guard{pocklet_handheld_create("0102")};
    fake_libusb::inject(c.stage, c.fault);
    EXPECT_EQ(read_sector_zero(guard.handle), c.expected);
    EXPECT_EQ(count_of(fake_libusb::calls(), "reset"), 0);
  }
}

TEST_F(UsbTransport, GivesUpAfterThreeRecoveriesWithTheLastError) {
  HandleGuard guard{pocklet_handheld_create("0102")};
  fake_libusb::inject(fake_libusb::Stage::DataIn, fake_libusb::Fault::Stall, 10);
  EXPECT_EQ(read_sector_zero(guard.handle), LIBUSB_ERROR_PIPE);
  const auto calls = fake_libusb::calls();
  EXPECT_EQ(count_of(calls, "reset"), 3);
  EXPECT_EQ(count_of(calls, "cbw"), 4) << "the first pass and one after each recovery";
}

TEST_F(UsbTransport, AFailingResetEndsTheCommandWithItsCode) {
  HandleGuard guard{pocklet_handheld_create("0102")};
  fake_libusb::inject(fake_libusb::Stage::DataIn, fake_libusb::Fault::Timeout);
  fake_libusb::set_reset_result(LIBUSB_ERROR_NO_DEVICE);
  EXPECT_EQ(read_sector_zero(guard.handle), LIBUSB_ERROR_NO_DEVICE);
  const auto calls = fake_libusb::calls();
  EXPECT_EQ(count_of(calls, "reset"), 1);
  EXPECT_EQ(count_of(calls, "clear-halt"), 0);
}

TEST_F(UsbTransport, DiagnosticsAppearOnlyWhileTheVerbosityFlagIsSet) {
  HandleGuard guard{pocklet_handheld_create("0102")};
  const auto run_faulty_read = [&] {
    fake_libusb::inject(fake_libusb::Stage::Csw, fake_libusb::Fault::WrongTag);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(read_sector_zero(guard.handle), 512);
    return ::testing::internal::GetCapturedStderr();
  };
  ASSERT_EQ(pocklet_verbose, 0) << "the flag starts clear";
  EXPECT_EQ(run_faulty_read(), "");

  pocklet_verbose = 1;
  const std::string text = run_faulty_read();
  pocklet_verbose = 0;
  const std::uint32_t tag = fake_libusb::cbw_tags().end()[-2];
  char expected[128];
  std::snprintf(expected, sizeof expected, "libpocklet: CSW tag mismatch (got %08X, expected %08X)\n"
                "libpocklet: recovering read\n", tag + 1, tag);
  EXPECT_EQ(text, expected);
}

}  // namespace
}  // namespace pocklet_test
