#pragma once
// UTF-8 as the suite reads it from files, the environment, handles and peers. Well-formed
// means no stray continuation bytes, no overlong forms, no surrogates (U+D800..U+DFFF) and no
// values past U+10FFFF; a sequence cut short by the end of the input is not well-formed.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace common::utf8 {

struct Decoded {
  char32_t code;
  std::size_t length;  // 1 to 4 bytes
};

// The well-formed sequence at the start of `bytes`, or nullopt (also for empty input).
std::optional<Decoded> decode(std::string_view bytes);

// How many bytes at the start of `bytes` are the longest prefix of some well-formed sequence
// (its "maximal subpart"): the whole length for a well-formed sequence, 1 for a byte that
// cannot start one, 0 for empty input.
std::size_t maximal_subpart(std::string_view bytes);

bool is_valid(std::string_view bytes);

// How text with invalid sequences is made valid by U+FFFD replacement characters.
enum class Replacement {
  MaximalSubpart,  // one U+FFFD per maximal subpart, so "\xE2\x82!" gives U+FFFD "!"
  EachByte,        // one U+FFFD per byte that starts no well-formed sequence: U+FFFD U+FFFD "!"
};

// `bytes` with well-formed sequences kept as they are and invalid ones replaced.
std::string to_text_lossy(std::string_view bytes, Replacement rule = Replacement::MaximalSubpart);

// The White_Space property: tab, line feed, vertical tab, form feed, carriage return, space,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t code);

// `text` without white space (above) at either end. Trimming stops at the first invalid
// sequence from either side, so invalid bytes are never dropped.
std::string_view trim_white_space(std::string_view text);

}  // namespace common::utf8
