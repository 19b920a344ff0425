#pragma once
// How a message shows a text the user gave (an argument, a path): in double quotes, so an
// empty or blank one shows, and escaped, so none moves the cursor or colours the terminal.

#include <string>
#include <string_view>

namespace common {

// The text in double quotes: a backslash before \ and ", tab, carriage return, line feed and
// NUL as \t \r \n \0, other control characters as \u{hex}, bytes that are not UTF-8 as \xHH.
std::string quote_text(std::string_view text);

}  // namespace common
