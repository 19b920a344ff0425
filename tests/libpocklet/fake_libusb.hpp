#pragma once
// A test double of the libusb calls libpocklet's USB transport makes. The transport source is
// compiled a second time into the test programs and linked against these definitions instead
// of the real library, so the bulk-only transport is driven byte for byte against a handheld
// model behind a BulkOnlyTarget, with stalls, time-outs and broken status wrappers injected at
// chosen stages.

#include <cstdint>
#include <string>
#include <vector>

#include "handheld-model/handheld_model.hpp"

namespace fake_libusb {

struct DeviceSpec {
  std::uint8_t bus = 1;
  std::uint8_t address = 2;
  std::uint16_t vendor = 0x1403;
  std::uint16_t product = 0x0001;
  pocklet_test::HandheldModel* model = nullptr;  // nullptr: every open fails
  bool kernel_driver_active = true;
  bool claim_fails = false;
  std::string serial{};  // the serial number string; empty: the device has none
};

// Stages of one bulk-only command, as the double tells them apart.
enum class Stage { Cbw, DataIn, DataOut, Csw };

enum class Fault {
  Stall,          // the transfer fails with LIBUSB_ERROR_PIPE
  Timeout,        // the transfer fails with LIBUSB_ERROR_TIMEOUT
  NoDevice,       // the transfer fails with LIBUSB_ERROR_NO_DEVICE
  ShortCsw,       // (Csw) 12 bytes arrive
  BadSignature,   // (Csw) "USBX"
  WrongTag,       // (Csw) tag + 1
  PhaseError,     // (Csw) status 2
  CommandFailed,  // (Csw) status 1
};

// One call the transport made, for tests to check the order of events.
struct Call {
  std::string what;  // "cbw", "data-in", "data-out", "csw", "reset", "clear-halt", "open", "close",
                     // "claim", "release", "detach", "attach"
  std::uint32_t value = 0;  // cbw: tag; data: length; clear-halt: endpoint; reset: request type
};

// Forgets every device, fault and call; libusb initialisation works again. Handles the
// transport still holds become invalid: destroy them first.
void reset();
void add_device(const DeviceSpec& spec);
void set_init_fails(bool fails);
void set_device_list_fails(bool fails);
// Queues `count` faults for the next transfers of `stage` (any device).
void inject(Stage stage, Fault fault, int count = 1);
// The next reset requests fail with this libusb code (0: they succeed).
void set_reset_result(int code);

std::vector<Call> calls();
std::vector<std::uint32_t> cbw_tags();
// The raw bytes of every command block wrapper sent, in order.
std::vector<std::vector<std::uint8_t>> cbw_bytes();
int init_calls();
int open_handles();  // handles opened and not yet closed

}  // namespace fake_libusb
