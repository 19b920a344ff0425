#pragma once
// The emulator program's entry: the command line, the window's options and the event loop.
// Exit statuses: 0 after a normal close (a screenshot written or failed included), 1 when the
// window cannot be opened, 2 for a wrong command line.

namespace desktop {

int desktop_main(int argc, char** argv);

}  // namespace desktop
