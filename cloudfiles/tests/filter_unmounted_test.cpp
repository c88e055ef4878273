// The connection without a mount, and the parts of the filter that need none.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "cloudfiles/filter.h"
#include "scratch.h"

namespace tg::cloudfiles {
namespace {

using testing::Scratch;

// The records and bookmarks sit in the scratch folder, so they go when it goes and no test sees
// another's.
FilterOptions unmounted(const Scratch& s) {
  FilterOptions options;
  options.places = Places{s.path("records"), s.path("bookmarks")};
  options.mount = false;
  return options;
}

TEST(FilterStatus, MapsToErrno) {
  const struct {
    std::uint32_t status;
    int error;
  } cases[] = {
      {kStatusSuccess, 0},
      {kStatusCloudFileUnsuccessful, EIO},
      {kStatusCloudFileNetworkUnavailable, ENETUNREACH},
      {kStatusCloudFileAccessDenied, EACCES},
      {kStatusAccessDenied, EACCES},
      {0xC0000001, EIO},
  };
  // The last row is a status without a name here; it must still come out as an error, EIO, and not
  // as 0.
  for (const auto& c : cases)
    EXPECT_EQ(errno_for_status(c.status), c.error) << std::hex << c.status;
}

TEST(FilterUnmounted, HoldsTheLockAndTheRootAndSaysWhy) {
  Scratch s;
  const std::string root = s.path("root");
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  // The trailing slash is deliberate: the second connection below spells the same root without it
  // and must still meet the lock.
  auto first = connect_filter(root + "/", {}, unmounted(s));
  ASSERT_TRUE(first) << first.error().os_errno;
  const auto& connection = *first;
  EXPECT_FALSE(connection->mounted());
  EXPECT_FALSE(connection->why_not_mounted().empty());
  struct stat by_fd {
  }, by_path{};
  // Equal inode numbers show that the held descriptor is the folder itself.
  ASSERT_EQ(fstat(connection->root_fd(), &by_fd), 0);
  ASSERT_EQ(stat(root.c_str(), &by_path), 0);
  EXPECT_EQ(by_fd.st_ino, by_path.st_ino);

  // A second connection of the same root is refused while the first holds it.
  auto second = connect_filter(root, {}, unmounted(s));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().cond, Cond::already_connected);

  // No request ever reaches an unmounted connection, so no answer finds one.
  const std::byte bytes[1] = {};
  // While the connection stands, an answer to a request nobody made fails with ECANCELED; after
  // disconnect the same call gives ENOTCONN, so the two states stay distinguishable.
  auto sent = connection->transfer({connection->connection_key(), 1, 1}, 0, bytes);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().os_errno, ECANCELED);

  // The connection object lives on in `first`, so it is this call and not a destructor that
  // releases the lock.
  connection->disconnect();
  sent = connection->transfer({connection->connection_key(), 1, 1}, 0, bytes);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().os_errno, ENOTCONN);
  // Disconnecting lets the lock go.
  EXPECT_TRUE(connect_filter(root, {}, unmounted(s)));
}

TEST(FilterUnmounted, RefusesARootThatIsNoFolder) {
  Scratch s;
  const std::string file = s.write("file", "x");
  auto connection = connect_filter(file, {}, unmounted(s));
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error().os_errno, ENOTDIR);
  EXPECT_FALSE(connect_filter("relative/root", {}, unmounted(s)));
}

TEST(FilterUnmounted, DetachLeavesPlainFoldersAlone) {
  Scratch s;
  // Finding nothing to detach is a success holding false, not an error.
  auto detached = detach_dead_mount(s.path());
  ASSERT_TRUE(detached);
  EXPECT_FALSE(*detached);
}

}  // namespace
}  // namespace tg::cloudfiles
