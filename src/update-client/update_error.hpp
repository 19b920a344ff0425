#pragma once
// The self-update client's one error type, with its display texts in update_error.cpp.

#include <string>
#include <system_error>
#include <variant>

#include "update-client/hash.hpp"

namespace update_client {

// A file-system failure: its kind (errno code, which callers inspect for permission denied
// or a read-only file system) and its text.
struct IoError {
  std::error_code code;
  std::string text;
};
// From an errno value (text: the system's description) or an error code with a text of our own.
IoError io_error(int errnum);
IoError io_error(std::error_code code);
IoError io_error(std::error_code code, std::string text);

struct NetworkError { std::string text; };
struct DecodeError { std::string text; };
struct HashMismatchError { Hash expected; Hash got; };
struct OtherError { std::string text; };
struct RepairError { std::string path; IoError source; };

// Variants in their fixed order: Network, Decode, HashMismatch, Other, Repair, Io.
using UpdateError = std::variant<NetworkError, DecodeError, HashMismatchError, OtherError, RepairError, IoError>;

// "network/transport error: {}", "could not decode artifact: {}", "hash mismatch for object
// {}: got {}", "{}", "could not repair {}: {}", "io error: {}".
std::string update_error_display(const UpdateError& error);

}  // namespace update_client
