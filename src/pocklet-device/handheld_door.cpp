/*
 * Opens the handheld by the route that announce returned and holds at most one helper connection
 * in parked_ between runs. On the helper route, open moves the parked connection out or starts a
 * helper through access_, then sends Open on it. A refusal brings the connection back through
 * keep, while success carries it off inside the DeviceBackend. The caller must hand that backend
 * to keep, or the next run has no parked helper to use.
 */
#include "pocklet-device/handheld_door.hpp"

#include <utility>

#include "common/log.hpp"
#include "pocklet-device/helper_spawn.hpp"

namespace pocklet_device {

HandheldAccess HandheldAccess::system(std::string_view app) {
  // The lambda copies `app` into a string, because it may run long after the viewed characters are
  // gone.
  return {[] { return DeviceBackend::open_in_process(); },
          [app = std::string(app)] { return helper_session_open(app); }};
}

HandheldDoor::HandheldDoor(std::string_view log_target, HandheldAccess access, SocketInterrupt interrupt)
    : target_(log_target), access_(std::move(access)), interrupt_(std::move(interrupt)) {}

Route HandheldDoor::announce(HelperPreference preference, bool mock) const {
  const Route route = mock ? Route::InProcess : choose_route(preference);
  if (route == Route::DeviceHelper) {
    common::log::info(target_, "acquiring handheld through the privileged device helper");
  } else {
    common::log::record_with(common::log::Level::Info, target_, {{"mock", mock ? "true" : "false"}},
                             "acquiring handheld in-process (device helper not in use)");
  }
  return route;
}

std::expected<DeviceBackend, DeviceError> HandheldDoor::open(Route route) {
  auto opened = route == Route::DeviceHelper ? open_through_helper() : open_in_process();
  // Only Io gets a record here; a kind such as Multiple reaches the caller without one.
  if (!opened && opened.error().kind == DeviceError::Kind::Io) log_io_error(opened.error());
  return opened;
}

std::expected<DeviceBackend, DeviceError> HandheldDoor::open_in_process() {
  auto backend = access_.open_in_process();
  if (!backend) return backend;
  backend->watch_with(interrupt_);
  common::log::debug(target_, "handheld opened in-process");
  return backend;
}

std::expected<DeviceBackend, DeviceError> HandheldDoor::open_through_helper() {
  std::optional<HelperConnection> connection;
  if (parked_) {
    common::log::debug(target_, "using the device helper kept from the last run");
    connection.emplace(std::move(*parked_));
    // Moving from an optional's value leaves the optional engaged, so without this reset the next
    // run would take an emptied connection for a parked helper.
    parked_.reset();
  } else {
    auto started = access_.open_helper();
    if (!started) return std::unexpected(started.error());
    connection.emplace(std::move(*started));
  }
  // The watch must be in place before Open is sent, since that exchange blocks and an interrupt
  // could not end it otherwise.
  connection->watch_with(interrupt_);
  auto backend = pocklet_device::open_through_helper(std::move(*connection));
  if (!backend) {
    // A refusal leaves the helper serving: it is kept for the next run.
    if (backend.error().connection) keep(std::move(*backend.error().connection));
    return std::unexpected(backend.error().error);
  }
  common::log::debug(target_, "handheld opened through the device helper");
  return std::move(*backend);
}

void HandheldDoor::keep(DeviceBackend backend) {
  if (auto connection = backend.take_helper_connection()) keep(std::move(*connection));
  // An in-process backend closes its handles here, a mock is dropped.
}

void HandheldDoor::keep(HelperConnection connection) {
  // A connection whose exchange failed has been closed: the next run starts a new helper.
  if (!connection.open()) return;
  if (parked_) parked_->close();
  parked_.reset();
  parked_.emplace(std::move(connection));
}

void HandheldDoor::log_io_error(const DeviceError& error) const {
  common::log::warn(target_, "handheld discovery failed: {}", device_error_message(error));
}

}  // namespace pocklet_device
