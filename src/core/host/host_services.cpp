#include "core/host/host_services.hpp"

#include "core/host/ir_link_thread.hpp"
#include "core/host/save_slot.hpp"
#include "core/host/sdl_audio_output.hpp"
#include "core/host/usb_endpoint.hpp"

namespace core::host {

EmuServices desktop_emu_services() {
  EmuServices services;
  services.write_save_slot = SlotWriter{};
  services.open_audio = open_sdl_audio_output;
  services.publish_endpoint = [](std::shared_ptr<UsbEndpointShared> shared) -> std::expected<KeepAlive, std::string> {
    auto endpoint = UsbEndpoint::publish(std::move(shared));
    if (!endpoint) return std::unexpected(endpoint.error());
    return KeepAlive(std::move(*endpoint));
  };
  services.infrared = [](const std::string& name, const std::optional<std::string>& relay) {
    return std::unique_ptr<InfraredPort>(start_ir_link(name, relay));
  };
  return services;
}

}  // namespace core::host
