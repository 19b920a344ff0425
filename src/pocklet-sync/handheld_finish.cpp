#include "pocklet-sync/handheld_finish.hpp"

#include "libpocklet/pocklet.h"
#include "pocklet-device/helper_protocol.hpp"

namespace pocklet_sync {

using pocklet_device::PageAccessError;

std::expected<void, PageAccessError> finish_write_series(pocklet_device::DeviceBackend& backend) {
  if (const auto* list = backend.in_process()) {
    pocklet_device::Page scratch{};
    const int rc = pocklet_handheld_read_page(list->selected(), pocklet_device::kFinishPage, scratch.data(),
                                              scratch.size());
    if (rc < 0) return std::unexpected(PageAccessError::device(rc));
    return {};
  }
  if (backend.is_helper()) {
    // The backend offers no checked Flush; the connection is taken out for the exchange and
    // put back, so the backend still owns it afterwards (parked or closed with the run).
    auto connection = backend.take_helper_connection();
    auto response = connection->round_trip(pocklet_device::request::Flush{});
    backend = pocklet_device::DeviceBackend(std::move(*connection));
    if (!response) return std::unexpected(PageAccessError::device(-1));
    const auto* status = std::get_if<pocklet_device::response::Status>(&*response);
    if (status == nullptr) return std::unexpected(PageAccessError::device(-1));
    if (status->ok()) return {};
    const auto& error = std::get<pocklet_device::PageError>(status->result);
    switch (error.kind) {
      case pocklet_device::PageError::Kind::LibraryCode:
        return std::unexpected(PageAccessError::device(error.code));
      case pocklet_device::PageError::Kind::BadPage:
        return std::unexpected(PageAccessError::invalid_page_index());
      case pocklet_device::PageError::Kind::NotOpen:
        return std::unexpected(PageAccessError::device(-1));
    }
    return std::unexpected(PageAccessError::device(-1));
  }
  return {};
}

}  // namespace pocklet_sync
