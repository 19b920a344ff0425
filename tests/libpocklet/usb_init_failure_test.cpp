// libusb that cannot be initialised leaves the library usable: no USB handheld is listed,
// emulator endpoints still are, and USB works once initialisation succeeds. Its own program,
// because the library initialises libusb once per process.

#include <gtest/gtest.h>

#include "fake-endpoint/fake_endpoint.hpp"
#include "fake_libusb.hpp"
#include "handheld_guards.hpp"
#include "libpocklet/pocklet.h"
#include "scratch/scratch.hpp"

namespace pocklet_test {
namespace {

TEST(UsbInitialisation, AFailureListsNoUsbDeviceButEndpointsStillWork) {
  ScratchDir dir;
  ScopedEnv env("VREL2_USB_DIR", dir.path().string());
  HandheldModel usb_model;
  HandheldModel emulated;
  fake_libusb::reset();
  fake_libusb::add_device({.bus = 1, .address = 2, .model = &usb_model});
  fake_libusb::set_init_fails(true);
  FakeEndpoint endpoint(dir.path(), emulated);

  {
    ListGuard guard;
    ASSERT_EQ(pocklet_handheld_create_all(&guard.list), 1);
    EXPECT_STREQ(guard.list[0]->name, endpoint.handle_name().c_str());
    Page page{};
    EXPECT_EQ(pocklet_handheld_read_page(guard.list[0], 511, page.data(), page.size()), 4608);
    EXPECT_EQ(page, HandheldModel::pattern_page(511));
  }
  {
    // A USB handle made while libusb is unavailable is simply not open.
    pocklet_handheld* handle = pocklet_handheld_create("0102");
    EXPECT_EQ(handle->usb, nullptr);
    EXPECT_EQ(pocklet_handheld_is_handheld(handle), 0);
    pocklet_handheld_destroy(handle);
  }
  EXPECT_TRUE(fake_libusb::cbw_tags().empty());

  // Once libusb comes up, the USB handheld is found too, and the process's first command
  // carries tag 1.
  fake_libusb::set_init_fails(false);
  ListGuard guard;
  ASSERT_EQ(pocklet_handheld_create_all(&guard.list), 2);
  EXPECT_STREQ(guard.list[0]->name, "0102");
  EXPECT_STREQ(guard.list[1]->name, endpoint.handle_name().c_str());
  ASSERT_FALSE(fake_libusb::cbw_tags().empty());
  EXPECT_EQ(fake_libusb::cbw_tags().front(), 1u);
}

}  // namespace
}  // namespace pocklet_test
