#include "transport/mod/store_commands.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "base/sys_error.h"
#include "base/utf8.h"
#include "transport/mod/folder_fd.h"
#include "transport/mod/keys.h"

namespace tg::transport {
namespace {

Error path_error(const std::filesystem::path& path, int error) {
  return Error{utf8_lossy(path.native()) + ": " + sys_error_text(error)};
}

std::uint64_t modified_ms(const struct stat& info) {
  if (info.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 1000 +
         static_cast<std::uint64_t>(info.st_mtim.tv_nsec) / 1'000'000;
}

struct Entry {
  std::string name;  // raw bytes, as the system gives them
  bool folder = false;
  struct stat info {};
};

// One pass over a folder opened by `fd`, without following links. Entries that vanish while
// the folder is read are passed over, as a listing a moment later would have.
Result<void> each_entry(int fd, const std::filesystem::path& path,
                        const std::function<Result<void>(Entry&)>& visit) {
  const int own = ::dup(fd);
  if (own < 0) return path_error(path, errno);
  DIR* dir = ::fdopendir(own);
  if (!dir) {
    const int error = errno;
    ::close(own);
    return path_error(path, error);
  }
  struct Closer {
    DIR* dir;
    ~Closer() { ::closedir(dir); }
  } closer{dir};
  ::rewinddir(dir);
  for (;;) {
    errno = 0;
    const dirent* item = ::readdir(dir);
    if (!item) {
      if (errno != 0) return path_error(path, errno);
      return {};
    }
    const std::string_view name = item->d_name;
    if (name == "." || name == "..") continue;
    Entry entry{std::string(name)};
    if (::fstatat(fd, entry.name.c_str(), &entry.info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return path_error(path / entry.name, errno);
    }
    entry.folder = S_ISDIR(entry.info.st_mode);
    if (auto visited = visit(entry); !visited) return visited;
  }
}

Result<void> walk_stored(int fd, const std::filesystem::path& path, const std::string& prefix,
                         std::vector<StoredFile>& list) {
  return each_entry(fd, path, [&](Entry& entry) -> Result<void> {
    const std::string rel = prefix + "/" + utf8_lossy(entry.name);
    if (entry.folder) {
      auto inner = open_folder_at(fd, entry.name, false);
      if (!inner.ok()) {
        if (inner.failure().missing()) return {};
        return path_error(path / entry.name, inner.error);
      }
      return walk_stored(inner.value.get(), path / entry.name, rel, list);
    }
    if (std::string_view(entry.name).ends_with(".part")) return {};
    list.push_back({rel, static_cast<std::uint64_t>(entry.info.st_size), modified_ms(entry.info)});
    return {};
  });
}

Result<void> sweep_folder(int fd, const std::filesystem::path& path) {
  return each_entry(fd, path, [&](Entry& entry) -> Result<void> {
    if (entry.folder) {
      auto inner = open_folder_at(fd, entry.name, false);
      if (!inner.ok()) {
        if (inner.failure().missing()) return {};
        return path_error(path / entry.name, inner.error);
      }
      return sweep_folder(inner.value.get(), path / entry.name);
    }
    if (!std::string_view(entry.name).ends_with(".part")) return {};
    if (::unlinkat(fd, entry.name.c_str(), 0) != 0 && errno != ENOENT) {
      return path_error(path / entry.name, errno);
    }
    return {};
  });
}

// Runs `visit` on a folder of the store when it is there; a missing folder is no failure.
Result<void> with_folder(const std::filesystem::path& path,
                         const std::function<Result<void>(int)>& visit) {
  auto folder = open_folder(path, false);
  if (!folder.ok())
    return folder.failure().missing() ? Result<void>() : path_error(path, folder.error);
  return visit(folder.value.get());
}

// The folder of a checked key's file and the file's name in it; a missing folder gives none.
struct KeyPlace {
  UniqueFd folder;
  int error = 0;
};

KeyPlace open_key_place(const std::filesystem::path& files, const PayloadKey& key) {
  auto root = open_folder(files, false);
  if (!root.ok()) return {UniqueFd(), root.error};
  auto kind = open_folder_at(root.value.get(), key.kind, false);
  if (!kind.ok() || key.is_bytes()) return {std::move(kind.value), kind.error};
  auto hex = open_folder_at(kind.value.get(), key.hex, false);
  return {std::move(hex.value), hex.error};
}

// The file `name` of `fd` as it stands, or errno.
SysResult<struct stat> stat_at(int fd, const std::string& name) {
  SysResult<struct stat> got;
  if (::fstatat(fd, name.c_str(), &got.value, AT_SYMLINK_NOFOLLOW) != 0) got.error = errno;
  return got;
}

// A name of our own beside the file. It ends in ".part", so no key reaches it, no listing
// shows it and the next `files_open` sweeps it away should the process end while holding it.
std::string private_name() {
  std::uint8_t bytes[8] = {};
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string name = ".tg-gone-";
  for (std::uint8_t b : bytes) {
    name += kDigits[b >> 4];
    name += kDigits[b & 15];
  }
  return name + ".part";
}

// Removes `name` only while its time is still `listed` (ms). A commit may replace the file at
// any moment; a check then an unlink by name could delete the fresh file. So the file is first
// moved to a private name, where nothing else reaches it, checked there, and only then
// unlinked; a file that changed goes back, unless a newer commit took its name meanwhile.
// Answers 0 or errno.
int remove_if_listed(int fd, const std::string& name, std::uint64_t listed) {
  auto before = stat_at(fd, name);
  if (!before.ok()) return before.error == ENOENT ? 0 : before.error;
  if (S_ISDIR(before.value.st_mode)) return EISDIR;
  if (modified_ms(before.value) != listed) return 0;  // rewritten or touched: still wanted
  const std::string held = private_name();
  if (::renameat2(fd, name.c_str(), fd, held.c_str(), RENAME_NOREPLACE) != 0) {
    return errno == ENOENT ? 0 : errno;
  }
  auto moved = stat_at(fd, held);
  const bool unchanged =
      moved.ok() && !S_ISDIR(moved.value.st_mode) && modified_ms(moved.value) == listed;
  if (!unchanged) {
    if (::renameat2(fd, held.c_str(), fd, name.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno == ENOENT) return 0;
    if (errno != EEXIST) return errno;
    // A newer commit holds the name now; the file we hold is older than it.
  }
  if (::unlinkat(fd, held.c_str(), 0) != 0 && errno != ENOENT) return errno;
  return 0;
}

}  // namespace

std::filesystem::path files_folder(const std::filesystem::path& data_folder) {
  return data_folder / "files";
}

Result<std::vector<StoredFile>> list_stored(const std::filesystem::path& files) {
  std::vector<StoredFile> list;
  for (const char* kind : {"b", "t"}) {
    auto walked = with_folder(files / kind,
                              [&](int fd) { return walk_stored(fd, files / kind, kind, list); });
    if (!walked) return Error{walked.error()};
  }
  return list;
}

Result<void> sweep_parts(const std::filesystem::path& folder) {
  return with_folder(folder, [&](int fd) { return sweep_folder(fd, folder); });
}

Result<StoreListing> files_open(const std::filesystem::path& data_folder) {
  const auto files = files_folder(data_folder);
  for (const char* kind : {"b", "t"}) {
    if (auto swept = sweep_parts(files / kind); !swept) return Error{swept.error()};
  }
  auto list = list_stored(files);
  if (!list) return Error{list.error()};
  return StoreListing{utf8_lossy(files.native()), std::move(*list)};
}

Result<std::vector<StoredFile>> files_stored(const std::filesystem::path& data_folder) {
  return list_stored(files_folder(data_folder));
}

Result<DiskRoom> files_room(const std::filesystem::path& data_folder) {
  std::filesystem::path at = data_folder;
  for (;;) {
    struct stat info {};
    if (::stat(at.c_str(), &info) == 0) break;
    const auto parent = at.parent_path();
    if (parent.empty() || parent == at) return Error{"the app's data folder is on no disk"};
    at = parent;
  }
  struct statvfs volume {};
  if (::statvfs(at.c_str(), &volume) != 0) return Error{sys_error_text(errno)};
  const std::uint64_t unit = volume.f_frsize ? volume.f_frsize : volume.f_bsize;
  const DiskRoom room{std::uint64_t{volume.f_bavail} * unit, std::uint64_t{volume.f_blocks} * unit};
  if (room.total == 0 || room.free > room.total) {
    return Error{"the system gave no sane room: " + std::to_string(room.free) + " free of " +
                 std::to_string(room.total)};
  }
  return room;
}

Result<void> files_remove(
    const std::filesystem::path& data_folder, const std::vector<std::string>& rels,
    const std::optional<std::vector<std::optional<std::uint64_t>>>& listed_at) {
  const auto files = files_folder(data_folder);
  for (std::size_t i = 0; i < rels.size(); ++i) {
    auto key = check_payload_key(rels[i]);
    if (!key) return Error{key.error()};
    auto failed = [&](int error) { return Error{key->text + ": " + sys_error_text(error)}; };
    KeyPlace place = open_key_place(files, *key);
    if (place.error == ENOENT) continue;  // its folder is gone, so is the file
    if (place.error != 0) return failed(place.error);
    const int fd = place.folder.get();
    if (listed_at && i < listed_at->size() && (*listed_at)[i]) {
      if (const int error = remove_if_listed(fd, key->leaf(), *(*listed_at)[i])) {
        return failed(error);
      }
      continue;
    }
    if (::unlinkat(fd, key->leaf().c_str(), 0) != 0 && errno != ENOENT) return failed(errno);
  }
  return {};
}

Result<void> files_touch(const std::filesystem::path& data_folder, const std::string& rel) {
  if (rel.size() != 66 || !rel.starts_with("b/") ||
      !is_content_hex(std::string_view(rel).substr(2))) {
    return Error{"not a stored file's key"};
  }
  auto root = open_folder(files_folder(data_folder), false);
  if (!root.ok()) return root.failure().missing() ? Result<void>() : Error{root.failure().text()};
  auto bytes = open_folder_at(root.value.get(), "b", false);
  if (!bytes.ok())
    return bytes.failure().missing() ? Result<void>() : Error{bytes.failure().text()};
  auto file = open_file_at(bytes.value.get(), rel.substr(2), O_WRONLY);
  if (!file.ok()) return file.failure().missing() ? Result<void>() : Error{file.failure().text()};
  const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  if (::futimens(file.value.get(), times) != 0) return Error{sys_error_text(errno)};
  return {};
}

nlohmann::ordered_json to_json(const StoredFile& file) {
  return {{"rel", file.rel}, {"size", file.size}, {"modifiedAt", file.modified_at}};
}

nlohmann::ordered_json to_json(const std::vector<StoredFile>& files) {
  auto list = nlohmann::ordered_json::array();
  for (const auto& file : files) list.push_back(to_json(file));
  return list;
}

nlohmann::ordered_json to_json(const StoreListing& listing) {
  return {{"root", listing.root}, {"files", to_json(listing.files)}};
}

nlohmann::ordered_json to_json(const DiskRoom& room) {
  return {{"free", room.free}, {"total", room.total}};
}

}  // namespace tg::transport
