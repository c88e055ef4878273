// --unregister-mirror against the user's real sync-root records (in a private HOME and XDG
// folders): done when the records are gone, refused while another process holds the root.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cloudfiles/sync_roots.h"
#include "mounts.h"
#include "sync_root/sync_root.h"

namespace {

namespace fs = std::filesystem;
using tg::cloudfiles::Places;
using tg::cloudfiles::SyncRoots;

struct Home {
  Home() {
    dir = fs::path(TG_NATIVE_SCRATCH) / ("unregister." + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  ~Home() {
    // A mount a test left over the root (it failed, or its provider was killed) goes first.
    (void)tg::mounts::detach_below(dir.string());
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  Places places() const {
    return Places{dir / "data/tessel-cloudfiles", dir / "config/gtk-3.0/bookmarks"};
  }
  std::string root() const { return (dir / "TesselGrove").string(); }
  fs::path dir;
};

// The mode's exit code; -2 when it had not ended after `cap` (it is killed then).
int unregister(const Home& home, std::chrono::seconds cap = std::chrono::seconds(120)) {
  const std::string h = "HOME=" + home.dir.string();
  const std::string d = "XDG_DATA_HOME=" + (home.dir / "data").string();
  const std::string c = "XDG_CONFIG_HOME=" + (home.dir / "config").string();
  std::vector<char*> env = {const_cast<char*>(h.c_str()), const_cast<char*>(d.c_str()),
                            const_cast<char*>(c.c_str()), nullptr};
  char arg0[] = "TesselGrove";
  char flag[] = "--unregister-mirror";
  char* argv[] = {arg0, flag, nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, TG_EXECUTABLE, nullptr, nullptr, argv, env.data()) != 0) return -1;
  int status = 0;
  const auto until = std::chrono::steady_clock::now() + cap;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -2;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(UnregisterMirrorMode, RemovesRefusesWhileHeldAndRemovesOnceTheHolderIsKilled) {
  Home home;
  SyncRoots roots(home.places());
  ASSERT_TRUE(
      tg::mirror::sync_root::register_sync_root(roots, home.root(), "Tessel Grove", "icon", "1.0"));
  EXPECT_EQ(unregister(home), 0);
  EXPECT_TRUE(roots.shell_roots().empty());
  EXPECT_TRUE(roots.filter_roots().empty());

  ASSERT_TRUE(
      tg::mirror::sync_root::register_sync_root(roots, home.root(), "Tessel Grove", "icon", "1.0"));
  const pid_t holder = fork();
  if (holder == 0) {
    auto held = roots.connect(home.root());
    if (!held) _exit(3);
    for (;;) pause();
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (roots.provider_status(home.root()) != tg::cloudfiles::status_connected &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(unregister(home), 1);
  EXPECT_TRUE(tg::mirror::sync_root::is_registered_as_ours(roots, home.root()));
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  EXPECT_EQ(unregister(home), 0);
  EXPECT_FALSE(tg::mirror::sync_root::is_registered_as_ours(roots, home.root()));
}

using tg::mounts::mounted_at;

// The hydration tests' provider child, serving the root until it is killed; its pid once it
// is connected, else -1.
pid_t serve_root(const Home& home) {
  const std::string root_env = "TG_HYDRATE_CHILD_ROOT=" + home.root();
  const std::string base_env = "TG_HYDRATE_CHILD_BASE=" + home.dir.string();
  std::vector<char*> env = {const_cast<char*>(root_env.c_str()),
                            const_cast<char*>(base_env.c_str()), nullptr};
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  char arg0[] = TG_PROVIDER_CHILD;
  char filter[] = "--gtest_filter=HydrateMountChild.ServeUntilKilled";
  char* argv[] = {arg0, filter, nullptr};
  pid_t provider = 0;
  const int spawned =
      posix_spawn(&provider, TG_PROVIDER_CHILD, &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string said;
  char buffer[256];
  while (spawned == 0 && said.find("connected\n") == std::string::npos) {
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    said.append(buffer, static_cast<std::size_t>(n));
  }
  close(out[0]);
  if (spawned != 0) return -1;
  if (said.find("connected\n") == std::string::npos) {
    kill(provider, SIGKILL);
    waitpid(provider, nullptr, 0);
    return -1;
  }
  return provider;
}

// A provider killed while it served the root leaves a dead mount over it; the mode detaches it
// and then unregisters.
TEST(UnregisterMirrorMode, DetachesTheDeadMountOfAKilledProvider) {
  if (access("/dev/fuse", R_OK | W_OK) != 0) {
    GTEST_SKIP() << "no usable /dev/fuse on this machine: the mount test is skipped";
  }
  Home home;
  SyncRoots roots(home.places());
  fs::create_directories(home.dir / "store");
  ASSERT_TRUE(
      tg::mirror::sync_root::register_sync_root(roots, home.root(), "Tessel Grove", "icon", "1.0"));
  const pid_t provider = serve_root(home);
  ASSERT_GT(provider, 0);
  tg::mounts::KillAtEnd provider_ends(provider);
  kill(provider, SIGKILL);
  waitpid(provider, nullptr, 0);
  provider_ends.reaped();
  ASSERT_TRUE(mounted_at(home.root()));

  EXPECT_EQ(unregister(home), 0);
  EXPECT_FALSE(mounted_at(home.root()));
  EXPECT_FALSE(tg::mirror::sync_root::is_registered_as_ours(roots, home.root()));
}

// A provider that lives but does not answer (stopped here) still holds the root: the mode
// refuses at once, without looking at the root through that provider's mount, which would wait
// for as long as the provider does not answer.
TEST(UnregisterMirrorMode, RefusesAtOnceWhileAStoppedProviderHoldsTheRoot) {
  if (access("/dev/fuse", R_OK | W_OK) != 0) {
    GTEST_SKIP() << "no usable /dev/fuse on this machine: the mount test is skipped";
  }
  Home home;
  SyncRoots roots(home.places());
  fs::create_directories(home.dir / "store");
  ASSERT_TRUE(
      tg::mirror::sync_root::register_sync_root(roots, home.root(), "Tessel Grove", "icon", "1.0"));
  const pid_t provider = serve_root(home);
  ASSERT_GT(provider, 0);
  tg::mounts::KillAtEnd provider_ends(provider);
  kill(provider, SIGSTOP);
  EXPECT_EQ(unregister(home, std::chrono::seconds(30)), 1);
  EXPECT_TRUE(mounted_at(home.root()));
  EXPECT_TRUE(tg::mirror::sync_root::is_registered_as_ours(roots, home.root()));
  kill(provider, SIGKILL);
  waitpid(provider, nullptr, 0);
  provider_ends.reaped();
  EXPECT_EQ(unregister(home), 0);
  EXPECT_FALSE(mounted_at(home.root()));
}

}  // namespace
