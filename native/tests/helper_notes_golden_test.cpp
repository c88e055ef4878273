// The notes app's golden agreement cases run inside the helper host (V8 10.2): every case must
// give the digest Node recorded, so the host lands each change as the page and the door do.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helper_test_ops.h"

namespace tg::helper::testing {
std::string_view notes_golden_in_host_script() noexcept;
}

namespace {

TEST(NotesGoldenInTheHost, EveryCaseGivesNodesDigest) {
  auto got = tg::helper::testing::run_module(
      std::string(tg::helper::testing::notes_golden_in_host_script()));
  EXPECT_TRUE(got.ok) << got.error;
  // One line a case, each the same as Node's, then the count of cases run against the table's.
  ASSERT_GE(got.lines.size(), 25U);
  const std::string suffix = ": same";
  for (std::size_t i = 0; i + 1 < got.lines.size(); ++i) {
    const std::string& line = got.lines[i];
    EXPECT_TRUE(line.size() > suffix.size() &&
                line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0)
        << line;
  }
  const std::size_t cases = got.lines.size() - 1;
  EXPECT_EQ(got.lines.back(), "cases: " + std::to_string(cases) + " of " + std::to_string(cases));
}

}  // namespace
