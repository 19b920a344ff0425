#pragma once
// Finds the environment variables a set of C and C++ sources reads: the names given to
// getenv and secure_getenv, and to the functions that pass a parameter on to them (found by
// themselves, however many levels deep). A name is a string literal, a constant defined
// as one ("constexpr const char* kName = \"...\";") or a range-for variable over a braced
// list of literals; any other argument is reported as unresolved, so a read the scan cannot
// follow fails a test instead of passing unseen.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace env_scan {

struct Source {
  std::string name;  // a path, for the messages
  std::string text;
};

struct Read {
  std::string variable;
  std::string where;  // "file:line"
};

struct Scan {
  std::vector<Read> reads;
  std::vector<std::string> unresolved;  // "file:line: getenv(argument)"
};

Scan scan_sources(const std::vector<Source>& sources);

// The sources named one path per line in `list_file`, read from disk; a file that cannot be
// read is an error.
std::expected<std::vector<Source>, std::string> read_source_list(const std::filesystem::path& list_file);

}  // namespace env_scan
