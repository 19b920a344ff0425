#pragma once
// A failure that ends a program before its window opens, shown where a user started from the
// desktop can see it (nothing reads standard error there).

#include <string>

namespace platform::gui {

// Shows `text` in the system's simple error box with an OK button and waits until it is
// closed. The box is drawn by a child process that ends with the caller, however the caller
// ends (a signal, a crash), so no box outlives the program that showed it. False when no
// display could show it (the caller has written the text to standard error as well).
bool show_error_box(const std::string& title, const std::string& text);

}  // namespace platform::gui
