#pragma once
// How the helper's one-line messages show arguments, paths and system errors.

#include <string>
#include <string_view>

#include "common/os_error.hpp"
#include "common/quote_text.hpp"

namespace device_helper {

// The text in double quotes, escaped.
using common::quote_text;

// The system's text for the error number, then " (os error N)".
using common::os_error_text;

// Writes "pocklet-device-helper: <text>\n" to standard error in one write.
void print_message(std::string_view text);

}  // namespace device_helper
