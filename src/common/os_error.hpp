#pragma once
// The text of an errno value, in the two forms the suite's messages use.

#include <string>

namespace common {

// The system's text for the error number, e.g. "Connection refused".
std::string os_error_message(int error);

// The same followed by the number: "No such file or directory (os error 2)".
std::string os_error_text(int error);

}  // namespace common
