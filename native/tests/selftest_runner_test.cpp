// The runners with small bundles: work folders, the result cell, the texts of a pass, a
// failure and a silent end, and the service runner's arguments.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <regex>

#include "helper/selftest/runner_core.h"
#include "helper_test_ops.h"

namespace tg::helper::testing {
std::string_view selftest_replica_there_script() noexcept;
std::string_view selftest_sign_in_in_host_script() noexcept;
}  // namespace tg::helper::testing

namespace {

namespace fs = std::filesystem;
using tg::helper::run_selftest_bundle;
using tg::helper::run_selftest_sync_bundle;

class Folder : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tg-runner-XXXXXX";
    // mkdtemp fills in the pattern in place and returns the same buffer. The canonical path is
    // kept so that it matches resolved paths in the runner's texts even where /tmp is a symbolic
    // link; otherwise normalized might not find it.
    root_ = fs::canonical(::mkdtemp(pattern));
  }
  void TearDown() override { fs::remove_all(root_); }

  // The text with the root as $ROOT and each work folder's numbers as <id>.
  std::string normalized(std::string text) const {
    // The loop ends because $ROOT does not contain the root's path, so each pass removes one
    // occurrence.
    for (std::size_t at; (at = text.find(root_.string())) != std::string::npos;) {
      text.replace(at, root_.string().size(), "$ROOT");
    }
    // The optional group lets one pattern serve both runners: selftest-sync-12-3 and selftest-12-3
    // each keep their own prefix and lose only the numbers.
    static const std::regex work(R"((selftest(-sync)?)-[0-9]+-[0-9]+)");
    return std::regex_replace(text, work, "$1-<id>");
  }
  // directory_iterator gives no fixed order, so a test that expects more than one name would have
  // to sort the result.
  std::vector<std::string> left(const fs::path& dir) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
      names.push_back(normalized(entry.path().filename().string()));
    }
    return names;
  }

  fs::path root_;
};

// The op is given an array and not a string; the answer is its JavaScript text form, the elements
// joined by commas, as the first test expects.
const std::string kPasses =
    "const { ops } = globalThis.__tgHelper.core;\n"
    "ops.op_helper_selftest_passed(['checks', 'passed', 3]);";

TEST_F(Folder, APassMakesTheFolderWithItsParentsAndLeavesNoWorkFolder) {
  // Neither a nor b exists yet, so the runner has to make both.
  const fs::path folder = root_ / "a" / "b";
  auto answer = run_selftest_bundle(folder, kPasses);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "checks,passed,3");
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(left(folder).empty());
}

TEST_F(Folder, FailuresKeepTheWorkFolderAndSayWhere) {
  struct Row {
    std::string name;
    std::string bundle;
    std::string error;
  };
  // In the second row the sentence is handed over first and the throw comes after a timer, so the
  // runner must wait for the module to finish before it counts a pass. The position 2:63 is where
  // new Error starts in the bundle's second line: 56 characters stand before throw, and throw with
  // its space takes 6 more. Wrapping the bundle in extra lines would shift the reported position.
  const std::vector<Row> rows = {
      {"a script that never hands over a sentence",
       "globalThis.__tgHelper.core.ops.op_helper_selftest_dir();",
       "helper selftest: the script ended without passing its checks (replica kept in "
       "$ROOT/selftest-<id>)"},
      {"a failure after a sentence: the failure wins",
       "const { ops } = globalThis.__tgHelper.core; ops.op_helper_selftest_passed('early');\n"
       "await new Promise((resolve) => setTimeout(resolve, 1)); throw new Error('late');",
       "helper: selftest.js: Uncaught Error: late\n    at tg-helper:///selftest.js:2:63\n"
       "(replica kept in $ROOT/selftest-<id>)"},
  };
  for (const auto& row : rows) {
    // Removes the folder itself, so the runner makes it anew and left finds this row's work folder
    // alone.
    fs::remove_all(root_);
    auto answer = run_selftest_bundle(root_, row.bundle);
    ASSERT_FALSE(answer) << row.name;
    EXPECT_EQ(normalized(answer.error()), row.error) << row.name;
    EXPECT_EQ(left(root_), std::vector<std::string>{"selftest-<id>"}) << row.name;
  }
}

// The offline script itself, over a work folder whose replica file was made before it ran: it
// refuses to start from that file, and the folder stays with the file in it.
TEST_F(Folder, TheOfflineScriptRefusesAReplicaFileAlreadyThere) {
  auto answer =
      run_selftest_bundle(root_, std::string(tg::helper::testing::selftest_replica_there_script()));
  ASSERT_FALSE(answer);
  const std::string text = normalized(answer.error());
  EXPECT_NE(
      text.find(
          "helper selftest failed: $ROOT/selftest-<id>/replica.db is there already; the self-test "
          "starts from no file"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("(replica kept in $ROOT/selftest-<id>)"), std::string::npos) << text;
  // Must stop the test when the work folder is gone: the loop below would then run no check at
  // all.
  ASSERT_EQ(left(root_), std::vector<std::string>{"selftest-<id>"});
  for (const auto& entry : fs::directory_iterator(root_)) {
    EXPECT_TRUE(fs::exists(entry.path() / "replica.db"));
  }
}

// The service script's sign-in and sign-out checks over a fake session: a session that keeps the
// rules passes, and each way of breaking them fails with its own sentence.
TEST(SelftestSignIn, ChecksPassAGoodSessionAndNameEachFault) {
  // Both results matter: ok tells that the module ran without an error, and lines that each case
  // was reached, in this order.
  auto got = tg::helper::testing::run_module(
      std::string(tg::helper::testing::selftest_sign_in_in_host_script()));
  EXPECT_TRUE(got.ok) << got.error;
  const std::vector<std::string> want = {"a session that keeps the rules: as expected",
                                         "a token in the sign-in's body: as expected",
                                         "two change events for one sign-in: as expected",
                                         "a script's own login let through: as expected",
                                         "a request after sign-out answered: as expected"};
  EXPECT_EQ(got.lines, want);
}

TEST_F(Folder, AFolderThatCannotBeMadeEndsTheRunBeforeAnyScript) {
  // A plain file stands where a parent folder is needed, so making the folder below it fails with
  // ENOTDIR. The bundle would pass if it ran, so the failure has to come from before it.
  const fs::path file = root_ / "plain";
  {
    std::FILE* f = std::fopen(file.c_str(), "w");
    std::fclose(f);
  }
  auto answer = run_selftest_bundle(file / "below", kPasses);
  ASSERT_FALSE(answer);
  EXPECT_EQ(normalized(answer.error()),
            "helper selftest: cannot make $ROOT/plain/below: Not a directory");
}

TEST_F(Folder, TheServiceRunnerHandsItsArgumentsAndKeepsItsOwnWords) {
  // Asks for the arguments twice. The word twice is added when the two answers are different
  // objects with equal content, so a second call must neither fail nor hand out the first object
  // again.
  const std::string bundle =
      "const { ops } = globalThis.__tgHelper.core;\n"
      "const a = ops.op_helper_selftest_sync_args(), b = ops.op_helper_selftest_sync_args();\n"
      "ops.op_helper_selftest_sync_passed(JSON.stringify(a) + (a !== b && JSON.stringify(a) === "
      "JSON.stringify(b) ? ' twice' : ''));";
  auto answer = run_selftest_sync_bundle(root_, tg::net::net_from_hosts(), "S1", nullptr, bundle);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(normalized(*answer),
            R"({"dir":"$ROOT/selftest-sync-<id>","shelf":"S1","signIn":null} twice)");

  // The plain account has no recovery code, and its key is then left out of the JSON instead of
  // being null. Without accounts, as in the call above, signIn itself is null.
  tg::helper::SignInAccounts accounts{
      "pw", {"plain@example.com", std::nullopt}, {"owner@example.com", "RC-1"}};
  answer = run_selftest_sync_bundle(root_, tg::net::net_from_hosts(), "S1", &accounts, bundle);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(normalized(*answer),
            R"({"dir":"$ROOT/selftest-sync-<id>","shelf":"S1","signIn":{"password":"pw",)"
            R"("plain":{"email":"plain@example.com"},"owner":{"email":"owner@example.com",)"
            R"("recoveryCode":"RC-1"}}} twice)");

  answer = run_selftest_sync_bundle(root_, tg::net::net_from_hosts(), "S1", nullptr, "");
  ASSERT_FALSE(answer);
  EXPECT_EQ(normalized(answer.error()),
            "helper selftest-sync: the script ended without passing its checks (replicas kept in "
            "$ROOT/selftest-sync-<id>)");
}

TEST(TakeEnvVar, AnsweredOnlyWhenSetAndNotEmptyAndGoneEitherWay) {
  ::setenv("TG_TEST_TAKE_SET", "value", 1);
  ::setenv("TG_TEST_TAKE_EMPTY", "", 1);
  EXPECT_EQ(tg::helper::take_env_var("TG_TEST_TAKE_SET"), "value");
  EXPECT_EQ(tg::helper::take_env_var("TG_TEST_TAKE_EMPTY"), std::nullopt);
  EXPECT_EQ(tg::helper::take_env_var("TG_TEST_TAKE_UNSET"), std::nullopt);
  // Reading the environment again shows that taking a variable removes it, even when the answer
  // was nullopt.
  EXPECT_EQ(::getenv("TG_TEST_TAKE_SET"), nullptr);
  EXPECT_EQ(::getenv("TG_TEST_TAKE_EMPTY"), nullptr);
}

}  // namespace
