#pragma once
// The handheld side of a run: acquiring the one attached handheld (in-process or through the
// device helper), reading the character after the user's confirmation (then first writing
// a download an earlier run kept for this handheld, when it still holds what that run
// uploaded, or setting that download aside for good when it does not), and writing the
// downloaded character back page by page, kept on disk until the handheld has all of it.
// Each handler runs inside a step of the session and appends its events.

#include "pocklet-device/device_error.hpp"
#include "pocklet-sync/session.hpp"

namespace pocklet_sync::session {

void handle_acquire_handheld(SyncSession& session, Events& events);
void handle_open_helper(SyncSession& session, Events& events);
void handle_handheld_acquired(SyncSession& session, Events& events);
void handle_read_handheld(SyncSession& session, Events& events);
void handle_save_to_handheld(SyncSession& session, Events& events);

// Keeps the downloaded record of a write-back that does not finish in the state folder, with
// the uploaded one, for the next run (kept_download.hpp), unless it was kept before its first
// page; logs the file. A kept download that was being written stays as it is.
void keep_unsaved_download(SyncSession& session);

// Sends the event of the device error's kind and ends the run (the door has logged the cause
// of an I/O error; other kinds are warned here).
void report_device_error(SyncSession& session, Events& events, const pocklet_device::DeviceError& error);

}  // namespace pocklet_sync::session
