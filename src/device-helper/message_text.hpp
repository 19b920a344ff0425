#pragma once
// How the helper's one-line messages show arguments, paths and system errors.

#include <string>
#include <string_view>

#include "common/os_error.hpp"

namespace device_helper {

// The text in double quotes: a backslash before \ and ", tab, carriage return, line feed and
// NUL as \t \r \n \0, other control characters as \u{hex}, bytes that are not UTF-8 as \xHH.
std::string quote_text(std::string_view text);

// The system's text for the error number, then " (os error N)".
using common::os_error_text;

// Writes "pocklet-device-helper: <text>\n" to standard error in one write.
void print_message(std::string_view text);

}  // namespace device_helper
