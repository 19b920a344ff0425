/*
 * Wraps the library's handheld array in an owner, applies the rule that exactly one may be
 * attached, and joins a USB and an endpoint array into one. open_single_handheld logs its
 * diagnostics, enumerates, and passes count and array to select_single_handheld, which puts the
 * array into a HandheldList before looking at the count. entries_ holds borrowed handles that live
 * only as long as list_, so both are moved and released together.
 */
#include "pocklet-device/handheld_list.hpp"

#include <cstdlib>
#include <utility>

#include "common/log.hpp"
#include "common/utf8.hpp"
#include "libpocklet/pocklet.h"
#include "platform/product_dirs.hpp"
#include "pocklet-device/skipped_candidates.hpp"

namespace pocklet_device {
namespace {

std::size_t list_length(pocklet_handheld** list) {
  // Counts up to the terminating null; a null list counts as 0.
  std::size_t n = 0;
  while (list != nullptr && list[n] != nullptr) ++n;
  return n;
}

}  // namespace

std::string handle_name_text(const char* name) {
  if (name == nullptr) return "<unknown>";
  return common::utf8::to_text_lossy(name, common::utf8::Replacement::EachByte);
}

HandheldList::HandheldList(pocklet_handheld** list) : list_(list) {
  for (std::size_t i = 0; list_ != nullptr && list_[i] != nullptr; ++i) {
    entries_.push_back({handle_name_text(list_[i]->name), list_[i]});
  }
  // The front entry is also the one that selected() returns, so name and handle belong together.
  if (!entries_.empty()) selected_name_ = entries_.front().name;
}

HandheldList::HandheldList(HandheldList&& other) noexcept
    : list_(std::exchange(other.list_, nullptr)),
      entries_(std::move(other.entries_)),
      selected_name_(std::move(other.selected_name_)),
      watch_(std::move(other.watch_)) {
  // A moved-from vector has unspecified contents; clearing it makes selected() on the old object
  // return null and not a handle that now belongs to this one.
  other.entries_.clear();
}

HandheldList& HandheldList::operator=(HandheldList&& other) noexcept {
  if (this != &other) {
    // The list held so far must be destroyed first, or its handles would leak when list_ is
    // overwritten.
    release();
    list_ = std::exchange(other.list_, nullptr);
    entries_ = std::move(other.entries_);
    selected_name_ = std::move(other.selected_name_);
    watch_ = std::move(other.watch_);
    other.entries_.clear();
  }
  return *this;
}

HandheldList::~HandheldList() { release(); }

void HandheldList::watch_with(const SocketInterrupt& interrupt) {
  watch_ = interrupt.watch(pocklet_emu_socket(selected()));
}

void HandheldList::release() {
  // The watch refers to a socket of the selected handle, so it is dropped before the handles are
  // destroyed. Nulling list_ in the exchange below keeps a later release from destroying the same
  // array twice.
  watch_ = {};
  pocklet_handheld_destroy_all(std::exchange(list_, nullptr));
  entries_.clear();
  selected_name_.clear();
}

std::expected<HandheldList, DeviceError> select_single_handheld(int n, pocklet_handheld** list) {
  // Ownership is taken before any check, so each error return below destroys the whole list.
  HandheldList held(list);
  // This code has to be tested before the general negative case, which would report it as Io.
  if (n == POCKLET_ERR_NOT_ACCESSIBLE) return std::unexpected(DeviceError{DeviceError::Kind::Blocked});
  if (n < 0) return std::unexpected(DeviceError::io(n));
  if (n == 0 || held.entries().empty()) return std::unexpected(DeviceError{DeviceError::Kind::NotFound});
  // Count and contents are both checked: n = 1 with two handles in the list is still Multiple, as
  // n = 2 with one handle is.
  if (n > 1 || held.entries().size() > 1) return std::unexpected(DeviceError{DeviceError::Kind::Multiple});
  return held;
}

namespace {

// The library does not search a runtime folder of "vrel2" that another user made or may
// change (an endpoint there could be anyone's): say why no emulator can be found.
void log_refused_endpoint_folder() {
  // With a non-empty VREL2_USB_DIR the runtime folder is not examined and nothing is logged.
  if (const char* own = std::getenv("VREL2_USB_DIR"); own != nullptr && *own != '\0') return;
  if (const auto dirs = platform::product_dirs_resolve("vrel2"); dirs.runtime_error) {
    common::log::warn(kDiscoveryLogTarget, "the emulator's USB cable is not looked for: {}",
                      platform::runtime_dir_error_text(*dirs.runtime_error));
  }
}

}  // namespace

std::expected<HandheldList, DeviceError> open_single_handheld() {
  // A handheld the user can see but the library passed over says why in the log.
  log_skipped_candidates();
  log_refused_endpoint_folder();
  pocklet_handheld** list = nullptr;
  const int n = pocklet_handheld_create_all(&list);
  return select_single_handheld(n, list);
}

int join_enumerations(int usb_result, pocklet_handheld** usb_list, int /*emu_result*/, pocklet_handheld** emu_list,
                      pocklet_handheld*** joined) {
  *joined = nullptr;
  // The lists' contents decide what is handed over or released, as in the library.
  const std::size_t from_usb = usb_result > 0 ? list_length(usb_list) : 0;
  // Unlike the USB side, the endpoint result code is ignored: handles found in this list count
  // whatever the code was.
  const std::size_t from_emu = list_length(emu_list);
  const std::size_t total = from_usb + from_emu;
  if (total == 0) {
    pocklet_handheld_destroy_all(usb_list);
    pocklet_handheld_destroy_all(emu_list);
    // For example, USB result -4 with no endpoint returns -4 and leaves `*joined` null; USB result
    // 0 goes on to return 0 with an allocated list that holds only the terminator.
    if (usb_result < 0) return usb_result;
    *joined = static_cast<pocklet_handheld**>(std::calloc(1, sizeof(pocklet_handheld*)));
    return *joined != nullptr ? 0 : POCKLET_ERR_IO;
  }
  // The extra zeroed slot is the terminator: one USB handle and two endpoint handles need four
  // slots, filled as USB, endpoint, endpoint, null.
  auto** list = static_cast<pocklet_handheld**>(std::calloc(total + 1, sizeof(pocklet_handheld*)));
  if (list == nullptr) {
    pocklet_handheld_destroy_all(usb_list);
    pocklet_handheld_destroy_all(emu_list);
    return POCKLET_ERR_IO;
  }
  for (std::size_t i = 0; i < from_usb; ++i) list[i] = usb_list[i];
  for (std::size_t i = 0; i < from_emu; ++i) list[from_usb + i] = emu_list[i];
  // Handles of a list that does not count were not handed over: release them whole.
  if (from_usb == 0) {
    pocklet_handheld_destroy_all(usb_list);
  } else {
    // The handles now belong to the joined list, so only the old array is freed; destroying it
    // whole would leave dangling handles in the new one.
    std::free(usb_list);
  }
  std::free(emu_list);
  *joined = list;
  return static_cast<int>(total);
}

}  // namespace pocklet_device
