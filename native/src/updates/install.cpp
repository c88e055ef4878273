#include "updates/install.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>

#include "base/sys_error.h"
#include "base/unique_fd.h"
#include "updates/archive.h"
#include "updates/release_manifest.h"

extern char** environ;

namespace tg::updates {
namespace {

constexpr std::string_view kLeftoverMark = ".update-";
constexpr std::size_t kTagDigits = 16;
constexpr std::size_t kRemoveDepth = kDepthBound + 4;

Error failure(const std::string& step, int error) {
  return Error{"could not install the update: " + step + ": " + sys_error_text(error)};
}

bool is_leftover(std::string_view entry, std::string_view folder_name) {
  if (!entry.starts_with(folder_name)) return false;
  entry.remove_prefix(folder_name.size());
  if (!entry.starts_with(kLeftoverMark)) return false;
  entry.remove_prefix(kLeftoverMark.size());
  if (entry.size() != kTagDigits) return false;
  for (char c : entry) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Removes `name` below `parent`: a folder with everything in it, anything else by itself. A
// link is removed, never followed.
void remove_entry(int parent, const char* name, std::size_t depth) {
  struct stat info {};
  if (::fstatat(parent, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(info.st_mode)) {
    ::unlinkat(parent, name, 0);
    return;
  }
  if (depth >= kRemoveDepth) return;
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  DIR* folder = ::fdopendir(fd);
  if (!folder) {
    ::close(fd);
    return;
  }
  // Entries are removed while the folder is read; read it again until nothing is left, at most
  // a few passes.
  for (int pass = 0; pass < 4; ++pass) {
    bool removed = false;
    ::rewinddir(folder);
    while (const dirent* entry = ::readdir(folder)) {
      if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
      remove_entry(fd, entry->d_name, depth + 1);
      removed = true;
    }
    if (!removed) break;
  }
  ::closedir(folder);
  ::unlinkat(parent, name, AT_REMOVEDIR);
}

std::string random_tag() {
  std::uint8_t bytes[kTagDigits / 2];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string tag;
  for (std::uint8_t b : bytes) {
    tag.push_back(kDigits[b >> 4]);
    tag.push_back(kDigits[b & 0xf]);
  }
  return tag;
}

// Everything the restarter needs, made before the fork: after it, the child of a process with
// many threads may only make system calls.
struct RestartPlan {
  std::string folder;
  std::string staging;
  std::string program;
  std::vector<std::string> args;
  dev_t new_device = 0;
  ino_t new_inode = 0;
};

[[noreturn]] void restarter(const RestartPlan& plan, char* const* argv, int wait_fd) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &plain, nullptr);
  sigaction(SIGCHLD, &plain, nullptr);
  // The running instance's bus connection, its instance lock and every other descriptor close
  // here, so that the new program finds the instance gone once this process has ended.
  if (wait_fd > 3) {
    ::syscall(SYS_close_range, 3u, static_cast<unsigned>(wait_fd - 1), 0u);
  }
  ::syscall(SYS_close_range, static_cast<unsigned>(wait_fd + 1), ~0u, 0u);
  if (wait_fd < 3) ::syscall(SYS_close_range, 3u, ~0u, 0u);
  ::setsid();
  char byte = 0;
  ssize_t got;
  do {
    got = ::read(wait_fd, &byte, 1);
  } while (got < 0 && errno == EINTR);
  // A byte calls the restart off; only the end of every writer starts it.
  if (got != 0) ::_exit(0);
  struct stat info {};
  if (::stat(plan.folder.c_str(), &info) != 0 || info.st_dev != plan.new_device ||
      info.st_ino != plan.new_inode) {
    ::_exit(0);  // the folders were never exchanged
  }
  ::execve(plan.program.c_str(), argv, environ);
  // The new program did not start: the old release goes back in place and starts instead.
  ::syscall(SYS_renameat2, AT_FDCWD, plan.folder.c_str(), AT_FDCWD, plan.staging.c_str(),
            2u /* RENAME_EXCHANGE */);
  ::execve(plan.program.c_str(), argv, environ);
  ::_exit(127);
}

// Forks the restarter; answers the pipe's write end.
Result<int> start_restarter(const RestartPlan& plan) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return failure("no pipe for the restart", errno);
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(plan.program.c_str()));
  for (const auto& arg : plan.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return failure("could not start the restart", errno);
  if (pid == 0) restarter(plan, argv.data(), read_end.get());
  return write_end.release();
}

// Installs and clearing run one at a time in a process: a check's clearing must never remove the
// folder an install is writing. Once the folders were exchanged, the old release beside the
// folder belongs to the restarter (it goes back in place if the new program cannot start), so
// nothing more is cleared or installed there until the program has ended.
std::mutex& install_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::set<std::string>& exchanged_folders() {
  static std::set<std::string> folders;
  return folders;
}

void call_off(int write_fd) {
  const char byte = 'x';
  (void)!::write(write_fd, &byte, 1);
  ::close(write_fd);
}

// The install folder may be replaced only while it holds nothing but the release its manifest
// lists: the exchange moves the whole folder aside, and a person's file kept in it would go
// with the old release.
Result<void> holds_only_its_release(int parent, const InstallPlace& place) {
  const std::string folder_text = shown(place.folder.string());
  UniqueFd current(::openat(parent, place.folder.filename().c_str(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!current) return failure("the install folder", errno);
  auto listed = read_manifest(current.get());
  if (!listed) return Error{"could not install the update: " + listed.error()};
  if (!*listed) {
    return Error{"could not install the update: " + folder_text +
                 " has no list of the program's files, so it may hold files of yours that the "
                 "update would move away; install this release by hand"};
  }
  constexpr std::size_t kNamed = 3;
  auto foreign = entries_not_listed(current.get(), **listed, kNamed + 1);
  if (!foreign) return Error{"could not install the update: " + foreign.error()};
  if (foreign->empty()) return {};
  std::string names;
  for (std::size_t i = 0; i < foreign->size() && i < kNamed; ++i) {
    names += (i ? ", " : "") + shown((*foreign)[i]);
  }
  if (foreign->size() > kNamed) names += ", ...";
  return Error{"could not install the update: " + folder_text +
               " holds files that are not the program's (" + names +
               "); move them out of the folder and try again"};
}

// Clears one leftover beside the install folder. A link or a file goes. A folder is either an
// interrupted install's or an old release's: it loses what its manifest lists and goes once
// that leaves it empty, so anything else in it stays.
void remove_leftover(int parent, const char* name) {
  struct stat info {};
  if (::fstatat(parent, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(info.st_mode)) {
    ::unlinkat(parent, name, 0);
    return;
  }
  UniqueFd folder(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return;
  if (auto listed = read_manifest(folder.get()); listed && *listed) {
    remove_listed(folder.get(), **listed);
  }
  ::unlinkat(parent, name, AT_REMOVEDIR);
}

// Clears the leftovers of earlier installs; the caller holds the install mutex.
void clear_leftovers_locked(const InstallPlace& place) {
  const std::string name = place.folder.filename().string();
  if (name.empty()) return;
  const int parent = ::open(place.folder.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) return;
  DIR* listing = ::fdopendir(::fcntl(parent, F_DUPFD_CLOEXEC, 0));
  if (listing) {
    std::vector<std::string> found;
    while (const dirent* entry = ::readdir(listing)) {
      if (is_leftover(entry->d_name, name)) found.emplace_back(entry->d_name);
    }
    ::closedir(listing);
    for (const auto& leftover : found) remove_leftover(parent, leftover.c_str());
    ::fsync(parent);
  }
  ::close(parent);
}

}  // namespace

Result<InstallPlace> running_install() {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || !program.is_absolute() || !program.has_parent_path()) {
    return Error{"could not find the running program's folder"};
  }
  if (program.filename().string().ends_with(" (deleted)")) {
    return Error{"the running program's file was replaced; restart the program and try again"};
  }
  return InstallPlace{program.parent_path(), program.filename().string()};
}

std::vector<std::string> restart_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string text(std::istreambuf_iterator<char>(in), {});
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    if (std::string_view(text).substr(start, end - start) == "--background")
      return {"--background"};
    start = end + 1;
  }
  return {};
}

void clear_leftovers(const InstallPlace& place) {
  const std::lock_guard lock(install_mutex());
  if (exchanged_folders().contains(place.folder.string())) return;
  clear_leftovers_locked(place);
}

Result<int> install_release(const InstallPlace& place, std::span<const std::uint8_t> archive,
                            const std::vector<std::string>& args, const StepHook& hook) {
  auto step = [&hook](InstallStep at, std::size_t count = 0) {
    if (hook) hook(at, count);
  };
  const std::lock_guard lock(install_mutex());
  if (exchanged_folders().contains(place.folder.string())) {
    return Error{
        "could not install the update: an update is already installed and starts when "
        "the program ends"};
  }
  clear_leftovers_locked(place);
  auto plan = read_archive(archive);
  if (!plan) return Error{"could not install the update: " + plan.error()};
  // A release may carry a list of its own for a folder unpacked by hand; the install writes
  // the one it goes by.
  std::erase_if(plan->entries, [](const ArchiveEntry& entry) {
    return entry.path.size() == 1 && entry.path[0] == kManifestName;
  });
  bool has_program = false;
  for (const ArchiveEntry& entry : plan->entries) {
    if (entry.kind == EntryKind::file && entry.executable && entry.path.size() == 1 &&
        entry.path[0] == place.program) {
      has_program = true;
    }
  }
  if (!has_program) {
    return Error{"could not install the update: the release has no program named " + place.program};
  }

  const std::string name = place.folder.filename().string();
  const std::filesystem::path parent_path = place.folder.parent_path();
  UniqueFd parent(::open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.get() < 0) return failure("the folder above the install folder", errno);
  struct stat current {};
  if (::fstatat(parent.get(), name.c_str(), &current, AT_SYMLINK_NOFOLLOW) != 0) {
    return failure("the install folder", errno);
  }
  if (!S_ISDIR(current.st_mode)) {
    return Error{"could not install the update: the install folder is not a folder"};
  }
  if (auto only = holds_only_its_release(parent.get(), place); !only) return Error{only.error()};
  const std::string staging = name + std::string(kLeftoverMark) + random_tag();
  if (::mkdirat(parent.get(), staging.c_str(), 0700) != 0) {
    return failure("a new folder beside the install folder", errno);
  }
  step(InstallStep::folder_made);
  auto abandon = [&](Error error) -> Result<int> {
    remove_entry(parent.get(), staging.c_str(), 0);
    return error;
  };
  UniqueFd fresh(
      ::openat(parent.get(), staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fresh.get() < 0) return abandon(failure("the new folder", errno));
  // The list goes in first, so that clearing an install ended half-way removes what it wrote.
  if (auto listed = write_manifest(fresh.get(), manifest_of(*plan)); !listed) {
    return abandon(Error{"could not install the update: " + listed.error()});
  }
  auto unpacked = unpack(*plan, archive, fresh.get(),
                         [&](std::size_t count) { step(InstallStep::entry_written, count); });
  if (!unpacked) return abandon(Error{"could not install the update: " + unpacked.error()});
  struct stat made {};
  if (::fchmod(fresh.get(), current.st_mode & 07777) != 0 || ::fsync(fresh.get()) != 0 ||
      ::fstat(fresh.get(), &made) != 0 || ::fsync(parent.get()) != 0) {
    return abandon(failure("the new folder", errno));
  }
  step(InstallStep::unpacked);

  RestartPlan restart;
  restart.folder = place.folder.string();
  restart.staging = (parent_path / staging).string();
  restart.program = (place.folder / place.program).string();
  restart.args = args;
  restart.new_device = made.st_dev;
  restart.new_inode = made.st_ino;
  auto waiting = start_restarter(restart);
  if (!waiting) return abandon(Error{waiting.error()});
  step(InstallStep::restarter_waiting);

  if (::syscall(SYS_renameat2, parent.get(), name.c_str(), parent.get(), staging.c_str(),
                2u /* RENAME_EXCHANGE */) != 0) {
    const int error = errno;
    call_off(*waiting);
    return abandon(failure("exchanging the folders", error));
  }
  ::fsync(parent.get());
  exchanged_folders().insert(place.folder.string());
  step(InstallStep::exchanged);
  return *waiting;
}

}  // namespace tg::updates
