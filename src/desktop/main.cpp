#include "desktop/desktop_main.hpp"

int main(int argc, char** argv) { return desktop::desktop_main(argc, argv); }
