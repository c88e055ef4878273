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

}  // namespace
