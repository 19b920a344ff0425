// The POCKLET_LOG filter comes from the user's environment. The input is the filter text, then
// after the first line break the target names to ask about, one a line. Parsing never fails;
// a text the strict parser takes is read the same way by the lenient one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "common/log_filter.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\n');
  const std::string_view text = input.substr(0, split);
  std::vector<std::string_view> targets{"", "pocklet_sync", "pocklet_sync::session", "pocklet_device::spawn"};
  if (split != std::string_view::npos) {
    std::string_view rest = input.substr(split + 1);
    while (!rest.empty() && targets.size() < 64) {
      const std::size_t end = rest.find('\n');
      targets.push_back(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    }
  }
  using common::log::Filter;
  using common::log::Level;
  const Filter lenient = Filter::parse_lenient(text);
  const auto strict = Filter::parse_strict(text);
  for (const auto target : targets) {
    for (const Level level : {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error}) {
      const bool passes = lenient.enabled(level, target);
      if (strict && strict->enabled(level, target) != passes) std::abort();
      // A record passes at every level above the lowest it passes at.
      if (passes && level != Level::Error && !lenient.enabled(static_cast<Level>(static_cast<int>(level) + 1), target)) {
        std::abort();
      }
    }
  }
  return 0;
}
