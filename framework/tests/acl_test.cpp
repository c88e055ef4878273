/*
 * Checks that a permission table of command keys against window labels allows exact matches alone,
 * lists a key's labels, and takes new grants at run time without widening them to other windows.
 */
#include "framework/acl.h"

#include <gtest/gtest.h>

namespace tg::fw {
namespace {

constexpr std::string_view kLabels[] = {"main", "tray"};
// The number is a bit mask over the positions in kLabels: bit 0 is main and bit 1 is tray. So 1
// grants main alone, 2 tray alone, and 3 both.
constexpr AclEntry kEntries[] = {
    {"plugin:event|listen", 3},
    {"plugin:window|hide", 2},
    {"plugin:window|minimize", 1},
    {"tray_fit", 2},
    {"tray_status", 1},
};

TEST(Acl, GrantsOnlyTheNamedWindowsAndOnlyExactKeys) {
  const Acl acl(kLabels, kEntries);
  struct Row {
    std::string_view key, label;
    bool allowed;
  };
  for (const Row& row : std::initializer_list<Row>{
           {"tray_status", "main", true},
           {"tray_status", "tray", false},
           {"tray_fit", "tray", true},
           {"tray_fit", "main", false},
           {"Tray_fit", "tray", false},
           {"plugin:event|listen", "main", true},
           {"plugin:event|listen", "tray", true},
           {"plugin:window|hide", "main", false},
           {"plugin:window|set_size", "main", false},
           {"tray_status", "other", false},
           {"", "main", false},
       }) {
    EXPECT_EQ(acl.allows(row.key, row.label), row.allowed) << row.key << " from " << row.label;
  }
  EXPECT_EQ(acl.granted("plugin:event|listen"), (std::vector<std::string>{"main", "tray"}));
}

TEST(Acl, GrantsAddedAtRunTimeJoinTheTable) {
  Acl acl(kLabels, kEntries);
  // probe_echo is not in kEntries, so this grant is all that lets it through.
  acl.grant("probe_echo", "main");
  EXPECT_TRUE(acl.allows("probe_echo", "main"));
  EXPECT_FALSE(acl.allows("probe_echo", "tray"));
  EXPECT_EQ(not_allowed_text("tray_fit"), "Command tray_fit not allowed by ACL");
}

}  // namespace
}  // namespace tg::fw
