#include "base/utf8.h"

#include <gtest/gtest.h>

namespace {

TEST(Utf8Lossy, ReplacesEachMaximalIllFormedPartWithOneReplacementCharacter) {
  const std::string r = "\xEF\xBF\xBD";
  struct Row {
    std::string in, out;
  };
  for (const Row& row : {
           Row{"plain", "plain"},
           Row{"caf\xC3\xA9", "caf\xC3\xA9"},
           Row{"caf\xE9", "caf" + r},
           Row{"\xE2\x82", r},  // a cut-off sequence is one part
           Row{"\xE2\x82x", r + "x"},
           Row{"\xC0\xAF", r + r},                  // overlong lead bytes are never a start
           Row{"\xED\xA0\x80", r + r + r},          // surrogates
           Row{"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
           Row{"\xF0\x9F\x98\x80\xFF", "\xF0\x9F\x98\x80" + r},
       }) {
    EXPECT_EQ(tg::utf8_lossy(row.in), row.out) << row.in;
    EXPECT_EQ(tg::is_valid_utf8(row.in), row.in == row.out) << row.in;
  }
}

TEST(Utf8Valid, AFaultAnywhereInALongRunIsFound) {
  // Runs of ASCII are checked in blocks: a fault or a sequence may sit anywhere in a block,
  // across two blocks, or in the tail after the last whole block.
  for (std::size_t at = 0; at <= 37; ++at) {
    std::string text(37, 'a');
    text.insert(at, "\xC3\xA9");  // e with acute: two bytes
    EXPECT_TRUE(tg::is_valid_utf8(text)) << at;
    text.insert(at + 1, "x");  // the sequence cut in two
    EXPECT_FALSE(tg::is_valid_utf8(text)) << at;
    std::string bad(37, 'a');
    bad.insert(at, "\xFF");
    EXPECT_FALSE(tg::is_valid_utf8(bad)) << at;
    std::string cut(at, 'a');
    cut += "\xF0\x9F\x98";  // cut off at the end
    EXPECT_FALSE(tg::is_valid_utf8(cut)) << at;
  }
}

}  // namespace
