#include "renewbox/page_write.hpp"

#include <fmt/format.h>

namespace renewbox {

std::expected<void, pocklet_device::PageAccessError> backend_write_page(pocklet_device::DeviceBackend& backend,
                                                                        std::uint16_t page,
                                                                        const pocklet_device::Page& data) {
  if (!backend.is_helper() && page > pocklet_device::kLastPage) {
    return std::unexpected(pocklet_device::PageAccessError::invalid_page_index());
  }
  return backend.write_page(page, data);
}

std::string page_access_error_display(const pocklet_device::PageAccessError& error) {
  if (error.kind == pocklet_device::PageAccessError::Kind::InvalidPageIndex) return "invalid page index";
  return fmt::format("USB operation failed (code {})", error.code);
}

}  // namespace renewbox
