#pragma once
// The handle on the one attached handheld, in one of three forms:
//   - in-process: the program calls libpocklet itself (`DeviceBackend::open_in_process`);
//   - helper: requests go to the device helper over its connection (`open_through_helper`);
//   - mock: an in-memory handheld for running without hardware (`DeviceBackend::mock`).
// All three read and write 4096-byte pages and end a series of writes. Every call blocks
// the calling thread (a page read takes at least 300 ms on a real handheld, a write 400 ms).

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "pocklet-device/device_error.hpp"
#include "pocklet-device/handheld_list.hpp"
#include "pocklet-device/helper_connection.hpp"
#include "pocklet-device/page.hpp"

namespace pocklet_device {

// The in-memory handheld: pages never stored read as zeros. A fresh map holds page 511, all
// zero except 0x09, 0x01 at 2468..2469 (firmware version 1.9 in the header page).
struct MockPages {
  std::map<std::uint16_t, Page> pages;

  static MockPages fresh();
  Page read(std::uint16_t page) const;
  void write(std::uint16_t page, const Page& data) { pages[page] = data; }
};

class DeviceBackend {
 public:
  using InProcess = HandheldList;
  using Helper = HelperConnection;
  using Mock = MockPages;

  // open_single_handheld: exactly one handheld found by the library, or its DeviceError.
  static std::expected<DeviceBackend, DeviceError> open_in_process();
  static DeviceBackend mock() { return DeviceBackend(MockPages::fresh()); }

  explicit DeviceBackend(HandheldList list) : form_(std::move(list)) {}
  // `unit`: what the helper's Open answer named the handheld by (see unit()).
  explicit DeviceBackend(HelperConnection connection, std::string unit = {})
      : form_(std::move(connection)), helper_unit_(std::move(unit)) {}
  explicit DeviceBackend(MockPages pages) : form_(std::move(pages)) {}
  DeviceBackend(DeviceBackend&&) noexcept = default;
  DeviceBackend& operator=(DeviceBackend&&) noexcept = default;
  // Releasing: the in-process list is destroyed, a helper connection closed (Bye, helper
  // killed and reaped), the mock's pages dropped.

  std::expected<Page, PageAccessError> read_page(std::uint16_t page);
  std::expected<void, PageAccessError> write_page(std::uint16_t page, const Page& data);
  // Ends a series of page writes. The handheld settles the written pages when the series
  // ends, so a program that must know they are stored asks for the outcome:
  //   in-process: reads page 512 (one past the last flash page); a negative result fails
  //   with that code;
  //   helper: Flush; Status success succeeds, a Status error maps as for a write (library
  //   code, BadPage to InvalidPageIndex, NotOpen to Device -1), any other response or a
  //   failed exchange is Device -1;
  //   mock: nothing to do, succeeds.
  std::expected<void, PageAccessError> finish_checked();
  // The same with the outcome ignored, for programs that do not examine it.
  void finish() { (void)finish_checked(); }

  bool is_in_process() const { return std::holds_alternative<HandheldList>(form_); }
  bool is_helper() const { return std::holds_alternative<HelperConnection>(form_); }
  bool is_mock() const { return std::holds_alternative<MockPages>(form_); }
  // True when the library reached an emulator's USB endpoint in this process. A handheld
  // behind the helper counts as a real one: the helper does not say what it opened.
  bool emulated() const;
  // What tells this handheld from others of its kind, unlike its name, which changes with
  // the port or the emulator's process: "emulator:" and the identity of the endpoint (the
  // emulator names it after the save), "usb:" and the device's serial number, or "mock".
  // Empty when not known (a helper that does not say).
  std::string unit() const;
  // Whether the unit is an emulator's, as the helper names it too (where emulated() cannot
  // tell).
  bool unit_is_emulator() const;
  // The selected handheld's name (in-process form), else null.
  const HandheldList* in_process() const { return std::get_if<HandheldList>(&form_); }
  const MockPages* mock_pages() const { return std::get_if<MockPages>(&form_); }

  // Lets `interrupt` shut the helper's stream or the emulator endpoint's socket down from
  // another thread (socket_interrupt.hpp).
  void watch_with(const SocketInterrupt& interrupt);

  // Takes the helper connection out (to keep it for a later run); the backend is then a
  // fresh mock that no one should use. Empty for the other forms.
  std::optional<HelperConnection> take_helper_connection();

 private:
  std::variant<HandheldList, HelperConnection, MockPages> form_;
  std::string helper_unit_;
};

// Why opening through the helper failed. When the helper answered with a refusal (no
// handheld, several, enumeration failed, not accessible) the connection is handed back to
// be kept for a later run; when the exchange itself failed it has been closed.
struct HelperOpenFailure {
  DeviceError error;
  std::optional<HelperConnection> connection;
};

// Sends Open on the connection. OpenResult Ok gives the helper backend; NoHandheld,
// SeveralHandhelds, EnumerationFailed(code) and NotAccessible give NotFound, Multiple,
// Io(code) and Blocked with the connection handed back; any other response or a failed
// exchange gives Io(-1) and closes the connection.
std::expected<DeviceBackend, HelperOpenFailure> open_through_helper(HelperConnection connection);

}  // namespace pocklet_device
