// libpocklet's USB mass-storage transport against a device that answers anything: every bulk
// transfer's outcome and every byte the device sends come from the input. The library is
// compiled again into this program and linked against the small libusb stand-in below
// instead of the real library; its pauses between recovery attempts are skipped.
//
// Each transfer takes one control byte from the input:
//   OUT (command wrapper, data out): 0 all sent, 1 stall, 2 time-out, 3 a short send of the
//     next byte's count;
//   IN (data in, status wrapper): 0 the next two bytes give a count and that many bytes
//     follow, 1 stall, 2 time-out, 3 device gone, 4 a well-formed status wrapper for the last
//     command with the next byte as status, 5 that wrapper with the next four bytes as its tag;
// the reset request takes one byte too (odd: it fails). When the input is used up every
// transfer fails with "no device". The library must end every call with a result in range,
// report no more bytes than were asked for, and touch nothing outside its buffers.
#include <libusb.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "libpocklet/internal.h"

struct libusb_device {
  int unused;
};
struct libusb_device_handle {
  int unused;
};

namespace {

struct Script {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::size_t at = 0;
  std::uint8_t last_cbw[31] = {};
  bool has(std::size_t n) const { return size - at >= n; }
  int byte() { return at < size ? data[at++] : -1; }
};

Script script;
libusb_device the_device;
libusb_device* device_list[2] = {&the_device, nullptr};
libusb_device_handle the_handle;

int bulk_out(unsigned char* data, int length, int* transferred) {
  const int control = script.byte();
  if (control < 0) return LIBUSB_ERROR_NO_DEVICE;
  switch (control % 4) {
    case 1: return LIBUSB_ERROR_PIPE;
    case 2: return LIBUSB_ERROR_TIMEOUT;
    case 3: *transferred = std::min(std::max(script.byte(), 0), length); break;
    default: *transferred = length; break;
  }
  if (length == 31) std::memcpy(script.last_cbw, data, 31);
  return 0;
}

int bulk_in(unsigned char* data, int length, int* transferred) {
  const int control = script.byte();
  if (control < 0) return LIBUSB_ERROR_NO_DEVICE;
  switch (control % 6) {
    case 1: return LIBUSB_ERROR_PIPE;
    case 2: return LIBUSB_ERROR_TIMEOUT;
    case 3: return LIBUSB_ERROR_NO_DEVICE;
    case 4:
    case 5: {
      std::uint8_t csw[13] = {'U', 'S', 'B', 'S'};
      std::memcpy(csw + 4, script.last_cbw + 4, 4);
      if (control % 6 == 5) {
        for (int i = 0; i < 4; ++i) csw[4 + i] = static_cast<std::uint8_t>(std::max(script.byte(), 0));
      }
      csw[12] = static_cast<std::uint8_t>(std::max(script.byte(), 0));
      const int n = std::min(length, 13);
      std::memcpy(data, csw, static_cast<std::size_t>(n));
      *transferred = n;
      return 0;
    }
    default: {
      const int high = std::max(script.byte(), 0);
      const int low = std::max(script.byte(), 0);
      int n = std::min((high << 8) | low, length);
      n = std::min<int>(n, static_cast<int>(script.size - script.at));
      std::memcpy(data, script.data + script.at, static_cast<std::size_t>(n));
      script.at += static_cast<std::size_t>(n);
      *transferred = n;
      return 0;
    }
  }
}

}  // namespace

extern "C" {

void fuzz_pocklet_sleep_ms(unsigned) {}

int LIBUSB_CALL libusb_init(libusb_context**) { return 0; }
void LIBUSB_CALL libusb_exit(libusb_context*) {}
ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context*, libusb_device*** list) {
  *list = device_list;
  return 1;
}
void LIBUSB_CALL libusb_free_device_list(libusb_device**, int) {}
int LIBUSB_CALL libusb_get_device_descriptor(libusb_device*, struct libusb_device_descriptor* descriptor) {
  std::memset(descriptor, 0, sizeof *descriptor);
  descriptor->idVendor = POCKLET_USB_VENDOR_ID;
  descriptor->idProduct = POCKLET_USB_PRODUCT_ID;
  return 0;
}
// The stand-in device has no serial number (iSerialNumber 0), so this is never asked.
int LIBUSB_CALL libusb_get_string_descriptor_ascii(libusb_device_handle*, uint8_t, unsigned char*, int) {
  return LIBUSB_ERROR_PIPE;
}
uint8_t LIBUSB_CALL libusb_get_bus_number(libusb_device*) { return 1; }
uint8_t LIBUSB_CALL libusb_get_device_address(libusb_device*) { return 2; }
int LIBUSB_CALL libusb_open(libusb_device*, libusb_device_handle** handle) {
  *handle = &the_handle;
  return 0;
}
void LIBUSB_CALL libusb_close(libusb_device_handle*) {}
int LIBUSB_CALL libusb_kernel_driver_active(libusb_device_handle*, int) { return 0; }
int LIBUSB_CALL libusb_detach_kernel_driver(libusb_device_handle*, int) { return 0; }
int LIBUSB_CALL libusb_attach_kernel_driver(libusb_device_handle*, int) { return 0; }
int LIBUSB_CALL libusb_claim_interface(libusb_device_handle*, int) { return 0; }
int LIBUSB_CALL libusb_release_interface(libusb_device_handle*, int) { return 0; }
int LIBUSB_CALL libusb_bulk_transfer(libusb_device_handle*, unsigned char endpoint, unsigned char* data, int length,
                                     int* transferred, unsigned int) {
  *transferred = 0;
  return (endpoint & 0x80) != 0 ? bulk_in(data, length, transferred) : bulk_out(data, length, transferred);
}
int LIBUSB_CALL libusb_control_transfer(libusb_device_handle*, uint8_t, uint8_t, uint16_t, uint16_t, unsigned char*,
                                        uint16_t, unsigned int) {
  const int control = script.byte();
  return control < 0 || (control & 1) != 0 ? LIBUSB_ERROR_PIPE : 0;
}
int LIBUSB_CALL libusb_clear_halt(libusb_device_handle*, unsigned char) { return 0; }

}  // extern "C"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  script = Script{data, size, 0, {}};
  pocklet_handheld* handle = pocklet_handheld_create("0102");
  if (handle == nullptr) std::abort();
  std::vector<std::uint8_t> buffer(POCKLET_PAGE_SIZE + POCKLET_SECTOR_SIZE, 0xA5);
  const std::vector<std::uint8_t> page(POCKLET_PAGE_SIZE, 0x5A);
  // What the sync engine does first: identify, read a page, write it back.
  (void)pocklet_handheld_is_handheld(handle);
  const int sector = pocklet_handheld_read_sector(handle, 0, buffer.data(), POCKLET_SECTOR_SIZE);
  if (sector > POCKLET_SECTOR_SIZE) std::abort();
  const int read = pocklet_handheld_read_page(handle, 7, buffer.data(), POCKLET_PAGE_SIZE);
  if (read > POCKLET_PAGE_SIZE) std::abort();
  const int written = pocklet_handheld_write_page(handle, 7, page.data(), page.size());
  if (written > POCKLET_PAGE_SIZE) std::abort();
  pocklet_handheld_destroy(handle);
  return 0;
}
