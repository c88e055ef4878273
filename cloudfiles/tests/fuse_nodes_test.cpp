// The filter's table of known nodes, apart from any mount.

#include "cloudfiles/fuse_nodes.h"

#include <gtest/gtest.h>

#include <string>

namespace tg::cloudfiles::detail {
namespace {

TEST(FuseNodes, APathHasEveryNameHoweverDeepAndALoopReadsAsUnknown) {
  Nodes nodes(1000);
  // Deeper than any fixed count of names: each folder the kernel looked up is on the path.
  constexpr int kDepth = 5000;
  std::uint64_t at = kRootNode;
  for (int i = 0; i < kDepth; ++i) at = nodes.lookup(at, "e", static_cast<ino_t>(2000 + i));
  const std::optional<std::string> deep = nodes.path(at);
  ASSERT_TRUE(deep.has_value());
  EXPECT_EQ(deep->size(), static_cast<std::size_t>(2 * kDepth - 1));
  EXPECT_EQ(nodes.path(kRootNode), std::optional<std::string>("."));

  // Folders seen moved below their own children (changes made outside, seen one lookup at a
  // time) never hang a request.
  Nodes looped(1000);
  const std::uint64_t a = looped.lookup(kRootNode, "a", 1);
  const std::uint64_t b = looped.lookup(a, "b", 2);
  looped.moved(1, b, "a");
  EXPECT_EQ(looped.path(b), std::nullopt);
  EXPECT_EQ(looped.path(a), std::nullopt);
}

}  // namespace
}  // namespace tg::cloudfiles::detail
