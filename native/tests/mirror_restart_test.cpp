// The mirror shell started again after the program was killed (kill -9) while its root was
// mounted: the mount left at the root answers every look with "Transport endpoint is not
// connected" until it is detached. The shell finds it, detaches it, and the root lists,
// registers and mounts again, its files served through the new mount. Run as root and, through
// as_fuse_user.sh, as a desktop user who mounts through fusermount3.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mirror_shell/lifecycle.h"
#include "mount_support.h"
#include "mounts.h"
#include "test_support.h"

namespace tg::mirror_shell {
namespace {

namespace fs = std::filesystem;
namespace kids = mirror::testing;
using mirror::testing::Scratch;

constexpr const char* kChildHome = "TG_MIRROR_RESTART_HOME";

// HOME and the user's data and configuration folders inside `home`, as the program is given
// them, for as long as the value lives.
class LivingIn {
 public:
  explicit LivingIn(const std::string& home) {
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
      const char* was = std::getenv(name);
      saved_.push_back({name, was ? std::optional<std::string>(was) : std::nullopt});
    }
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
  }
  ~LivingIn() {
    for (const auto& [name, was] : saved_) {
      if (was) {
        setenv(name, was->c_str(), 1);
      } else {
        unsetenv(name);
      }
    }
  }
  LivingIn(const LivingIn&) = delete;
  LivingIn& operator=(const LivingIn&) = delete;

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

class QuietAsker final : public FetchAsker {
 public:
  bool ask(const FetchRequest&) override { return true; }
};

// The program's side as it starts: the root registered and connected as the page asks at its
// start, with the shell's own provider.
Result<void> start(MirrorState& state, const std::string& home) {
  auto root = mirror_root();
  if (!root) return Error{root.error()};
  if (auto registered = register_mirror(system_mirror_provider(), *root, "1.0"); !registered) {
    return Error{"mirror_register: " + registered.error()};
  }
  if (auto connected = connect_mirror(state, system_mirror_provider(), *root, home + "/store",
                                      std::make_shared<QuietAsker>());
      !connected) {
    return Error{"mirror_connect: " + connected.error()};
  }
  return {};
}

// The program of the next test, run as its child: it starts as the program does, says
// "mounted", and serves the root until it is killed.
TEST(MirrorRestartChild, ServesUntilKilled) {
  const char* home = std::getenv(kChildHome);
  if (home == nullptr) GTEST_SKIP() << "runs only as the killed program of another test";
  const LivingIn living(home);
  MirrorState state;
  const Result<void> started = start(state, home);
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(state.is_mounted());
  (void)!write(1, "mounted\n", 8);
  for (;;) pause();
}

// Starts the program's stand-in over `home` and kills it (SIGKILL) once its root is mounted.
void kill_while_mounted(const std::string& home) {
  kids::Child program =
      kids::spawn({"/proc/self/exe", "--gtest_filter=MirrorRestartChild.ServesUntilKilled"},
                  {std::string(kChildHome) + "=" + home});
  mounts::KillAtEnd program_ends(program.pid);
  std::string said;
  ASSERT_TRUE(kids::eventually([&] {
    char buffer[256];
    pollfd p{program.out, POLLIN, 0};
    if (poll(&p, 1, 0) > 0) {
      const ssize_t n = read(program.out, buffer, sizeof buffer);
      if (n > 0) said.append(buffer, static_cast<std::size_t>(n));
    }
    return said.find("mounted\n") != std::string::npos;
  })) << said;
  kill(program.pid, SIGKILL);
  (void)kids::finish(program);
  program_ends.reaped();
}

TEST(MirrorRestart, AKilledProgramsMountIsDetachedAndTheRootMountedAgain) {
  if (const std::string why = kids::fuse_missing(); !why.empty()) GTEST_SKIP() << why;
  Scratch s;
  const std::string home = s.path("home");
  const LivingIn living(home);
  const std::string root = home + "/TesselGrove";
  s.write("home/TesselGrove/Shelf/Note.md", "words kept on disk\n");

  kill_while_mounted(home);
  ASSERT_TRUE(mounts::mounted_at(root)) << "the killed program's mount stays until detached";
  struct stat st {};
  ASSERT_NE(stat(root.c_str(), &st), 0);
  ASSERT_EQ(errno, ENOTCONN);

  // The page's first look at the root: once the dead mount is gone, the root's names.
  MirrorState state;
  EXPECT_TRUE(clear_dead_mount(system_mirror_provider(), root));
  EXPECT_FALSE(mounts::mounted_at(root));
  std::vector<std::string> names =
      mirror_info(state, system_mirror_provider(), root, std::nullopt, "host")["names"];
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".staging", "Shelf"}));

  // Killed again, then started as the page starts it: register, then connect.
  kill_while_mounted(home);
  ASSERT_TRUE(mounts::mounted_at(root));
  const Result<void> started = start(state, home);
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(state.is_mounted());
  EXPECT_EQ(mounts::mounts_below(root).size(), 1u) << "one mount at the root, none stacked";
  // Served through the new mount to another program, as a person's would be.
  const kids::Ran cat = kids::run({"cat", root + "/Shelf/Note.md"});
  EXPECT_TRUE(cat.ok()) << cat.err;
  EXPECT_EQ(cat.out, "words kept on disk\n");

  state.disconnect();
  EXPECT_FALSE(mounts::mounted_at(root));
}

}  // namespace
}  // namespace tg::mirror_shell
