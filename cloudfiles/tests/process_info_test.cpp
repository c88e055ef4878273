// Who is behind a request, over a /proc of our own making.

#include "cloudfiles/process_info.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>

namespace tg::cloudfiles {
namespace {

// Stands in for reading /proc: a path not in the map gives nullopt, which is how a process that is
// gone looks to the code under test.
struct FakeProc {
  std::map<std::string, std::string> files;
  std::optional<std::string> operator()(const std::string& path) const {
    const auto found = files.find(path);
    if (found == files.end()) return std::nullopt;
    return found->second;
  }
};

// A stat line whose command name holds blanks and a parenthesis, as names may.
std::string stat_line(int pid, int session, unsigned long flags) {
  // For (1200, 77, 0x400000) this gives "1200 (my (odd) name) S 1 1200 77 0 -1 4194304 0 0 0 0".
  // Splitting at blanks or stopping at the first ")" would pick the wrong field as session.
  return std::to_string(pid) + " (my (odd) name) S 1 " + std::to_string(pid) + " " +
         std::to_string(session) + " 0 -1 " + std::to_string(flags) + " 0 0 0 0\n";
}

// Two kinds of absence are kept apart: thread id 0 gives no result at all, while a process whose
// session is unknown still gives its id. Thread 1201 is led by Tgid to process 1200, whose stat
// line holds the session. Two rows read session 0, and the flags in the stat line tell the kernel
// thread from the user process.
TEST(ProcessInfo, SessionsOfUsersKernelThreadsAndNamespaces) {
  const struct {
    const char* name;
    std::uint32_t tid;
    std::map<std::string, std::string> files;
    std::optional<ProcessInfo> expected;
  } cases[] = {
      {"no process information", 0, {}, std::nullopt},
      {"a thread of a process in a session",
       1201,
       {{"/proc/1201/status", "Name:\tcat\nTgid:\t1200\nPid:\t1201\n"},
        {"/proc/1200/stat", stat_line(1200, 77, 0x400000)}},
       ProcessInfo{1200, 77}},
      {"a kernel thread is session 0",
       45,
       {{"/proc/45/status", "Tgid:\t45\n"}, {"/proc/45/stat", stat_line(45, 0, 0x00208040)}},
       ProcessInfo{45, 0}},
      {"a user process whose session reads 0 has none to name",
       300,
       {{"/proc/300/status", "Tgid:\t300\n"}, {"/proc/300/stat", stat_line(300, 0, 0x400100)}},
       ProcessInfo{300, std::nullopt}},
      {"a thread already gone keeps its id and no session",
       999,
       {},
       ProcessInfo{999, std::nullopt}},
      {"a stat line that cannot be read names no session",
       310,
       {{"/proc/310/status", "Tgid:\t310\n"}, {"/proc/310/stat", "310 (x"}},
       ProcessInfo{310, std::nullopt}},
  };
  for (const auto& c : cases) {
    FakeProc proc{c.files};
    EXPECT_EQ(process_info_of(c.tid, proc), c.expected) << c.name;
  }
}

TEST(ProcessInfo, ThisProcessAsTheKernelWouldName) {
  const auto info = process_info_of(static_cast<std::uint32_t>(gettid()));
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->pid, static_cast<std::uint32_t>(getpid()));
  // getsid gives 0 when the session leader is outside this pid namespace; such a user process must
  // have no session named.
  const pid_t session = getsid(0);
  if (session > 0) {
    EXPECT_EQ(info->session, std::optional<std::uint32_t>(session));
  } else {
    EXPECT_EQ(info->session, std::nullopt);
  }
}

}  // namespace
}  // namespace tg::cloudfiles
