// The network script inside the real host: the web pieces' table that Vitest also runs over
// Node's own classes, the globals' shape, and the build environment of an offline run.
#include <gtest/gtest.h>

#include <algorithm>

#include "helper_test_ops.h"

namespace tg::helper::testing {
std::string_view net_script_in_host_script() noexcept;
}

namespace {

using tg::helper::testing::run_module;

TEST(NetScriptInHost, WebPiecesTableMatches) {
  auto got = run_module(std::string(tg::helper::testing::net_script_in_host_script()));
  ASSERT_TRUE(got.ok) << got.error;
  const auto count = std::find_if(got.lines.begin(), got.lines.end(), [](const std::string& line) {
    return line.rfind("cases: ", 0) == 0;
  });
  ASSERT_NE(count, got.lines.end());
  const auto cases = static_cast<std::size_t>(std::stoul(count->substr(7)));
  ASSERT_GT(cases, 40u);
  ASSERT_EQ(static_cast<std::size_t>(count - got.lines.begin()), cases);
  for (auto line = got.lines.begin(); line != count; ++line) {
    EXPECT_TRUE(line->size() > 4 && line->compare(line->size() - 4, 4, ": ok") == 0) << *line;
  }
  const std::vector<std::string> rest(count + 1, got.lines.end());
  EXPECT_EQ(
      rest,
      (std::vector<std::string>{
          "globals defined, writable, configurable, hidden: true",
          "absent: none present",
          R"(env: {"DEV":false,"PROD":true,"SSR":false,"MODE":"production","BASE_URL":"/"} frozen true)",
      }));
}

}  // namespace
