// pocklet-sync: the sync program's entry.
#include "pocklet-sync-gui/sync_main.hpp"

int main() { return pocklet_sync_gui::sync_main(); }
