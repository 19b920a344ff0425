/*
 * Turns the kind of a DeviceError into one fixed English sentence through a switch; neither the
 * code nor the arming advice enters the text.
 */
#include "pocklet-device/device_error.hpp"

namespace pocklet_device {

std::string_view device_error_message(const DeviceError& error) {
  switch (error.kind) {
    case DeviceError::Kind::NotFound:
      return "no Pocklet handheld found";
    case DeviceError::Kind::Multiple:
      return "multiple Pocklet handhelds connected";
    case DeviceError::Kind::Blocked:
      return "the connected handheld could not be accessed";
    case DeviceError::Kind::NotAuthorized:
      return "device access was not authorized";
    case DeviceError::Kind::HelperFailedToStart:
      return "the device helper failed to start";
    case DeviceError::Kind::HelperPackagedIncorrectly:
      return "the device helper was packaged incorrectly";
    // Io shares the return after the switch, so a value outside the enumeration also gets a text.
    case DeviceError::Kind::Io:
      break;
  }
  return "device I/O error";
}

}  // namespace pocklet_device
