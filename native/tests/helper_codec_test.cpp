// The disk value codec run inside the helper host (V8 10.2), each value beside the core
// object's structured clone.
#include <gtest/gtest.h>

#include "helper_test_ops.h"

namespace tg::helper::testing {
std::string_view codec_in_host_script() noexcept;
}

namespace {

TEST(CodecInTheHost, RoundTripsMatchV8sStructuredClone) {
  auto got =
      tg::helper::testing::run_module(std::string(tg::helper::testing::codec_in_host_script()));
  // Not fatal: when the run fails, the comparison below still happens, so the output shows the
  // error together with the lines the script did report.
  EXPECT_TRUE(got.ok) << got.error;
  // One name for each line the script is expected to report, in the same order; a case added,
  // renamed or moved there needs the same change here.
  const std::vector<std::string> names = {"numbers",
                                          "undefined inside",
                                          "bigints",
                                          "dates",
                                          "regexps",
                                          "maps and sets",
                                          "views sharing a buffer",
                                          "errors",
                                          "boxed",
                                          "a sparse array",
                                          "a cycle",
                                          "dollar keys",
                                          "strings"};
  std::vector<std::string> want;
  for (const auto& name : names) want.push_back(name + ": same");
  // Compares whole lists, so a missing, extra or reordered line fails as surely as one that
  // differs from, say, "numbers: same".
  EXPECT_EQ(got.lines, want);
}

}  // namespace
