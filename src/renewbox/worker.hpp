#pragma once
// The update worker: the one thread that owns and steps the update session. Each pass takes
// every waiting command, runs one session step, sends the pass's events in order, asks the
// window for one repaint when there was anything to say, and pauses 10 ms unless a backup
// read or a page write is in progress.

#include <functional>

#include "renewbox/messages.hpp"
#include "renewbox/session.hpp"

namespace renewbox {

// Returns only after Shutdown. `repaint` may be empty. The window being gone (its event
// receiver dropped, its command sender dropped) does not end the worker.
void reflash_worker_main(CommandReceiver commands, EventSender events, std::function<void()> repaint,
                         RenewboxSettings settings, SessionServices services = default_session_services());

}  // namespace renewbox
