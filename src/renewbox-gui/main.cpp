// renewbox: the firmware updater's entry.
#include "renewbox-gui/renewbox_main.hpp"

int main() { return renewbox_gui::renewbox_main(); }
