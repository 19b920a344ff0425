#pragma once
// The log filter: comma-separated directives such as "warn,pocklet_sync=info,pocklet_device".
//
//   - empty pieces are skipped; blanks around a piece or around '=' are ignored;
//   - a bare level ("warn") applies to every target;
//   - a bare target ("pocklet_device") enables every level of the targets it names;
//   - "target=level" applies to every target whose name begins with that text;
//   - "off" as a level lets nothing of those targets pass;
//   - of the directives that match a record's target, the most specific one (the longest
//     target; a bare level is the least specific) decides, the later one on a tie;
//   - a filter without directives, or a target no directive matches, lets nothing pass.
// Level names are case-insensitive: trace, debug, info, warn, error, off. A target is made of
// letters, digits and "_", "-", ".", ":"; anything else makes the directive invalid.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common::log {

enum class Level : int { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

class Filter {
 public:
  // Strict: one invalid directive rejects the whole text (nullopt). "" gives an empty filter.
  static std::optional<Filter> parse_strict(std::string_view text);
  // Lenient: invalid directives are skipped.
  static Filter parse_lenient(std::string_view text);

  bool enabled(Level level, std::string_view target) const;
  bool empty() const { return directives_.empty(); }

 private:
  struct Directive {
    std::string target;        // empty: every target
    std::optional<Level> min;  // nullopt: off
  };
  static std::optional<Directive> parse_directive(std::string_view piece);
  static Filter parse(std::string_view text, bool strict, bool& valid);

  std::vector<Directive> directives_;
};

}  // namespace common::log
