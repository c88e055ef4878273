// A child killed (SIGKILL) at each step of create, convert, mark and dehydrate leaves every file
// plain, whole or dehydrated: never a sized file of zeros without its record, never a range
// called present over a hole.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <functional>
#include <string>

#include "cloudfiles/placeholder.h"
#include "cloudfiles/steps.h"
#include "scratch.h"

namespace tg::cloudfiles {
namespace {

using testing::Fd;
using testing::Scratch;

int g_kill_at = 0;
int g_steps = 0;

void kill_at_step(std::string_view) {
  if (++g_steps == g_kill_at) raise(SIGKILL);
}

// Runs `work` in a child killed at its `n`th step; true when the child was killed.
bool killed_at(int n, const std::function<void()>& work) {
  const pid_t child = fork();
  if (child == 0) {
    g_kill_at = n;
    g_steps = 0;
    install_step_hook(kill_at_step);
    work();
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

const std::string kWords = "the words of a note, which must never turn into zeros";

// What may be found after a kill.
void expect_sound(const std::string& path, bool may_be_missing) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    EXPECT_TRUE(may_be_missing) << path << " vanished";
    return;
  }
  Fd fd(open(path.c_str(), O_PATH));
  CfResult<Info> info = placeholder_info(fd);
  if (!info) {
    // Plain: every byte is the file's own.
    ASSERT_EQ(info.error().cond, Cond::not_a_placeholder);
    Fd readable(open(path.c_str(), O_RDONLY));
    char buffer[256] = {};
    const ssize_t n = pread(readable, buffer, sizeof buffer, 0);
    EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), kWords) << path;
    return;
  }
  if (info->present) {
    // Present: the bytes are the file's own (a kill between denying reading and clearing the
    // ranges leaves them present and unreadable, which is sound; root reads them anyway).
    if ((st.st_mode & S_IRUSR) == 0 && geteuid() != 0) return;
    Fd readable(open(path.c_str(), O_RDONLY));
    char buffer[256] = {};
    const ssize_t n = pread(readable, buffer, sizeof buffer, 0);
    const std::string got(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    if (path.ends_with("new.bin")) {
      EXPECT_EQ(info->size, 0u) << "only an empty placeholder is wholly present at creation";
    } else {
      EXPECT_EQ(got, kWords) << path;
    }
  } else {
    EXPECT_EQ(st.st_mode & 0444, 0u) << path << ": absent bytes must not be readable";
  }
}

TEST(Crash, EveryStepOfCreateConvertMarkAndDehydrate) {
  Scratch s;
  int rounds = 0;
  for (int n = 1; n < 64; ++n) {
    const std::string dir = s.path("r" + std::to_string(n));
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    const std::string file = s.write("r" + std::to_string(n) + "/note.md", kWords);
    const bool killed = killed_at(n, [&] {
      Fd d(open(dir.c_str(), O_RDONLY | O_DIRECTORY));
      (void)create_placeholder(d, "new.bin", "content", 4096);
      Fd fd(open(file.c_str(), O_RDWR));
      CfResult<Stamp> seen = stamp_of(fd);
      Change change;
      change.identity = "content";
      change.pin = Pin::unpinned;
      (void)convert_to_placeholder(fd, change, *seen);
      change = Change{};
      change.mark_in_sync = true;
      (void)update_placeholder(fd, change, *seen);
      (void)dehydrate(fd, *seen);
    });
    expect_sound(dir + "/new.bin", true);
    expect_sound(file, false);
    ++rounds;
    if (!killed) break;
  }
  EXPECT_GT(rounds, 10) << "the work has steps to be killed at";
}

}  // namespace
}  // namespace tg::cloudfiles
