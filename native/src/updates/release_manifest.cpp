/*
 * Keeps a release's paths as a sorted set, stores that set in the release's folder, and uses it to
 * tell the release's entries from everything else. Paths are joined with "/" and have no trailing
 * slash, and the folder walk builds its paths the same way so that the two can be compared as
 * plain strings. The functions that touch the disk work relative to a folder descriptor that stays
 * the caller's to close. Reading and checking report errors, while removal skips what it cannot
 * remove.
 */
#include "updates/release_manifest.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "base/sys_error.h"
#include "base/unique_fd.h"

namespace tg::updates {
namespace {

constexpr std::string_view kHeading = "TesselGrove release files\n";
constexpr std::string_view kTemporaryName = ".tesselgrove-release.new";
// A manifest lists at most the archive's own bound of entries, each at most a path long.
constexpr std::size_t kManifestBound = kEntryBound * (kPathBound + 1) + 64;

// The error number is a parameter so that callers can save errno before their cleanup calls
// overwrite it.
Error failure(const std::string& what, int error) {
  return Error{what + ": " + sys_error_text(error)};
}

// A write may take only part of the data, so the rest is offered again. A result of zero counts as
// failure, which keeps the loop from spinning without progress.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::set<std::string> manifest_of(const ArchivePlan& plan) {
  std::set<std::string> paths;
  for (const ArchiveEntry& entry : plan.entries) {
    // The parts {"lib", "x.so"} become "lib/x.so"; a path that occurs twice in the plan is listed
    // once.
    std::string path;
    for (const std::string& part : entry.path) {
      if (!path.empty()) path += '/';
      path += part;
    }
    paths.insert(std::move(path));
  }
  return paths;
}

Result<void> write_manifest(int folder, const std::set<std::string>& paths) {
  std::string text(kHeading);
  for (const std::string& path : paths) {
    text += path;
    // A file name can hold a line break but not a NUL, so ending paths with NUL keeps every name
    // readable.
    text += '\0';
  }
  const std::string temporary(kTemporaryName);
  ::unlinkat(folder, temporary.c_str(), 0);
  // O_EXCL refuses an existing name, which is why a temporary left by an interrupted write is
  // unlinked first. If that unlink fails, this open reports the problem.
  UniqueFd file(::openat(folder, temporary.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!file) return failure("the list of the release's files", errno);
  // The contents are flushed before the rename, so the final name is not given to data that has
  // yet to reach the disk.
  if (!write_all(file.get(), text) || ::fsync(file.get()) != 0) {
    const int error = errno;
    ::unlinkat(folder, temporary.c_str(), 0);
    return failure("the list of the release's files", error);
  }
  if (const int closed = file.close(); closed != 0) {
    ::unlinkat(folder, temporary.c_str(), 0);
    return failure("the list of the release's files", closed);
  }
  // The rename replaces an older manifest in one step: a reader finds the old list or the new one,
  // not a partial one.
  if (::renameat(folder, temporary.c_str(), folder, std::string(kManifestName).c_str()) != 0) {
    const int error = errno;
    ::unlinkat(folder, temporary.c_str(), 0);
    return failure("the list of the release's files", error);
  }
  return {};
}

Result<std::optional<std::set<std::string>>> read_manifest(int folder) {
  UniqueFd file(
      ::openat(folder, std::string(kManifestName).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file) {
    // Only a missing file means "no manifest". A link under that name is refused by O_NOFOLLOW and
    // ends up as an error instead.
    if (errno == ENOENT) return std::optional<std::set<std::string>>();
    return failure("the list of the release's files", errno);
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return failure("the list of the release's files", errno);
  if (!S_ISREG(info.st_mode) || static_cast<std::size_t>(info.st_size) > kManifestBound) {
    return Error{"the list of the release's files is not one"};
  }
  std::string text(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(file.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure("the list of the release's files", errno);
    // The file became shorter after fstat; the text is cut to what was read and must still pass
    // the format check.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  std::string_view rest(text);
  // The heading alone is a valid, empty list. Otherwise the final NUL is required by the loop
  // below: without it `find` would answer npos, `end + 1` would wrap to 0, and the loop would
  // never advance.
  if (!rest.starts_with(kHeading) || (rest.size() > kHeading.size() && !rest.ends_with('\0'))) {
    return Error{"the list of the release's files is not one"};
  }
  rest.remove_prefix(kHeading.size());
  std::set<std::string> paths;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    paths.emplace(rest.substr(0, end));
    rest.remove_prefix(end + 1);
  }
  return std::optional<std::set<std::string>>(std::move(paths));
}

Result<std::vector<std::string>> entries_not_listed(int folder, const std::set<std::string>& listed,
                                                    std::size_t limit) {
  std::vector<std::string> found;
  // Counts entries over the whole walk, not per folder, so many small folders reach the bound as
  // well.
  std::size_t seen = 0;
  // Walks one folder; `prefix` is its path below the top with a final "/", empty at the top.
  std::function<Result<void>(int, const std::string&, std::size_t)> walk =
      [&](int at, const std::string& prefix, std::size_t depth) -> Result<void> {
    if (depth > kDepthBound) return Error{"the install folder is too deep to check"};
    // closedir closes the descriptor it was given, while `at` is still needed to open subfolders,
    // so the listing gets a duplicate.
    UniqueFd own(::fcntl(at, F_DUPFD_CLOEXEC, 0));
    if (!own) return failure("the install folder", errno);
    DIR* listing = ::fdopendir(own.get());
    if (!listing) return failure("the install folder", errno);
    (void)own.release();
    // Names are collected and the listing closed before descending, so a deep tree does not hold
    // an open listing at each level.
    std::vector<std::pair<std::string, bool>> entries;
    while (const dirent* entry = ::readdir(listing)) {
      if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
      if (++seen > kEntryBound) {
        ::closedir(listing);
        return Error{"the install folder holds too many files to check"};
      }
      struct stat info {};
      const bool folder_entry =
          ::fstatat(dirfd(listing), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISDIR(info.st_mode);
      entries.emplace_back(entry->d_name, folder_entry);
    }
    ::closedir(listing);
    for (const auto& [name, is_folder] : entries) {
      const std::string path = prefix + name;
      // The manifest is exempt only at the top; the same name deeper down must be listed like any
      // other.
      if (prefix.empty() && name == kManifestName) continue;
      if (!listed.contains(path)) {
        // An unlisted folder is reported as one entry and not entered. Past `limit` the walk goes
        // on, so the depth and count errors are still found.
        if (found.size() < limit) found.push_back(path);
        continue;
      }
      if (!is_folder) continue;
      // O_NOFOLLOW makes this fail if the folder was replaced by a link after it was examined.
      UniqueFd inner(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!inner) return failure("the install folder", errno);
      if (auto walked = walk(inner.get(), path + "/", depth + 1); !walked) return walked;
    }
    return {};
  };
  if (auto walked = walk(folder, "", 0); !walked) return Error{walked.error()};
  return found;
}

void remove_listed(int folder, const std::set<std::string>& listed) {
  // In reverse order a folder's entries ("lib/x") come before the folder ("lib").
  for (auto it = listed.rbegin(); it != listed.rend(); ++it) {
    const std::string& path = *it;
    // Two adjacent NULs in a manifest read back as an empty path, which names nothing.
    if (path.empty()) continue;
    struct stat info {};
    if (::fstatat(folder, path.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // A path through a link would act outside the folder: each parent must be a real folder.
    bool inside = true;
    // For "a/b/c" this examines "a" and then "a/b". A path starting with "/" has an empty first
    // parent, which cannot be examined, so it is skipped.
    for (std::size_t slash = path.find('/'); slash != std::string::npos && inside;
         slash = path.find('/', slash + 1)) {
      struct stat parent {};
      inside =
          ::fstatat(folder, path.substr(0, slash).c_str(), &parent, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISDIR(parent.st_mode);
    }
    if (!inside) continue;
    ::unlinkat(folder, path.c_str(), S_ISDIR(info.st_mode) ? AT_REMOVEDIR : 0);
  }
  ::unlinkat(folder, std::string(kManifestName).c_str(), 0);
  ::unlinkat(folder, std::string(kTemporaryName).c_str(), 0);
}

}  // namespace tg::updates
