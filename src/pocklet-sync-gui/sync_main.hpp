#pragma once
namespace pocklet_sync_gui {
// Sets up logging and the settings, opens the window and runs it until it closes. Returns the
// process exit status: 0, or 1 after "Error: {}" on standard error when the window could not
// run.
int sync_main();
}  // namespace pocklet_sync_gui
