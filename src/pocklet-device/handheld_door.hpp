#pragma once
// The one door to the handheld for the sync session and the update session: the route of a
// run, opening the handheld in-process or through the device helper, and keeping a helper
// that has served (or refused) for the next run, so the next run needs no new helper start
// and no administrator prompt.
//
// A session asks in two steps, so it can tell its window that permission may be asked for
// before the helper's start blocks:
//   const Route route = door.announce(preference, mock);   // logs the route
//   ... (helper route: report "waiting for permission", end the step) ...
//   auto backend = door.open(route);                       // blocks
// and hands a released backend back with `keep`, which parks a helper connection.
//
// Records go to the log target the owner names (its session's), so each program's log reads
// as it always has. Owned by one worker thread; no lock.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pocklet-device/device_backend.hpp"
#include "pocklet-device/device_error.hpp"
#include "pocklet-device/helper_connection.hpp"
#include "pocklet-device/helper_preference.hpp"
#include "pocklet-device/route.hpp"
#include "pocklet-device/socket_interrupt.hpp"

namespace pocklet_device {

// How the door reaches the handheld; `system` gives the real ways, tests replace them.
struct HandheldAccess {
  std::function<std::expected<DeviceBackend, DeviceError>()> open_in_process;
  std::function<std::expected<HelperConnection, DeviceError>()> open_helper;

  // The library's single attached handheld, and a new device helper whose session folder
  // lies in the runtime folder of application `app` ("sync", "renewbox").
  static HandheldAccess system(std::string_view app);
};

class HandheldDoor {
 public:
  // Every handheld the door opens is watched by `interrupt`: another thread that fires it
  // ends an exchange blocked on the helper or an emulator endpoint at once.
  HandheldDoor(std::string_view log_target, HandheldAccess access, SocketInterrupt interrupt = {});

  // The route of a run, logged at info: "acquiring handheld through the privileged device
  // helper", or "acquiring handheld in-process (device helper not in use)" with the field
  // mock. With `mock` the environment is not read and the route is in-process (the caller
  // makes its mock handheld).
  Route announce(HelperPreference preference, bool mock = false) const;

  // Opens the one attached handheld by `route`. The helper route takes the parked helper
  // when there is one, else starts a new one, and sends Open; a refusal (no handheld,
  // several, enumeration failed, not accessible) parks the helper again, a broken exchange
  // has closed it. A device I/O error is logged at warn ("handheld discovery failed: {}").
  std::expected<DeviceBackend, DeviceError> open(Route route);

  // Takes back a backend the run is done with: a helper connection is parked (an older
  // parked one is closed first) unless a failed exchange has closed it; any other form is
  // released here.
  void keep(DeviceBackend backend);
  void keep(HelperConnection connection);

  // The parked helper connection, or null.
  const HelperConnection* parked() const { return parked_ ? &*parked_ : nullptr; }

  const SocketInterrupt& interrupt() const { return interrupt_; }

 private:
  std::expected<DeviceBackend, DeviceError> open_in_process();
  std::expected<DeviceBackend, DeviceError> open_through_helper();
  void log_io_error(const DeviceError& error) const;

  std::string target_;
  HandheldAccess access_;
  SocketInterrupt interrupt_;
  std::optional<HelperConnection> parked_;
};

}  // namespace pocklet_device
