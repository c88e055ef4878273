/*
 * Moves an open folder into the user's Trash by one rename, so the Trash has to lie on the
 * folder's own volume. recycle_folder gets a place from trash_for, writes an info file that claims
 * a free name, renames the folder to that name and then notes its size in the trash's cache.
 * trash_for tries the home trash first, then two places at the top of the volume, making folders
 * as it goes. Nothing is remembered between calls except on disk.
 */
#include "erase/trash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "base/home.h"
#include "sys/anchor.h"
#include "sys/entry_ops.h"
#include "sys/file_io.h"

namespace tg::mirror::erase {
namespace {

constexpr std::string_view not_taken = "the Recycle Bin did not take the folder, so it was kept";
// Free names tried for one trashed entry ("name", "name.2", ...).
constexpr int max_name_tries = 1000;
constexpr std::size_t max_sizes_cache = 1 << 20;

// A folder of ours: a real folder (not a link) owned by this user, made 0700 when missing.
bool own_folder(const std::string& path) {
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid();
}

// Prepares the base before its two subfolders, since mkdir makes one level at a time. The last
// check looks at the device of files/ itself, because a volume mounted there would make the later
// rename cross volumes and fail.
bool trash_folders(const std::string& base, dev_t device) {
  if (!own_folder(base) || !own_folder(base + "/files") || !own_folder(base + "/info")) {
    return false;
  }
  struct stat st {};
  return stat((base + "/files").c_str(), &st) == 0 && st.st_dev == device;
}

std::string parent_of(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

std::string local_time_now() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  return text;
}

// write may take just part of the text, so the loop drops what was taken and goes on. An
// interrupted call is retried; a zero count is a failure, which keeps the loop from spinning.
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t wrote = ::write(fd, text.data(), text.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return true;
}

// Flushes the folder's own entries, so that a name just created or renamed in it can survive a
// crash. Failure is ignored.
void flush_dir(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)fsync(fd);
  close(fd);
}

// Adds the trashed folder to the trash's directory-size cache: written aside and renamed over
// the old one, so a reader never sees half a file. Best effort: it is only a cache.
void note_directory_size(const std::string& base, const std::string& name, std::uint64_t bytes,
                         const std::string& info_path) {
  struct stat st {};
  if (stat(info_path.c_str(), &st) != 0) return;
  std::string text;
  const std::string sizes = base + "/directorysizes";
  if (FILE* old = std::fopen(sizes.c_str(), "rb")) {
    char piece[4096];
    std::size_t got = 0;
    while ((got = std::fread(piece, 1, sizeof piece, old)) > 0 && text.size() < max_sizes_cache) {
      text.append(piece, got);
    }
    std::fclose(old);
  }
  if (!text.empty() && text.back() != '\n') text += '\n';
  // The line holds the size, the info file's modification time and the encoded name. Encoding
  // turns a space into %20 and a newline into %0A, so a name cannot split the line.
  text += std::to_string(bytes) + " " + std::to_string(static_cast<long long>(st.st_mtim.tv_sec)) +
          " " + encode_trash_path(name) + "\n";
  const std::string aside = base + "/.directorysizes-" + std::to_string(getpid());
  const int fd = open(aside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // Flushed before the rename, so the cache's name is not pointed at bytes that have yet to reach
  // the disk.
  const bool wrote = write_all(fd, text) && fsync(fd) == 0;
  close(fd);
  if (!wrote || rename(aside.c_str(), sizes.c_str()) != 0) unlink(aside.c_str());
}

// Makes `path` and the missing folders above it (0700, as the data folder is the user's own),
// only when the nearest folder that exists is on `device`.
void make_missing_folders(const std::string& path, dev_t device) {
  std::vector<std::string> missing;
  std::string at = path;
  struct stat st {};
  // Climbs to the nearest existing folder, noting missing ones deepest first. If /home/u exists,
  // /home/u/.local/share notes share, then .local; the loop below runs backwards to make .local
  // first.
  while (stat(at.c_str(), &st) != 0) {
    if (errno != ENOENT || at == "/" || at.empty()) return;
    missing.push_back(at);
    at = parent_of(at);
  }
  if (!S_ISDIR(st.st_mode) || st.st_dev != device) return;
  for (auto folder = missing.rbegin(); folder != missing.rend(); ++folder) {
    if (mkdir(folder->c_str(), 0700) != 0 && errno != EEXIST) return;
  }
}

}  // namespace

std::string encode_trash_path(std::string_view path) {
  std::string out;
  for (const char c : path) {
    // A byte such as 0xC3 in a signed char would be negative and give a bad index into the digits;
    // as unsigned it becomes "%C3".
    const auto byte = static_cast<unsigned char>(c);
    const bool keep = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                      (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' ||
                      c == '~' || c == '/';
    if (keep) {
      out += c;
    } else {
      constexpr char digits[] = "0123456789ABCDEF";
      out += '%';
      out += digits[byte >> 4];
      out += digits[byte & 15];
    }
  }
  return out;
}

Result<std::string> home_trash() {
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data != nullptr && data[0] == '/') return std::string(data) + "/Trash";
  auto home = home_folder();
  if (!home) return Error{home.error()};
  return (*home / ".local/share/Trash").string();
}

// Stats `path`, below a connected root through its held folder rather than the mount over it.
int stat_below_mount(const std::string& path, struct stat* st) {
  std::shared_ptr<const sys::UniqueFd> keep;
  return stat(sys::anchored_path(path, keep).c_str(), st);
}

Result<std::string> volume_top(const std::string& path) {
  struct stat st {};
  if (stat_below_mount(path, &st) != 0) return Error{path + ": " + std::strerror(errno)};
  std::string top = path;
  // Climbs while the parent is on the same device. With a volume mounted at /data, /data/a/b moves
  // up to /data/a and /data, then stops because / is on another device. A parent that cannot be
  // read also ends the climb.
  while (top != "/") {
    const std::string up = parent_of(top);
    struct stat above {};
    if (stat_below_mount(up, &above) != 0 || above.st_dev != st.st_dev) break;
    top = up;
  }
  return top;
}

Result<TrashPlace> trash_for(const sys::Handle& entry) {
  struct stat st {};
  if (fstat(entry.fd(), &st) != 0) return Error{std::string(not_taken)};
  if (auto home = home_trash()) {
    // The home trash serves the volume its data folder is on. On a fresh account that folder
    // may not exist yet: it is made (with the folders above it) where it would be on this
    // volume, rather than the volume's top getting a trash of its own.
    const std::string data_home = parent_of(*home);
    make_missing_folders(data_home, st.st_dev);
    struct stat data {};
    if (stat(data_home.c_str(), &data) == 0 && data.st_dev == st.st_dev &&
        trash_folders(*home, st.st_dev)) {
      // The empty topdir makes recycle_folder record the absolute path.
      return TrashPlace{*home, {}};
    }
  }
  auto path = sys::final_path(entry);
  if (!path) return Error{std::string(not_taken)};
  auto top = volume_top(parent_of(*path));
  if (!top) return Error{std::string(not_taken)};
  const std::string top_prefix = *top == "/" ? "" : *top;
  const std::string uid = std::to_string(geteuid());
  struct stat shared {};
  const std::string shared_trash = top_prefix + "/.Trash";
  // lstat does not follow a link, and the sticky bit stops users from removing each other's
  // entries in the shared folder. If this place fails, the user's own folder beside it is tried.
  if (lstat(shared_trash.c_str(), &shared) == 0 && S_ISDIR(shared.st_mode) &&
      (shared.st_mode & S_ISVTX) != 0 && trash_folders(shared_trash + "/" + uid, st.st_dev)) {
    return TrashPlace{shared_trash + "/" + uid, *top};
  }
  const std::string own = top_prefix + "/.Trash-" + uid;
  if (trash_folders(own, st.st_dev)) return TrashPlace{own, *top};
  return Error{std::string(not_taken)};
}

Result<void> recycle_folder(sys::Handle& folder, const std::string& shown_path,
                            std::uint64_t bytes) {
  auto place = trash_for(folder);
  if (!place) return Error{place.error()};
  // For a volume trash the recorded path is relative to the volume's top: topdir /data turns
  // /data/a/b into a/b, and topdir / turns /a/b into a/b.
  std::string path_key = shown_path;
  if (!place->topdir.empty() && place->topdir != "/") {
    if (shown_path.rfind(place->topdir + "/", 0) == 0) {
      path_key = shown_path.substr(place->topdir.size() + 1);
    }
  } else if (!place->topdir.empty() && !path_key.empty() && path_key.front() == '/') {
    path_key.erase(0, 1);
  }
  const std::string info_text = "[Trash Info]\nPath=" + encode_trash_path(path_key) +
                                "\nDeletionDate=" + local_time_now() + "\n";
  const std::string name = folder.name();
  const std::string info_dir = place->base + "/info";
  const std::string files_dir = place->base + "/files";
  for (int attempt = 1; attempt <= max_name_tries; ++attempt) {
    const std::string candidate = attempt == 1 ? name : name + "." + std::to_string(attempt);
    const std::string info_path = info_dir + "/" + candidate + ".trashinfo";
    // With O_EXCL, creating the info file is the claim on the name: two callers cannot both get
    // it, and a taken name leads to the next candidate.
    const int fd =
        open(info_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return Error{std::string(not_taken)};
    }
    const bool written = write_all(fd, info_text) && fsync(fd) == 0;
    close(fd);
    if (!written) {
      unlink(info_path.c_str());
      return Error{std::string(not_taken)};
    }
    // The info file's entry is flushed before the folder moves, so a crash in between leaves a
    // stray info file rather than a trashed folder with no record of its origin.
    flush_dir(info_dir);
    sys::SysResult<void> moved = sys::rename_by_handle(folder, files_dir + "/" + candidate);
    if (!moved) {
      unlink(info_path.c_str());
      // files/ can hold a name that has no info file. The claim is dropped and the next name
      // tried; another error ends the attempt with the folder not moved.
      if (moved.error().is(sys::win32::already_exists)) continue;
      char code[16];
      std::snprintf(code, sizeof code, "0x%x", static_cast<unsigned>(moved.error().hresult));
      return Error{std::string("the Recycle Bin refused the folder (code ") + code +
                   "), so it was kept"};
    }
    flush_dir(files_dir);
    note_directory_size(place->base, candidate, bytes, info_path);
    return {};
  }
  return Error{std::string(not_taken)};
}

}  // namespace tg::mirror::erase
