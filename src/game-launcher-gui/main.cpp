// pocklet-tessarine: the launcher's entry.
#include "game-launcher-gui/launcher_main.hpp"

int main(int argc, char** argv) { return game_launcher_gui::launcher_main(argc, argv); }
