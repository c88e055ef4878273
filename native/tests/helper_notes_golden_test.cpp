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
  std::vector<std::string> want;
  for (int i = 1; i <= 24; ++i) {
    want.push_back(std::string("case ") + (i < 10 ? "0" : "") + std::to_string(i) + ": same");
  }
  EXPECT_EQ(got.lines, want);
}

}  // namespace
