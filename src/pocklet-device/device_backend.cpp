#include "pocklet-device/device_backend.hpp"

#include "common/log.hpp"
#include "libpocklet/pocklet.h"

namespace pocklet_device {
namespace {

constexpr std::string_view kTarget = "pocklet_device::backend";

// The library's code for an emulator endpoint that stopped answering gets its own line: the
// page error alone says only "device I/O".
void log_if_timed_out(std::int32_t code, std::string_view handheld) {
  if (code != POCKLET_ERR_TIMED_OUT) return;
  common::log::warn(kTarget, "the emulator's USB endpoint {} did not answer within 5 s; its connection is given up",
                    handheld);
}

// Firmware version 1.9 in the header page: minor at 2468, major at 2469.
constexpr std::size_t kVersionMinorOffset = 2468;
constexpr std::size_t kVersionMajorOffset = 2469;

PageAccessError from_helper(const PageError& error) {
  switch (error.kind) {
    case PageError::Kind::LibraryCode:
      log_if_timed_out(error.code, "behind the device helper");
      return PageAccessError::device(error.code);
    case PageError::Kind::BadPage:
      return PageAccessError::invalid_page_index();
    case PageError::Kind::NotOpen:
      break;
  }
  return PageAccessError::device(-1);
}

// One round trip answered by Status: success, its error, or Device -1 for a failed exchange
// or any other response.
std::expected<void, PageAccessError> status_round_trip(HelperConnection& helper, const HelperRequest& request) {
  auto response = helper.round_trip(request);
  if (!response) return std::unexpected(PageAccessError::device(-1));
  const auto* status = std::get_if<response::Status>(&*response);
  if (status == nullptr) return std::unexpected(PageAccessError::device(-1));
  if (const auto* error = std::get_if<PageError>(&status->result)) return std::unexpected(from_helper(*error));
  return {};
}

}  // namespace

MockPages MockPages::fresh() {
  MockPages mock;
  Page header{};
  header[kVersionMinorOffset] = 0x09;
  header[kVersionMajorOffset] = 0x01;
  mock.pages.emplace(kLastPage, header);
  return mock;
}

Page MockPages::read(std::uint16_t page) const {
  const auto found = pages.find(page);
  return found != pages.end() ? found->second : Page{};
}

std::expected<DeviceBackend, DeviceError> DeviceBackend::open_in_process() {
  auto list = open_single_handheld();
  if (!list) return std::unexpected(list.error());
  return DeviceBackend(std::move(*list));
}

std::string DeviceBackend::unit() const {
  if (const auto* list = std::get_if<HandheldList>(&form_)) {
    const pocklet_handheld* selected = list->selected();
    return selected != nullptr && selected->unit != nullptr ? std::string(selected->unit) : std::string();
  }
  if (std::holds_alternative<HelperConnection>(form_)) return helper_unit_;
  return "mock";
}

bool DeviceBackend::unit_is_emulator() const { return unit().starts_with(POCKLET_EMU_UNIT_PREFIX); }

bool DeviceBackend::emulated() const {
  const auto* list = std::get_if<HandheldList>(&form_);
  return list != nullptr && pocklet_emu_is(list->selected()) != 0;
}

std::expected<Page, PageAccessError> DeviceBackend::read_page(std::uint16_t page) {
  if (auto* list = std::get_if<HandheldList>(&form_)) {
    Page data{};
    const int r = pocklet_handheld_read_page(list->selected(), page, data.data(), data.size());
    if (r < 0) {
      log_if_timed_out(r, list->selected_name());
      return std::unexpected(PageAccessError::device(r));
    }
    return data;
  }
  if (auto* helper = std::get_if<HelperConnection>(&form_)) {
    auto response = helper->round_trip(request::ReadPage{page});
    if (!response) return std::unexpected(PageAccessError::device(-1));
    const auto* data = std::get_if<response::PageData>(&*response);
    if (data == nullptr) return std::unexpected(PageAccessError::device(-1));
    if (const auto* error = std::get_if<PageError>(&data->result)) return std::unexpected(from_helper(*error));
    return std::get<Page>(data->result);
  }
  return std::get<MockPages>(form_).read(page);
}

std::expected<void, PageAccessError> DeviceBackend::write_page(std::uint16_t page, const Page& data) {
  if (auto* list = std::get_if<HandheldList>(&form_)) {
    const int r = pocklet_handheld_write_page(list->selected(), page, data.data(), data.size());
    if (r < 0) {
      log_if_timed_out(r, list->selected_name());
      return std::unexpected(PageAccessError::device(r));
    }
    return {};
  }
  if (auto* helper = std::get_if<HelperConnection>(&form_)) {
    return status_round_trip(*helper, request::WritePage{page, data});
  }
  std::get<MockPages>(form_).write(page, data);
  return {};
}

std::expected<void, PageAccessError> DeviceBackend::finish_checked() {
  if (auto* list = std::get_if<HandheldList>(&form_)) {
    Page scratch{};
    const int r = pocklet_handheld_read_page(list->selected(), kFinishPage, scratch.data(), scratch.size());
    if (r < 0) {
      log_if_timed_out(r, list->selected_name());
      return std::unexpected(PageAccessError::device(r));
    }
    return {};
  }
  if (auto* helper = std::get_if<HelperConnection>(&form_)) return status_round_trip(*helper, request::Flush{});
  return {};
}

void DeviceBackend::watch_with(const SocketInterrupt& interrupt) {
  if (auto* list = std::get_if<HandheldList>(&form_)) list->watch_with(interrupt);
  if (auto* helper = std::get_if<HelperConnection>(&form_)) helper->watch_with(interrupt);
}

std::optional<HelperConnection> DeviceBackend::take_helper_connection() {
  auto* helper = std::get_if<HelperConnection>(&form_);
  if (helper == nullptr) return std::nullopt;
  std::optional<HelperConnection> taken(std::move(*helper));
  form_ = MockPages{};
  helper_unit_.clear();
  return taken;
}

std::expected<DeviceBackend, HelperOpenFailure> open_through_helper(HelperConnection connection) {
  auto response = connection.round_trip(request::Open{});
  const auto* open = response ? std::get_if<response::OpenResult>(&*response) : nullptr;
  if (open == nullptr) {
    connection.close();
    return std::unexpected(HelperOpenFailure{DeviceError::io(-1), std::nullopt});
  }
  const auto refusal = [&](DeviceError error) {
    return std::unexpected(HelperOpenFailure{error, std::move(connection)});
  };
  switch (open->status) {
    case OpenStatus::Ok:
      return DeviceBackend(std::move(connection), open->unit);
    case OpenStatus::NoHandheld:
      return refusal({DeviceError::Kind::NotFound});
    case OpenStatus::SeveralHandhelds:
      return refusal({DeviceError::Kind::Multiple});
    case OpenStatus::EnumerationFailed:
      return refusal(DeviceError::io(open->code));
    case OpenStatus::NotAccessible:
      return refusal({DeviceError::Kind::Blocked});
  }
  connection.close();
  return std::unexpected(HelperOpenFailure{DeviceError::io(-1), std::nullopt});
}

}  // namespace pocklet_device
