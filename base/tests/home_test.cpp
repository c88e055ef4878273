#include "base/home.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

TEST(HomeFolder, AbsoluteHomeThenTheAccountsAbsoluteHomeElseAnError) {
  struct Row {
    const char* name;
    const char* home_variable;
    const char* account_home;
    std::optional<std::string> folder;  // nothing: an error
  };
  for (const Row& row : {
           Row{"HOME wins", "/home/ada", "/home/other", "/home/ada"},
           Row{"unset HOME: the account's", nullptr, "/home/ada", "/home/ada"},
           Row{"relative HOME: the account's", "ada", "/home/ada", "/home/ada"},
           Row{"empty HOME: the account's", "", "/home/ada", "/home/ada"},
           Row{"neither: an error, never /", nullptr, nullptr, std::nullopt},
           Row{"relative both: an error", "ada", "home/ada", std::nullopt},
           Row{"empty account home: an error", "", "", std::nullopt},
       }) {
    auto folder = tg::home_folder_from(row.home_variable, row.account_home);
    if (row.folder) {
      ASSERT_TRUE(folder.ok()) << row.name << ": " << folder.error();
      EXPECT_EQ(folder->string(), *row.folder) << row.name;
    } else {
      ASSERT_FALSE(folder.ok()) << row.name << ": " << folder->string();
      EXPECT_EQ(folder.error().rfind("the home folder is unknown: ", 0), 0u) << row.name;
    }
  }
}

TEST(HomeFolder, ReadsHomeFromTheEnvironmentAndOtherwiseTheAccount) {
  const char* saved = std::getenv("HOME");
  const std::optional<std::string> kept = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("HOME", "/nowhere/ada", 1);
  auto from_variable = tg::home_folder();
  ::setenv("HOME", "relative", 1);
  auto from_account = tg::home_folder();
  if (kept) {
    ::setenv("HOME", kept->c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  ASSERT_TRUE(from_variable.ok());
  EXPECT_EQ(from_variable->string(), "/nowhere/ada");
  // The test user's account entry has an absolute home (root's is /root).
  ASSERT_TRUE(from_account.ok()) << from_account.error();
  EXPECT_TRUE(from_account->is_absolute());
  EXPECT_NE(from_account->string(), "relative");
}

}  // namespace
