#include "base/percent.h"

#include <gtest/gtest.h>

namespace {

TEST(PercentDecode, DecodesWholeEscapesOnceAndKeepsEveryOtherPercent) {
  struct Row {
    std::string in, out;
  };
  for (const Row& row : {
           Row{"", ""},
           Row{"plain", "plain"},
           Row{"%2Fa%zz%4", "/a%zz%4"},
           Row{"%41", "A"},  // an escape ending the text
           Row{"%4", "%4"},  // cut short
           Row{"%", "%"},
           Row{"%%41", "%A"},                 // the first "%" is not an escape
           Row{"%2541", "%41"},               // decoded once, never twice
           Row{"%e2%82%AC", "\xE2\x82\xAC"},  // either case of hex digit
           Row{"a%00b", std::string("a\0b", 3)},
           Row{"%g1%1g", "%g1%1g"},
       }) {
    EXPECT_EQ(tg::percent_decode(row.in), row.out) << row.in;
  }
}

}  // namespace
