// Runs the real executable over the run modes' cases and checks the stream written, the
// exact text and the exit code.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Starts a program as a child process with a given argument list and environment, then compares
// what it did with exact expectations. Each run gets its own temporary folder; the exit code, both
// streams, the paths left behind and two environment captures are copied into one result before
// that folder is deleted. Texts and paths are first rewritten so that names which change from run
// to run become fixed marks, which lets the expectations be whole strings. A table of cases drives
// one parameterized test through a probe build, and the tests after it call the same launcher
// directly for folders left behind, V8's fatal end, the graphical start and the registration
// removal.
struct Outcome {
  // Stays -1 when the program could not be started at all, a value that neither an exit code (0 to
  // 255) nor 128 plus a signal number can take.
  int code = -1;
  std::string out;
  std::string err;
  std::string child_env;          // what a child started at exit saw (probe runs only)
  std::string own_env;            // the probe's own /proc environment block at exit
  std::vector<std::string> left;  // what the run left in its working folder, sorted
};

// The child's working folder reads as $CWD and a work folder's two numbers as <id>.
std::string normalized(std::string text, const std::string& cwd) {
  // The search restarts from the beginning after each replacement and ends because "$CWD" does not
  // contain the folder's path. An empty `cwd` would match at position 0 forever, so callers must
  // pass a non-empty one.
  for (std::size_t at; (at = text.find(cwd)) != std::string::npos;)
    text.replace(at, cwd.size(), "$CWD");
  // Group 1 keeps which mode made the folder: "selftest-sync-812-3" becomes "selftest-sync-<id>",
  // and "selftest-812-3" becomes "selftest-<id>". Compiled once, on the first call.
  static const std::regex work_folder(R"((selftest(-sync)?)-[0-9]+-[0-9]+)");
  return std::regex_replace(text, work_folder, "$1-<id>");
}

// Every path under `root`, relative, with work folders normalized.
std::vector<std::string> listing(const fs::path& root) {
  std::vector<std::string> paths;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // The paths are already relative, so there is no folder to replace; "\x01" stands in as a text
    // not expected in a path, because an empty string would keep normalized() looping.
    paths.push_back(normalized(fs::relative(entry.path(), root).string(), "\x01"));
  }
  // Directory iteration has no promised order; sorting lets tests compare whole vectors, with a
  // parent such as "runs" ahead of "runs/selftest-<id>".
  std::sort(paths.begin(), paths.end());
  return paths;
}

// A file that cannot be opened reads as an empty string, the same as an empty file, so a program
// that writes no probe output leaves the probe fields empty.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Owns one temporary folder for the length of a run and deletes it with everything inside,
// including work folders that a failed run kept.
class Sandbox {
 public:
  Sandbox() {
    // Must be a writable array, since mkdtemp replaces the X characters in place with the unique
    // part of the name.
    char pattern[] = "/tmp/tg-main-entry-XXXXXX";
    dir_ = ::mkdtemp(pattern);
  }
  ~Sandbox() { fs::remove_all(dir_); }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
};

// `argv0` is the program path as the child sees it; `env` is the whole environment.
Outcome spawn(const std::string& program, const std::string& argv0,
              const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  // Lives until spawn() returns, so everything of interest has to be copied into the outcome
  // before then.
  Sandbox box;
  // The capture files sit beside the child's working folder, not in it, so that listing(cwd) holds
  // nothing but what the program left.
  const fs::path out = box.dir() / "out", err = box.dir() / "err", probe = box.dir() / "env";
  const fs::path cwd = box.dir() / "cwd";
  fs::create_directory(cwd);
  std::vector<std::string> env_lines = {"TG_TEST_PROBE_OUT=" + probe.string()};
  // Without a HOME from the case, the run gets the sandbox as its home instead of the user's own.
  // A case that sets HOME gets just its own value, with no duplicate entry.
  if (!env.contains("HOME")) env_lines.push_back("HOME=" + box.dir().string());
  for (const auto& [key, value] : env) env_lines.push_back(key + "=" + value);
  // These pointers borrow the strings' storage, which outlives the posix_spawn call. The casts are
  // there because its signature takes char* although it does not modify the strings.
  std::vector<char*> argv = {const_cast<char*>(argv0.c_str())};
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // Taken only once `env_lines` is complete: a later push_back could move the strings and leave
  // these pointers dangling.
  for (auto& line : env_lines) envp.push_back(line.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // File actions run in the child in the order they were added, before the program is executed.
  // The stream paths are absolute, so the change of folder does not affect them, but a relative
  // `program` would be looked up in the new folder.
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = 0;
  Outcome outcome;
  // posix_spawn returns an error number rather than setting errno, so 0 means the child was
  // started.
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    // A death by signal is reported the way a shell does: SIGKILL (9) gives 137 and SIGABRT (6)
    // gives 134, so it cannot be mistaken for the exit codes 0, 1, 2 and 101 expected here.
    outcome.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  outcome.out = normalized(slurp(out), cwd.string());
  outcome.err = normalized(slurp(err), cwd.string());
  outcome.child_env = slurp(probe);
  outcome.own_env = slurp(probe.string() + ".proc");
  outcome.left = listing(cwd);
  return outcome;
}

const std::string kSelftestUsage = "usage: TesselGrove --helper-selftest <dir>\n";
const std::string kSyncUsage =
    "usage: TG_HELPER_SELFTEST_SESSION=<session id> TG_HELPER_SELFTEST_SHELF=<shelf id> "
    "TesselGrove --helper-selftest-sync <dir> <apiBase>\n";
const std::string kApi = "https://api.tesselgrove.example";
// The bytes 0xff and 0xfe cannot occur in valid UTF-8. There is no zero byte, so the text passes
// whole through argv and the environment.
const std::string kNotUtf8 = "bad\xff\xfe";
const std::map<std::string, std::string> kBothVars = {{"TG_HELPER_SELFTEST_SESSION", "s3ss10n"},
                                                      {"TG_HELPER_SELFTEST_SHELF", "shelf1"}};

// Takes the base exactly as it was given on the command line, since the refusal quotes it
// unchanged, a trailing slash included.
std::string refused_base(const std::string& base) {
  return "helper: " + base + " is not the service's API (" + kApi +
         "); a loopback server is reached only from a debug build\n";
}

enum class Stream { none, out, err };
// What the environment checks expect: `not_set` skips them, `kept` wants each variable visible
// exactly when the case supplied it, and `gone` wants neither visible to the later child, even if
// the run was refused.
enum class Vars { not_set, kept, gone };

struct Case {
  std::string name;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  int code;
  Stream stream;
  std::string text;  // exact; empty with Stream::none
  Vars vars = Vars::not_set;
  bool text_is_prefix = false;
};

// The probes' test bundle passes and names the work folder it ran in.
std::string offline_passed(const std::string& folder) {
  return "helper selftest passed: ran in $CWD/" + folder + "/selftest-<id>\n";
}
std::string sync_passed(const std::string& api) {
  return "helper selftest-sync passed: shelf shelf1 against " + api +
         " in $CWD/dir/selftest-sync-<id>\n";
}

std::vector<Case> cases() {
  std::vector<Case> table = {
      {"offline flag last gives its usage",
       {"--helper-selftest"},
       {},
       2,
       Stream::err,
       kSelftestUsage},
      {"offline runs on its folder",
       {"--helper-selftest", "work"},
       {},
       0,
       Stream::out,
       offline_passed("work")},
      {"offline wins over sync whatever the order",
       {"--helper-selftest-sync", "a", "b", "--helper-selftest", "c"},
       kBothVars,
       0,
       Stream::out,
       offline_passed("c"),
       Vars::kept},
      {"the entry after the offline flag is the folder even when it is a flag",
       {"--helper-selftest", "--helper-selftest-sync"},
       {},
       0,
       Stream::out,
       offline_passed("--helper-selftest-sync")},
      {"a folder that is not UTF-8 is passed on as given",
       {"--helper-selftest", kNotUtf8},
       {},
       1,
       Stream::err,
       "helper selftest: $CWD/" + kNotUtf8 + "/selftest-<id> is not UTF-8\n"},
      {"sync with a folder only: usage, variables untouched",
       {"--helper-selftest-sync", "dir"},
       kBothVars,
       2,
       Stream::err,
       kSyncUsage,
       Vars::kept},
      {"sync with nothing after the flag: usage",
       {"--helper-selftest-sync"},
       {},
       2,
       Stream::err,
       kSyncUsage},
      {"sync without the session variable: usage",
       {"--helper-selftest-sync", "dir", kApi},
       {{"TG_HELPER_SELFTEST_SHELF", "shelf1"}},
       2,
       Stream::err,
       kSyncUsage,
       Vars::gone},
      {"sync with an empty shelf variable: usage, both removed",
       {"--helper-selftest-sync", "dir", kApi},
       {{"TG_HELPER_SELFTEST_SESSION", "s3ss10n"}, {"TG_HELPER_SELFTEST_SHELF", ""}},
       2,
       Stream::err,
       kSyncUsage,
       Vars::gone},
      {"sync with a session variable that is not UTF-8: usage, both removed",
       {"--helper-selftest-sync", "dir", kApi},
       {{"TG_HELPER_SELFTEST_SESSION", kNotUtf8}, {"TG_HELPER_SELFTEST_SHELF", "shelf1"}},
       2,
       Stream::err,
       kSyncUsage,
       Vars::gone},
      {"sync with an API base that is not UTF-8: usage",
       {"--helper-selftest-sync", "dir", kNotUtf8},
       kBothVars,
       2,
       Stream::err,
       kSyncUsage,
       Vars::gone},
      {"sync with a foreign API base: its refusal, exit 2",
       {"--helper-selftest-sync", "dir", "https://example.com"},
       kBothVars,
       2,
       Stream::err,
       refused_base("https://example.com"),
       Vars::gone},
      {"sync with a session of the wrong shape: its refusal, exit 2",
       {"--helper-selftest-sync", "dir", kApi},
       {{"TG_HELPER_SELFTEST_SESSION", "a b"}, {"TG_HELPER_SELFTEST_SHELF", "shelf1"}},
       2,
       Stream::err,
       "helper: the session id is not a session id's shape\n",
       Vars::gone},
      {"sync with the service's API runs the runner",
       {"--helper-selftest-sync", "dir", " " + kApi + "///"},
       kBothVars,
       0,
       Stream::out,
       sync_passed(kApi),
       Vars::gone},
      {"the registration removal with --background exits at once",
       {"--unregister-mirror", "--background"},
       {},
       0,
       Stream::none,
       ""},
  };
#if TG_DEBUG_BUILD
  // Same arguments and variables as the release row, with the opposite result. The expected line
  // also shows the trailing slash dropped from an accepted base.
  table.push_back({"a debug build reaches a loopback service",
                   {"--helper-selftest-sync", "dir", "http://127.0.0.1:8080/"},
                   kBothVars,
                   0,
                   Stream::out,
                   sync_passed("http://127.0.0.1:8080"),
                   Vars::gone});
#else
  // The refusal keeps the trailing slash that an accepted base loses, and the variables are
  // expected to be gone here too.
  table.push_back({"a release build refuses a loopback service",
                   {"--helper-selftest-sync", "dir", "http://127.0.0.1:8080/"},
                   kBothVars,
                   2,
                   Stream::err,
                   refused_base("http://127.0.0.1:8080/"),
                   Vars::gone});
#endif
  return table;
}

// GoogleTest finds this through argument-dependent lookup, so it must stay in the same namespace
// as Case; without it a failing case would be printed as raw bytes.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class RunModes : public testing::TestWithParam<Case> {};

TEST_P(RunModes, StreamTextAndExitCode) {
  const Case& c = GetParam();
  const Outcome got = spawn(TG_ENV_PROBE, "TesselGrove", c.args, c.env);
  EXPECT_EQ(got.code, c.code);
  // The stream that should hold the text and the one that should stay empty. For Stream::none
  // neither reference is used, as both streams are checked directly.
  const std::string& written = c.stream == Stream::out ? got.out : got.err;
  const std::string& silent = c.stream == Stream::out ? got.err : got.out;
  if (c.stream == Stream::none) {
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "");
  } else if (c.text_is_prefix) {
    EXPECT_EQ(written.substr(0, c.text.size()), c.text);
    EXPECT_EQ(silent, "");
  } else {
    EXPECT_EQ(written, c.text);
    EXPECT_EQ(silent, "");
  }
  // Matches at the start of the block or after a newline, so the same text inside another
  // variable's name or value does not count.
  const bool session_seen =
      got.child_env.find("\nTG_HELPER_SELFTEST_SESSION=") != std::string::npos ||
      got.child_env.starts_with("TG_HELPER_SELFTEST_SESSION=");
  const bool shelf_seen = got.child_env.find("TG_HELPER_SELFTEST_SHELF=") != std::string::npos;
  if (c.vars == Vars::gone) {
    EXPECT_FALSE(session_seen) << got.child_env;
    EXPECT_FALSE(shelf_seen) << got.child_env;
    // Nor does the session id stay readable in the process's own environment block.
    if (auto session = c.env.find("TG_HELPER_SELFTEST_SESSION");
        session != c.env.end() && !session->second.empty()) {
      // Looks for the id itself rather than the variable's name. An empty value is skipped above
      // because searching for an empty string succeeds at position 0.
      EXPECT_EQ(got.own_env.find(session->second), std::string::npos);
      // Shows that the block was really captured; an empty capture would satisfy the check above
      // without proving anything.
      EXPECT_NE(got.own_env.find("TG_TEST_PROBE_OUT="), std::string::npos);
    }
  } else if (c.vars == Vars::kept) {
    EXPECT_EQ(session_seen, c.env.contains("TG_HELPER_SELFTEST_SESSION")) << got.child_env;
    EXPECT_EQ(shelf_seen, c.env.contains("TG_HELPER_SELFTEST_SHELF")) << got.child_env;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, RunModes, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) {
                           // Test names may hold only letters, digits and underscores, so "offline
                           // runs on its folder" becomes "offline_runs_on_its_folder". Names must
                           // stay unique after this, so two cases must not differ in punctuation
                           // alone.
                           std::string name;
                           for (char ch : info.param.name)
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return name;
                         });

// What the runs leave behind: a pass removes its work folder, a failure keeps it and says
// where; the program's own bundle runs (and passes) in the real executable.
TEST(SelftestFolders, APassRemovesItsWorkFolderAndAFailureKeepsIt) {
  const Outcome passed = spawn(TG_ENV_PROBE, "TesselGrove", {"--helper-selftest", "runs"}, {});
  EXPECT_EQ(passed.code, 0);
  // The parent folder the run was pointed at stays; only the work folder inside it goes.
  EXPECT_EQ(passed.left, std::vector<std::string>{"runs"});

  const Outcome failed = spawn(TG_FAILING_PROBE, "TesselGrove", {"--helper-selftest", "runs"}, {});
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err,
            "helper: selftest.js: Uncaught Error: a check failed in $CWD/runs/selftest-<id>\n"
            "    at tg-helper:///selftest.js:5:7\n"
            "(replica kept in $CWD/runs/selftest-<id>)\n");
  // The listing is recursive, so this also says that the kept folder has nothing in it.
  EXPECT_EQ(failed.left, (std::vector<std::string>{"runs", "runs/selftest-<id>"}));

  // Both variables and an API base are supplied because without them the sync mode would stop at
  // its usage text with exit code 2 and create no folder.
  const Outcome silent =
      spawn(TG_FAILING_PROBE, "TesselGrove", {"--helper-selftest-sync", "runs", kApi}, kBothVars);
  EXPECT_EQ(silent.code, 1);
  EXPECT_EQ(silent.err,
            "helper selftest-sync: the script ended without passing its checks (replicas kept in "
            "$CWD/runs/selftest-sync-<id>)\n");
  EXPECT_EQ(silent.left, (std::vector<std::string>{"runs", "runs/selftest-sync-<id>"}));

  // The program's own offline script passes: its one line out, nothing left but the parent.
  const Outcome real = spawn(TG_EXECUTABLE, "TesselGrove", {"--helper-selftest", "runs"}, {});
  EXPECT_EQ(real.code, 0) << real.err;
  EXPECT_TRUE(real.out.starts_with("helper selftest passed: ")) << real.out;
  EXPECT_EQ(real.left, std::vector<std::string>{"runs"});
}

// V8 ending the process itself (a runaway array's "invalid size") still ends the run mode as a
// failed run: the heap text, the kept folder, exit 1. The run takes a gigabyte and some seconds.
TEST(RunModes, AFatalEndOfV8IsAFailedRunWithItsFolderKept) {
  const Outcome got = spawn(TG_FATAL_PROBE, "TesselGrove", {"--helper-selftest", "runs"}, {});
  // An abort that ended the process directly would show as 134 here, so 1 means the run mode still
  // chose its own exit code.
  EXPECT_EQ(got.code, 1);
  EXPECT_EQ(got.out, "");
  // Only the end is compared, since other text may come first; the leading newline requires the
  // message to start on a line of its own.
  EXPECT_TRUE(
      got.err.ends_with("\nhelper: selftest.js reached the V8 heap's ceiling (1024 MB) and "
                        "was stopped\n(replica kept in $CWD/runs/selftest-<id>)\n"))
      << got.err;
  EXPECT_EQ(got.left, (std::vector<std::string>{"runs", "runs/selftest-<id>"}));
}

// The graphical cases: no self-test line and no usage; without a display the graphical
// start fails with its own code.
TEST(RunModes, NoFlagOrAMisspelledFlagStartsTheGraphicalApplication) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                               {"--HELPER-SELFTEST", "dir"},
                                               {"--helper-selftest" + kNotUtf8}}) {
    // The environment passed is empty, so no DISPLAY or WAYLAND_DISPLAY of the test's own session
    // reaches the program, and the graphical start fails even on a desktop machine.
    const Outcome got = spawn(TG_EXECUTABLE, "TesselGrove", args, {});
    EXPECT_EQ(got.code, 101);
    EXPECT_EQ(got.out, "");
    EXPECT_FALSE(got.err.starts_with("usage")) << got.err;
  }
}

// The modes without a window never load the graphical stack: the dynamic loader's own report
// (LD_DEBUG=files names every object it maps) holds no GTK, GDK or WebKitGTK library.
TEST(RunModes, OnlyTheGraphicalModeLoadsTheGraphicalLibraries) {
  const auto graphical_loaded = [](const std::string& report) {
    for (const char* name :
         {"libgtk-3.so", "libgdk-3.so", "libwebkit2gtk-4.1.so", "TesselGrove-graphical.so"}) {
      // A substring match, so versioned names such as libgtk-3.so.0 are found as well.
      if (report.find(name) != std::string::npos) return true;
    }
    return false;
  };
  // The loader writes its report to standard error by default, which is why these runs search
  // `err` and do not compare it exactly.
  const std::map<std::string, std::string> debug = {{"LD_DEBUG", "files"}};
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--helper-selftest", "runs"},
        {"--helper-selftest"},
        {"--helper-selftest-sync", "dir", kApi},
        {"--unregister-mirror"}}) {
    const Outcome got = spawn(TG_EXECUTABLE, "TesselGrove", args, debug);
    // Any exit code will do, as the codes are covered by other tests; -1 would mean that the
    // program was not started.
    EXPECT_NE(got.code, -1);
    // Guards the next check: with no loader report, the libraries would be missing from the text
    // whatever had been loaded.
    EXPECT_NE(got.err.find("calling init"), std::string::npos) << "no loader report";
    EXPECT_FALSE(graphical_loaded(got.err)) << args[0];
  }
  // The counterpart to the loop: the same search must succeed when the graphical mode starts, or
  // library names that no longer match would let the loop pass unnoticed.
  const Outcome graphical = spawn(TG_EXECUTABLE, "TesselGrove", {}, debug);
  EXPECT_EQ(graphical.code, 101);
  EXPECT_TRUE(graphical_loaded(graphical.err));
}

TEST(RunModes, TheProgramPathCountsForTheRegistrationRemoval) {
  // The executable is the real one, but its argv[0] is the flag and no other arguments follow, so
  // the removal can be selected only by the program path.
  const Outcome got = spawn(TG_EXECUTABLE, "--unregister-mirror", {}, {});
  EXPECT_EQ(got.code, 0);
  EXPECT_EQ(got.err, "");
}

// A user with no absolute HOME and no account entry has no home folder: the removal cannot
// look at a mirror root, so it does not report success (it once took "/" as the home).
TEST(RunModes, TheRegistrationRemovalWithoutAHomeFolderFails) {
  // Switching to another user and group id through setpriv needs root, so the test is skipped for
  // other users.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as a user id with no account";
  // An absolute HOME counts as a home folder even if it does not exist, which leaves nothing to
  // remove and gives 0; a relative one is not accepted and gives 1.
  for (const auto& [home, code] : {std::pair{"relative", 1}, std::pair{"/nonexistent-home", 0}}) {
    // setpriv replaces itself with the program, so the exit code collected is the program's own.
    // The stream files were opened before the user switch, so the unprivileged program can still
    // write to them.
    const Outcome got = spawn(
        "/usr/bin/setpriv", "setpriv",
        {"--reuid=54321", "--regid=54321", "--clear-groups", TG_EXECUTABLE, "--unregister-mirror"},
        {{"HOME", home}});
    EXPECT_EQ(got.code, code) << home << ": " << got.err;
    EXPECT_EQ(got.out, "");
  }
}

}  // namespace
