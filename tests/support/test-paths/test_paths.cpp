#include "test-paths/test_paths.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>

#include "platform/current_exe.hpp"

namespace test_paths {
namespace {

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "test paths: %s\n", why.c_str());
  std::exit(2);
}

std::map<std::string, std::string, std::less<>> read_values() {
  const auto exe = platform::current_exe();
  if (!exe) fail("cannot find the running program (/proc/self/exe)");
  const std::filesystem::path file = exe->string() + ".paths";
  std::ifstream in(file);
  if (!in) fail("cannot read " + file.string() + " (the build writes it beside the program)");
  std::map<std::string, std::string, std::less<>> values;
  for (std::string line; std::getline(in, line);) {
    const auto equals = line.find('=');
    if (equals != std::string::npos) values.emplace(line.substr(0, equals), line.substr(equals + 1));
  }
  return values;
}

}  // namespace

const std::string& value(std::string_view name) {
  static const auto values = read_values();
  const auto found = values.find(name);
  if (found == values.end()) fail("no value named " + std::string(name) + " beside this program");
  return found->second;
}

}  // namespace test_paths
