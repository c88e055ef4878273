// Reading through the filter's mount beside reading the backing folder itself: a 1 GiB hydrated
// file (first read with nothing cached, then again), and `find` + `grep -r` over 10,000 hydrated
// notes (through a fresh mount, then again), and `ls -lR` over the same notes (fresh mount, then
// again). The two trees hold the same files; only one is
// mounted. Every read is made by a child program, as any other program would. Run by hand:
//   build/release/cloudfiles/bench/filter_bench [runs] [ls]   (ls: only the `ls -lR` rows)
// It prints the median and the fastest of each case, in milliseconds, and their ratios.

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cloudfiles/filter.h"
#include "cloudfiles/placeholder.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace tg::cloudfiles;

constexpr std::uint64_t kBig = 1ull << 30;
constexpr int kFolders = 100;
constexpr int kNotesPerFolder = 100;

const fs::path kBase = fs::path(TG_CLOUDFILES_BENCH_SCRATCH);

std::string hex_identity(std::uint64_t n) {
  char out[65];
  std::snprintf(out, sizeof out, "%064llx", static_cast<unsigned long long>(n));
  return out;
}

// Makes the plain file `path` a placeholder with every byte present, marked in sync.
bool make_placeholder(const fs::path& path, std::uint64_t n) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  const CfResult<Stamp> stamp = stamp_of(fd);
  bool done = false;
  if (stamp) {
    Change change;
    change.identity = hex_identity(n);
    change.mark_in_sync = true;
    const CfResult<Outcome> made = convert_to_placeholder(fd, change, *stamp);
    done = made && *made == Outcome::done;
  }
  ::close(fd);
  return done;
}

// The same tree under `root`: big.bin and notes/folder N/note M.md, every file a placeholder.
bool build_tree(const fs::path& root) {
  if (fs::exists(root / ".complete")) return true;
  fs::remove_all(root);
  fs::create_directories(root / "notes");
  {
    std::ofstream big(root / "big.bin", std::ios::binary);
    std::string block(1 << 20, '\0');
    for (std::uint64_t at = 0; at < kBig; at += block.size()) {
      for (std::size_t i = 0; i < block.size(); i += 4096) block[i] = static_cast<char>(at >> 20);
      big.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  if (!make_placeholder(root / "big.bin", 1)) return false;
  const std::string words(900, 'w');
  std::uint64_t n = 2;
  for (int folder = 0; folder < kFolders; ++folder) {
    const fs::path dir = root / "notes" / ("folder " + std::to_string(folder));
    fs::create_directories(dir);
    for (int note = 0; note < kNotesPerFolder; ++note) {
      const fs::path file = dir / ("note " + std::to_string(note) + ".md");
      std::ofstream(file) << "# Note " << folder << "." << note << "\n"
                          << words << "\nneedle " << (folder * 100 + note) << "\n";
      if (!make_placeholder(file, n++)) return false;
    }
  }
  std::ofstream(root / ".complete") << "1";
  ::sync();
  return true;
}

// Runs a program with its output thrown away; answers its wall time in milliseconds.
double timed(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  const auto end = std::chrono::steady_clock::now();
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) return -1;  // grep answers 1 for "none"
  return std::chrono::duration<double, std::milli>(end - start).count();
}

// Drops the page cache of one backing file (flushed first, so nothing dirty stays).
void drop_pages(int dir_fd, const char* name) {
  const int fd = ::openat(dir_fd, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

struct Figures {
  std::vector<double> runs;
  void add(double ms) { runs.push_back(ms); }
  [[nodiscard]] double median() const {
    std::vector<double> s = runs;
    std::sort(s.begin(), s.end());
    return s.empty() ? 0 : s[s.size() / 2];
  }
  [[nodiscard]] double best() const {
    return runs.empty() ? 0 : *std::min_element(runs.begin(), runs.end());
  }
};

void report(const char* name, const Figures& backing, const Figures& mount, const char* goal) {
  std::printf(
      "%-34s backing %8.1f ms (best %8.1f)   mount %8.1f ms (best %8.1f)   %s %.2fx\n", name,
      backing.median(), backing.best(), mount.median(), mount.best(), goal,
      goal[0] == 's' ? backing.median() / mount.median() : mount.median() / backing.median());
}

std::shared_ptr<FilterConnection> mount(const fs::path& root) {
  FilterOptions options;
  options.places = Places{kBase / "records", kBase / "bookmarks"};
  auto connected = connect_filter(root.string(), {}, options);
  if (!connected || !(*connected)->mounted()) {
    std::fprintf(stderr, "the mount failed: %s\n",
                 connected ? (*connected)->why_not_mounted().c_str() : "no connection");
    return nullptr;
  }
  return *connected;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const bool only_list = argc > 2 && std::string(argv[2]) == "ls";
  if (argc > 2 && std::string(argv[2]) == "hold") {
    // Mounts the tree and keeps it mounted until the standard input ends, for trying by hand.
    if (!build_tree(kBase / "mounted")) return 2;
    auto connection = mount(kBase / "mounted");
    if (!connection) return 2;
    std::printf("%s\n", (kBase / "mounted").c_str());
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    connection->disconnect();
    return 0;
  }
  const fs::path direct = kBase / "direct";
  const fs::path mounted = kBase / "mounted";
  std::fprintf(stderr, "preparing the two trees (once)...\n");
  if (!build_tree(direct) || !build_tree(mounted)) {
    std::fprintf(stderr, "the trees could not be made\n");
    return 2;
  }
  const int direct_fd = ::open(direct.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const std::string direct_big = (direct / "big.bin").string();
  const std::string mounted_big = (mounted / "big.bin").string();
  const std::string direct_notes = (direct / "notes").string();
  const std::string mounted_notes = (mounted / "notes").string();

  Figures big_first_b, big_first_m, big_again_b, big_again_m;
  Figures walk_first_b, walk_first_m, walk_again_b, walk_again_m, walk_steady_b, walk_steady_m;
  Figures list_first_b, list_first_m, list_again_b, list_again_m;
  // `ls -l` asks each file's attributes and two extended attributes (the security label and the
  // access list), which on a mount are round trips of their own.
  const auto list = [](const std::string& dir) { return timed({"ls", "-lR", dir}); };
  const auto walk = [](const std::string& dir) {
    const double find = timed({"find", dir, "-type", "f"});
    const double grep = timed({"grep", "-r", "-l", "needle 9999", dir});
    return find < 0 || grep < 0 ? -1 : find + grep;
  };
  for (int run = 0; run < runs; ++run) {
    if (only_list) {
      list(direct_notes);
      list_first_b.add(list(direct_notes));
      list_again_b.add(list(direct_notes));
      auto connection = mount(mounted);
      if (!connection) return 2;
      list_first_m.add(list(mounted_notes));
      list_again_m.add(list(mounted_notes));
      connection->disconnect();
      continue;
    }
    // Backing folder: nothing of the file cached, then cached.
    drop_pages(direct_fd, "big.bin");
    big_first_b.add(timed({"cat", direct_big}));
    big_again_b.add(timed({"cat", direct_big}));
    walk(direct_notes);  // warm, as the mount's backing folder is
    walk_first_b.add(walk(direct_notes));
    walk_again_b.add(walk(direct_notes));
    walk_steady_b.add(walk(direct_notes));
    list(direct_notes);
    list_first_b.add(list(direct_notes));
    list_again_b.add(list(direct_notes));

    // Through a fresh mount: the kernel knows nothing of it yet.
    auto connection = mount(mounted);
    if (!connection) return 2;
    drop_pages(connection->root_fd(), "big.bin");
    big_first_m.add(timed({"cat", mounted_big}));
    big_again_m.add(timed({"cat", mounted_big}));
    connection->disconnect();
    connection = mount(mounted);
    if (!connection) return 2;
    walk_first_m.add(walk(mounted_notes));
    walk_again_m.add(walk(mounted_notes));
    walk_steady_m.add(walk(mounted_notes));
    connection->disconnect();
    connection = mount(mounted);
    if (!connection) return 2;
    list_first_m.add(list(mounted_notes));
    list_again_m.add(list(mounted_notes));
    connection->disconnect();
  }
  std::printf("runs: %d\n", runs);
  if (!only_list) {
    report("1 GiB read, first", big_first_b, big_first_m, "speed");
    report("1 GiB read, repeated", big_again_b, big_again_m, "speed");
    report("find + grep -r, 10,000 notes, first", walk_first_b, walk_first_m, "time");
    report("find + grep -r, second", walk_again_b, walk_again_m, "time");
    report("find + grep -r, third", walk_steady_b, walk_steady_m, "time");
  }
  report("ls -lR, 10,000 notes, first", list_first_b, list_first_m, "time");
  report("ls -lR, second", list_again_b, list_again_m, "time");
  ::close(direct_fd);
  return 0;
}
