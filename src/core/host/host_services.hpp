#pragma once
// The emulation thread's services on the desktop: the save slot writer, SDL audio output, the
// USB endpoint in the endpoint folder, the infrared link (its own thread: nearby windows and
// the relay) and the steady clock.

#include "core/emu_thread.hpp"

namespace core::host {

EmuServices desktop_emu_services();

}  // namespace core::host
