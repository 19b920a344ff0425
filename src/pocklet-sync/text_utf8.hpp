#pragma once
// The little UTF-8 handling the sync engine's text inputs need (settings file, environment).

#include <string_view>

namespace pocklet_sync::text {

// Well-formed UTF-8: no stray continuation bytes, overlong forms, surrogates or values past
// U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// Removes Unicode white space (the White_Space property: tab, line feed, vertical tab, form
// feed, carriage return, space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000) from both ends. The input must be valid UTF-8.
std::string_view trim_unicode(std::string_view text);

}  // namespace pocklet_sync::text
