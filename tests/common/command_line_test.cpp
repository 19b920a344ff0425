// A usage entry as a terminal shows it: the names, the text from its column on, wrapped at
// blanks within 80 columns; and an unknown argument quoted as typed.
#include <gtest/gtest.h>

#include <sstream>

#include "common/command_line.hpp"
#include "common/quote_text.hpp"

namespace {

using common::command_line::usage_entry;

// Each case gives the exact entry, indented by two blanks. With the text at column 26, a line has
// 80 - 26 = 54 characters for it.
TEST(UsageEntry, WrapsItsTextWithin80ColumnsFromItsColumn) {
  struct Case {
    const char* name;
    std::string names, text;
    std::size_t column;
    std::string expected;
  };
  const std::string pad(26, ' ');
  // "wrapped at blanks" fills its first line to exactly 80, so the limit is inclusive. "names too
  // long" ends at column 25, and the single blank left is not enough of a gap, so the text moves
  // down. The comma case breaks after 46 characters because the next piece, 20 long, would pass
  // 54. The 60 x's split into 54 and 6.
  const Case cases[] = {
      {"short", "NO_COLOR", "any value: no colours", 26, "  NO_COLOR" + std::string(16, ' ') + "any value: no colours\n"},
      {"wrapped at blanks", "POCKLET_UPDATE_CA",
       "a CA certificate file (PEM) the update check trusts in place of the system's certificates", 26,
       "  POCKLET_UPDATE_CA       a CA certificate file (PEM) the update check trusts in\n" + pad +
           "place of the system's certificates\n"},
      {"names too long for the column", "TMPDIR, XDG_RUNTIME_DIR", "the runtime folder", 26,
       "  TMPDIR, XDG_RUNTIME_DIR\n" + pad + "the runtime folder\n"},
      {"a line feed starts a line", "X", "one;\ntwo", 26, "  X" + std::string(23, ' ') + "one;\n" + pad + "two\n"},
      {"a long word breaks after a comma", "POCKLET_LOG",
       "(default \"warn,pocklet_sync=info,pocklet_sync_gui=info,pocklet_device=info,pocklet_usb=info\")", 26,
       "  POCKLET_LOG             (default\n" + pad + "\"warn,pocklet_sync=info,pocklet_sync_gui=info,\n" + pad +
           "pocklet_device=info,pocklet_usb=info\")\n"},
      {"a long word without commas breaks where the line ends", "P", std::string(60, 'x'), 26,
       "  P" + std::string(23, ' ') + std::string(54, 'x') + "\n" + pad + std::string(6, 'x') + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string entry = usage_entry(c.names, c.text, c.column);
    EXPECT_EQ(entry, c.expected);
    std::istringstream lines(entry);
    // Counts bytes, which equal columns here because the cases are ASCII; getline has dropped the
    // line feed.
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
  }
}

TEST(QuoteText, ShowsEmptyBlankAndControlCharactersVisibly) {
  // The NUL case passes its length, since a plain literal would end at the NUL. Valid UTF-8 stays
  // as it is, while a byte that is not UTF-8 becomes \xFF.
  const std::pair<std::string, std::string> cases[] = {
      {"", "\"\""},
      {" ", "\" \""},
      {"--bogus", "\"--bogus\""},
      {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
      {"a\tb\r\n\x1b[2J", "\"a\\tb\\r\\n\\u{1b}[2J\""},
      {std::string("nul\0", 4), "\"nul\\0\""},
      {"Zo\xc3\xab", "\"Zo\xc3\xab\""},
      {"bad \xff", "\"bad \\xFF\""},
  };
  for (const auto& [text, quoted] : cases) EXPECT_EQ(common::quote_text(text), quoted);
}

}  // namespace
