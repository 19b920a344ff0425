#pragma once
// The emulator's settings file config.toml: tables usb, ir, video and controls. A missing or
// unreadable file gives the defaults silently; a malformed one gives the defaults with one
// line on standard error, and its bytes are kept beside it as config.toml.bad so that nothing
// the user wrote is lost when the defaults are written over it.

#include <filesystem>
#include <string>
#include <string_view>

#include "desktop/key_bindings.hpp"

namespace desktop {

// The relay the infrared link uses online unless the user names another.
inline constexpr std::string_view kDefaultRelay = "relay.pocklet-tessarine.net:5885";

enum class IrMode { Local, Online };

struct UsbConfig {
  bool plugged = true;
  friend bool operator==(const UsbConfig&, const UsbConfig&) = default;
};
struct IrConfig {
  std::string relay{kDefaultRelay};
  IrMode mode = IrMode::Local;
  friend bool operator==(const IrConfig&, const IrConfig&) = default;
};
struct VideoConfig {
  bool integer_scaling = true;
  friend bool operator==(const VideoConfig&, const VideoConfig&) = default;
};

struct DesktopConfig {
  UsbConfig usb;
  IrConfig ir;
  VideoConfig video;
  ControlsTable controls;
  friend bool operator==(const DesktopConfig&, const DesktopConfig&) = default;
};

// Never fails; see above. Lines go to standard error.
DesktopConfig config_deserialize(const std::filesystem::path& path);
// The file's text exactly as written.
std::string config_text(const DesktopConfig& config);
// Creates the folder and writes the file atomically; failures are one line on standard error.
// Returns whether the file was written.
bool config_serialize(const DesktopConfig& config, const std::filesystem::path& path);

// A TOML string for `text`: basic, literal when that needs no escapes, else escaped basic.
std::string toml_string(std::string_view text);

}  // namespace desktop
