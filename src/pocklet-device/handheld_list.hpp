#pragma once
// The library's list of found handhelds with the one selected handle, and the rule that
// accepts exactly one attached handheld.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "pocklet-device/device_error.hpp"
#include "pocklet-device/socket_interrupt.hpp"

struct pocklet_handheld;

namespace pocklet_device {

// Owns a NULL-terminated list from the library (every handle in it and the array) and
// releases it with pocklet_handheld_destroy_all when dropped.
class HandheldList {
 public:
  struct Entry {
    std::string name;  // the handle's name as text, invalid bytes replaced; "<unknown>" without one
    pocklet_handheld* handle;
  };

  HandheldList() = default;
  // Takes ownership of `list` (may be null).
  explicit HandheldList(pocklet_handheld** list);
  HandheldList(HandheldList&& other) noexcept;
  HandheldList& operator=(HandheldList&& other) noexcept;
  HandheldList(const HandheldList&) = delete;
  HandheldList& operator=(const HandheldList&) = delete;
  ~HandheldList();

  const std::vector<Entry>& entries() const { return entries_; }
  // The selected handle (the first entry) and a copy of its name; null/empty for an empty list.
  pocklet_handheld* selected() const { return entries_.empty() ? nullptr : entries_.front().handle; }
  const std::string& selected_name() const { return selected_name_; }

  // Lets `interrupt` shut the selected emulator endpoint's socket down from another thread
  // (socket_interrupt.hpp); a USB handheld has none.
  void watch_with(const SocketInterrupt& interrupt);

 private:
  void release();

  pocklet_handheld** list_ = nullptr;
  std::vector<Entry> entries_;
  std::string selected_name_;
  SocketInterrupt::Watch watch_;
};

// The handle name as text: each byte that starts no valid UTF-8 sequence becomes U+FFFD (a
// cut-short sequence gives one per byte); null gives "<unknown>".
std::string handle_name_text(const char* name);

// Applies the single-handheld rule to an enumeration result `n` and its list (owned from
// here on): -4 Blocked, other negative Io(n), 0 NotFound, more than one Multiple (the whole
// list released), exactly one: the list with that handle selected.
std::expected<HandheldList, DeviceError> select_single_handheld(int n, pocklet_handheld** list);

// pocklet_handheld_create_all and the single-handheld rule.
std::expected<HandheldList, DeviceError> open_single_handheld();

// Joins the two halves of an enumeration exactly as the library's own enumeration does:
// USB handles first, then endpoint handles; a negative USB result counts only when no
// endpoint was found. Takes ownership of both lists; `*joined` receives the new list.
int join_enumerations(int usb_result, pocklet_handheld** usb_list, int emu_result, pocklet_handheld** emu_list,
                      pocklet_handheld*** joined);

}  // namespace pocklet_device
