#include "sys/handle.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>
#include <vector>

#include "cloudfiles/record.h"
#include "sys/anchor.h"
#include "sys/calls.h"
#include "sys/faults.h"
#include "sys/paths.h"

namespace tg::mirror::sys {
namespace {

constexpr char hex_digits[] = "0123456789abcdef";

std::int64_t nanoseconds(const struct timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

std::uint32_t serial_of(dev_t device) {
  return static_cast<std::uint32_t>((major(device) << 20) | (minor(device) & 0xFFFFFu));
}

std::string proc_fd_path(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

// The path the system reports for an open descriptor.
SysResult<std::string> path_of_fd(int fd) {
  std::vector<char> buffer(1024);
  for (;;) {
    const ssize_t length = readlink(proc_fd_path(fd).c_str(), buffer.data(), buffer.size());
    if (length < 0) return error_from_errno(errno);
    if (static_cast<std::size_t>(length) < buffer.size()) {
      return std::string(buffer.data(), static_cast<std::size_t>(length));
    }
    buffer.resize(buffer.size() * 2);
  }
}

// Errors of opening the folder above an entry: whatever is missing there is a missing path.
SysError folder_error(int error) {
  if (error == ENOENT || error == ENOTDIR)
    return SysError{0x80070000u | win32::path_not_found, error};
  return error_from_errno(error);
}

int open_flags(OpenMode mode) {
  switch (mode) {
    case OpenMode::attributes:
      return O_PATH | O_NOFOLLOW;
    case OpenMode::read_file:
    case OpenMode::read_contents:
      return O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    case OpenMode::write_file:
      return O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    case OpenMode::folder:
      return O_RDONLY | O_DIRECTORY | O_NOFOLLOW;
    case OpenMode::create_new:
      return O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY;
  }
  return O_PATH | O_NOFOLLOW;
}

// Opens `name` in the folder `parent` (which the handle then owns).
SysResult<Handle> open_in(UniqueFd parent, std::string_view name, OpenMode mode) {
  const std::string name_text(name);
  const int fd = calls::openat(parent.get(), name_text.c_str(), open_flags(mode), 0666);
  if (fd < 0) {
    const int error = errno;
    if (mode == OpenMode::folder && error == ENOTDIR) {
      return SysError{0x80070000u | win32::directory, error};
    }
    return error_from_errno(error);
  }
  UniqueFd entry(fd);
  struct stat st {};
  if (fstat(entry.get(), &st) != 0) return error_from_errno(errno);
  if (mode == OpenMode::read_file || mode == OpenMode::read_contents ||
      mode == OpenMode::write_file) {
    // Plain files only: a folder opened as a file is refused as access denied, as there. (The
    // open is non-blocking only so that a FIFO cannot hang it; a plain file ignores the flag.)
    if (S_ISDIR(st.st_mode)) return error_from_errno(EISDIR);
    if (!S_ISREG(st.st_mode)) return error_from_errno(EINVAL);
  }
  return HandleAccess::make(std::move(entry), std::move(parent), name_text, st.st_dev, st.st_ino,
                            mode == OpenMode::attributes);
}

// Folds a birth time into 32 bits, for file systems that keep no inode generation.
std::uint32_t birth_fold(int fd) {
  struct statx sx {};
  if (statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) != 0) return 0;
  if ((sx.stx_mask & STATX_BTIME) == 0) return 0;
  std::uint64_t x =
      static_cast<std::uint64_t>(sx.stx_btime.tv_sec) * 1'000'000'000u + sx.stx_btime.tv_nsec;
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  return static_cast<std::uint32_t>(x);
}

bool no_generation_here(int error) {
  return error == ENOTTY || error == EOPNOTSUPP || error == EINVAL || error == ENOSYS;
}

// The inode generation of an open entry; `kept` says whether the file system keeps one.
struct Generation {
  std::uint32_t value = 0;
  bool kept = false;
};

// The generation as the file system's own handle for the inode carries it, read without
// opening the entry (so without any access to it). Only the layout of a 32-bit inode number
// followed by its generation is read (ext4, and XFS with small inode numbers); it is the value
// the generation ioctl answers.
std::optional<std::uint32_t> generation_from_handle(int fd, const struct stat& st) {
  struct {
    struct file_handle head;
    unsigned char bytes[MAX_HANDLE_SZ];
  } request{};
  request.head.handle_bytes = MAX_HANDLE_SZ;
  int mount_id = 0;
  if (name_to_handle_at(fd, "", &request.head, &mount_id, AT_EMPTY_PATH) != 0) {
    return std::nullopt;
  }
  constexpr int inode32_and_generation = 1;
  if (request.head.handle_type != inode32_and_generation || request.head.handle_bytes != 8) {
    return std::nullopt;
  }
  std::uint32_t words[2];
  std::memcpy(words, request.head.f_handle, sizeof words);
  if (words[0] != static_cast<std::uint32_t>(st.st_ino) || st.st_ino > 0xFFFFFFFFull) {
    return std::nullopt;
  }
  return words[1];
}

SysResult<Generation> generation_of(const Handle& handle, const struct stat& st) {
  if (S_ISLNK(st.st_mode) || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
    // Links and special files cannot be opened to ask; their birth time serves.
    return Generation{birth_fold(handle.fd()), false};
  }
  if (const std::optional<std::uint32_t> value = generation_from_handle(handle.fd(), st)) {
    return Generation{*value, true};
  }
  UniqueFd reopened;
  int fd = handle.fd();
  if (handle.path_only()) {
    // The ioctl needs a real descriptor; reopening through /proc reaches the same inode. This
    // needs read access, which the handle route above does not.
    reopened.reset(
        ::open(proc_fd_path(handle.fd()).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!reopened.valid()) return error_from_errno(errno);
    fd = reopened.get();
  }
  int value = 0;
  if (ioctl(fd, FS_IOC_GETVERSION, &value) == 0) {
    return Generation{static_cast<std::uint32_t>(value), true};
  }
  if (no_generation_here(errno)) return Generation{birth_fold(fd), false};
  return error_from_errno(errno);
}

std::string file_system_name(long type) {
  switch (static_cast<unsigned long>(type)) {
    case EXT4_SUPER_MAGIC:
      return "ext4";
    case TMPFS_MAGIC:
      return "tmpfs";
    case BTRFS_SUPER_MAGIC:
      return "btrfs";
    case XFS_SUPER_MAGIC:
      return "xfs";
    case OVERLAYFS_SUPER_MAGIC:
      return "overlay";
    case NFS_SUPER_MAGIC:
      return "nfs";
    case F2FS_SUPER_MAGIC:
      return "f2fs";
    case MSDOS_SUPER_MAGIC:
      return "vfat";
    case 0x65735546ul:
      return "fuse";
    case 0x5346544eul:
      return "ntfs";
    case 0x2011BAB0ul:
      return "exfat";
    case 0x2fc12fc1ul:
      return "zfs";
    default: {
      char text[24];
      std::snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(type));
      return text;
    }
  }
}

// Whether an open entry has the id `want`.
bool has_id(const Handle& handle, const EntryId& want) {
  const SysResult<EntryId> id = entry_id(handle);
  return id.ok() && *id == want;
}

SysError not_found() {
  return win32_error(win32::file_not_found);
}

// Asks the kernel for the inode by number and generation. Only ext4's own handle layout is
// built here; it needs CAP_DAC_READ_SEARCH, which a desktop user lacks, so a refusal is normal.
std::optional<std::string> kernel_path_of(const Handle& hint, const EntryId& id, bool* gone) {
  *gone = false;
  struct statfs fs {};
  if (fstatfs(hint.fd(), &fs) != 0 || static_cast<unsigned long>(fs.f_type) != EXT4_SUPER_MAGIC) {
    return std::nullopt;
  }
  if (id.low > 0xFFFFFFFFull) return std::nullopt;
  struct {
    struct file_handle head;
    std::uint32_t words[2];
  } request{};
  request.head.handle_bytes = sizeof request.words;
  request.head.handle_type = 1;  // inode number and generation, 32 bits each
  request.words[0] = static_cast<std::uint32_t>(id.low);
  request.words[1] = id.generation();
  const int fd = calls::open_by_handle_at(hint.fd(), &request, O_PATH);
  if (fd < 0) {
    // ext4 answers ESTALE for a freed inode and for one whose generation moved on.
    *gone = errno == ESTALE;
    return std::nullopt;
  }
  UniqueFd found(fd);
  struct stat st {};
  if (fstat(found.get(), &st) != 0 || st.st_nlink == 0) {
    *gone = true;
    return std::nullopt;
  }
  char target[4096];
  const ssize_t length = readlink(proc_fd_path(found.get()).c_str(), target, sizeof target - 1);
  if (length <= 0) return std::nullopt;
  return std::string(target, static_cast<std::size_t>(length));
}

// Searches below `hint` for the entry with `id`, never following links. Folders wait in the
// queue as paths relative to the top, not as open descriptors, so a wide tree never runs out of
// descriptors: two are open at a time. A folder that cannot be opened or listed means the entry
// may be in it, so the search then answers that folder's error rather than "not found".
SysResult<Handle> search_below(const Handle& hint, const EntryId& id, OpenMode mode) {
  UniqueFd top(::open(proc_fd_path(hint.fd()).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top.valid()) return error_from_errno(errno);
  std::deque<std::string> folders;
  folders.emplace_back(".");
  std::optional<SysError> unsearched;
  const auto note_unsearched = [&](int error) {
    // A folder that vanished since it was listed holds nothing any more.
    if (!unsearched && error != ENOENT && error != ENOTDIR) unsearched = error_from_errno(error);
  };
  while (!folders.empty()) {
    const std::string relative = std::move(folders.front());
    folders.pop_front();
    const int fd =
        calls::open_beneath(top.get(), relative.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd < 0) {
      note_unsearched(errno);
      continue;
    }
    DIR* listing = fdopendir(fd);
    if (listing == nullptr) {
      note_unsearched(errno);
      calls::close(fd);
      continue;
    }
    errno = 0;
    while (const dirent* entry = readdir(listing)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") {
        errno = 0;
        continue;
      }
      if (entry->d_ino == id.low) {
        UniqueFd parent(calls::openat(dirfd(listing), ".", O_PATH | O_DIRECTORY));
        SysResult<Handle> opened = parent.valid() ? open_in(std::move(parent), name, mode)
                                                  : SysResult<Handle>(error_from_errno(errno));
        if (opened.ok() && has_id(*opened, id)) {
          closedir(listing);
          return opened;
        }
        // The inode number is in use by another file: the entry that had the id is gone.
        if (opened.ok() && opened->inode() == id.low) {
          closedir(listing);
          return not_found();
        }
      }
      if (entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN) {
        folders.push_back(relative == "." ? std::string(name) : relative + "/" + std::string(name));
      }
      errno = 0;
    }
    if (errno != 0) note_unsearched(errno);
    closedir(listing);
  }
  if (unsearched) return *unsearched;
  return not_found();
}

}  // namespace

std::string EntryId::text() const {
  std::string out(32, '0');
  for (int i = 0; i < 16; ++i) {
    out[15 - i] = hex_digits[(high >> (4 * i)) & 0xF];
    out[31 - i] = hex_digits[(low >> (4 * i)) & 0xF];
  }
  return out;
}

std::optional<EntryId> EntryId::parse(std::string_view text) noexcept {
  if (text.size() != 32) return std::nullopt;
  EntryId id;
  for (std::size_t i = 0; i < 32; ++i) {
    const char c = text[i];
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    std::uint64_t& word = i < 16 ? id.high : id.low;
    word = (word << 4) | digit;
  }
  return id;
}

Handle HandleAccess::make(UniqueFd fd, UniqueFd parent, std::string name, dev_t device, ino_t inode,
                          bool path_only) {
  Handle handle;
  handle.fd_ = std::move(fd);
  handle.parent_ = std::move(parent);
  handle.name_ = std::move(name);
  handle.device_ = device;
  handle.inode_ = inode;
  handle.path_only_ = path_only;
  return handle;
}

void HandleAccess::moved_to(Handle& handle, UniqueFd parent, std::string name) {
  handle.parent_ = std::move(parent);
  handle.name_ = std::move(name);
}

void HandleAccess::forget_name(Handle& handle) {
  handle.parent_.reset();
  handle.name_.clear();
}

bool is_plain_name(std::string_view name) noexcept {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

SysResult<Handle> open_entry(std::string_view path, OpenMode mode) {
  if (path.empty() || path.find('\0') != std::string_view::npos) {
    return win32_error(win32::invalid_name);
  }
  const PathParts parts = split_path(path);
  if (mode == OpenMode::read_contents) {
    if (!is_plain_name(parts.name)) return win32_error(win32::invalid_name);
    // The path as a whole: a missing folder above still tells itself apart from a missing name.
    const std::string whole(path);
    const int fd = calls::openat(AT_FDCWD, whole.c_str(), open_flags(mode));
    if (fd < 0) {
      const int error = errno;
      if (error == ENOENT || error == ENOTDIR) {
        struct stat above {};
        std::shared_ptr<const UniqueFd> keep;
        const std::string parent = anchored_path(parts.parent, keep);
        if (stat(parent.c_str(), &above) != 0 || !S_ISDIR(above.st_mode)) {
          return folder_error(error);
        }
      }
      return error_from_errno(error);
    }
    UniqueFd entry(fd);
    struct stat st {};
    if (fstat(entry.get(), &st) != 0) return error_from_errno(errno);
    if (S_ISDIR(st.st_mode)) return error_from_errno(EISDIR);
    if (!S_ISREG(st.st_mode)) return error_from_errno(EINVAL);
    return HandleAccess::make(std::move(entry), UniqueFd(), parts.name, st.st_dev, st.st_ino,
                              false);
  }
  if (const std::optional<Anchored> root = anchored(path); root && root->rest == ".") {
    // A connected root itself: its held folder, never the mount that covers its name.
    if (mode != OpenMode::attributes && mode != OpenMode::folder) {
      return error_from_errno(EISDIR);
    }
    const int held = calls::openat(root->folder->get(), ".", O_PATH | O_DIRECTORY);
    if (held < 0) return folder_error(errno);
    return open_in(UniqueFd(held), ".", mode);
  }
  const int parent = calls::openat(AT_FDCWD, parts.parent.c_str(), O_PATH | O_DIRECTORY);
  if (parent < 0) return folder_error(errno);
  if (parts.name == ".") {
    // The file-system root has no folder above it; it is its own parent.
    if (mode != OpenMode::attributes && mode != OpenMode::folder) {
      return error_from_errno(EISDIR);
    }
    return open_in(UniqueFd(parent), ".", mode);
  }
  if (!is_plain_name(parts.name)) {
    calls::close(parent);
    return win32_error(win32::invalid_name);
  }
  return open_in(UniqueFd(parent), parts.name, mode);
}

SysResult<Handle> open_for_staging(std::string_view path) {
  SysResult<Handle> file = open_entry(path, OpenMode::read_file);
  if (file || file.error().os_errno != ELOOP) return file;
  // The name is a link: it is moved or deleted as itself, never what it names.
  SysResult<Handle> link = open_entry(path, OpenMode::attributes);
  if (!link) return link;
  struct stat st {};
  if (fstat(link->fd(), &st) != 0) return error_from_errno(errno);
  if (!S_ISLNK(st.st_mode)) return file;  // swapped meanwhile: the first answer stands
  return link;
}

SysResult<Handle> open_entry_at(const Handle& folder, std::string_view name, OpenMode mode) {
  if (!is_plain_name(name)) return win32_error(win32::invalid_name);
  const int parent = calls::openat(folder.fd(), ".", O_PATH | O_DIRECTORY);
  if (parent < 0) return folder_error(errno);
  return open_in(UniqueFd(parent), name, mode);
}

namespace {

bool is_content_identity_text(std::string_view text) noexcept {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

EntryStat entry_stat_of(int fd, const struct stat& st) {
  EntryStat out;
  out.size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
  out.modified_ns = nanoseconds(st.st_mtim);
  out.changed_ns = nanoseconds(st.st_ctim);
  out.mode = st.st_mode;
  out.is_folder = S_ISDIR(st.st_mode);
  out.is_link = S_ISLNK(st.st_mode);
  out.is_file = S_ISREG(st.st_mode);
  if (out.is_file || out.is_folder) {
    if (cloudfiles::CfResult<cloudfiles::Record> record = cloudfiles::read_record(fd)) {
      out.placeholder = true;
      out.unpinned = record->pin == cloudfiles::Pin::unpinned;
      out.mode = (st.st_mode & S_IFMT) | record->shown_mode;
      out.in_sync =
          record->in_sync.has_value() &&
          (out.is_folder || *record->in_sync == cloudfiles::Stamp{out.size, out.modified_ns});
      out.content_identity = is_content_identity_text(record->identity);
      out.present = record->all_present || cloudfiles::wholly_present(*record);
    }
  }
  out.read_only = (out.mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
  return out;
}

}  // namespace

SysResult<EntryStat> stat_entry(const Handle& handle) {
  struct stat st {};
  if (fstat(handle.fd(), &st) != 0) return error_from_errno(errno);
  return entry_stat_of(handle.fd(), st);
}

SysResult<WalkedEntry> open_walked(const Handle& folder, std::string_view name, bool listed_folder,
                                   bool listed_link) {
  if (!is_plain_name(name)) return win32_error(win32::invalid_name);
  const std::string name_text(name);
  const int flags = listed_folder ? open_flags(OpenMode::folder)
                    : listed_link ? open_flags(OpenMode::attributes)
                                  : open_flags(OpenMode::read_contents);
  int fd = calls::openat(folder.fd(), name_text.c_str(), flags, 0);
  bool path_only = listed_link;
  if (fd < 0 && !listed_folder && !listed_link && errno != ENOENT) {
    // Unreadable to this user, or nothing a read may touch (a socket): its id all the same.
    fd = calls::openat(folder.fd(), name_text.c_str(), open_flags(OpenMode::attributes), 0);
    path_only = true;
  }
  if (fd < 0) return error_from_errno(errno);
  UniqueFd entry(fd);
  struct stat st {};
  if (fstat(entry.get(), &st) != 0) return error_from_errno(errno);
  WalkedEntry out;
  out.handle =
      HandleAccess::make(std::move(entry), UniqueFd(), name_text, st.st_dev, st.st_ino, path_only);
  out.stat = entry_stat_of(out.handle.fd(), st);
  SysResult<Generation> generation = generation_of(out.handle, st);
  if (!generation) return generation.error();
  out.id.high = (static_cast<std::uint64_t>(serial_of(st.st_dev)) << 32) | generation->value;
  out.id.low = static_cast<std::uint64_t>(st.st_ino);
  out.readable = !path_only && !listed_folder && S_ISREG(st.st_mode);
  return out;
}

bool held_for_writing(const Handle& handle) noexcept {
  if (handle.path_only() || handle.fd() < 0) return false;
  if (const int injected = faults::injected(faults::Call::lease, handle.name())) {
    return injected == EAGAIN;
  }
  if (fcntl(handle.fd(), F_SETLEASE, F_RDLCK) == 0) {
    (void)fcntl(handle.fd(), F_SETLEASE, F_UNLCK);
    return false;
  }
  return errno == EAGAIN;
}

SysResult<EntryId> entry_id(const Handle& handle) {
  struct stat st {};
  if (fstat(handle.fd(), &st) != 0) return error_from_errno(errno);
  SysResult<Generation> generation = generation_of(handle, st);
  if (!generation) return generation.error();
  EntryId id;
  id.high = (static_cast<std::uint64_t>(serial_of(st.st_dev)) << 32) | generation->value;
  id.low = static_cast<std::uint64_t>(st.st_ino);
  return id;
}

SysResult<FileIdText> file_id_text(const Handle& handle) {
  SysResult<EntryId> id = entry_id(handle);
  if (!id) return id.error();
  return FileIdText{id->volume_serial(), id->text()};
}

SysResult<Handle> open_by_id(const Handle& volume_hint, std::string_view id_text, OpenMode mode,
                             std::string_view remembered_path) {
  const std::optional<EntryId> id = EntryId::parse(id_text);
  if (!id) return not_found();
  struct stat hint {};
  if (fstat(volume_hint.fd(), &hint) != 0) return error_from_errno(errno);
  if (serial_of(hint.st_dev) != id->volume_serial()) return not_found();

  if (!remembered_path.empty()) {
    SysResult<Handle> opened = open_entry(remembered_path, mode);
    if (opened.ok() && has_id(*opened, *id)) return opened;
  }
  bool gone = false;
  if (const std::optional<std::string> path = kernel_path_of(volume_hint, *id, &gone)) {
    SysResult<Handle> opened = open_entry(*path, mode);
    if (opened.ok() && has_id(*opened, *id)) return opened;
    if (!opened.ok() && !opened.error().is(win32::file_not_found)) return opened.error();
    return not_found();
  }
  if (gone) return not_found();
  return search_below(volume_hint, *id, mode);
}

SysResult<std::string> final_path(const Handle& handle) {
  struct stat st {};
  if (fstat(handle.fd(), &st) != 0) return error_from_errno(errno);
  if (st.st_nlink == 0) return not_found();
  return path_of_fd(handle.fd());
}

SysResult<std::string> resolve_path(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) {
    return win32_error(win32::invalid_name);
  }
  const std::string whole(path);
  const UniqueFd fd(calls::openat(AT_FDCWD, whole.c_str(), O_PATH));
  if (!fd.valid()) {
    const int error = errno;
    // Opening the name itself gives the error its usual words (a missing folder above it is a
    // missing path); a link whose target is missing fails with what following it met.
    SysResult<Handle> opened = open_attributes(path);
    return opened ? error_from_errno(error) : opened.error();
  }
  return path_of_fd(fd.get());
}

SysResult<VolumeInfo> volume_info(const Handle& handle) {
  struct stat st {};
  if (fstat(handle.fd(), &st) != 0) return error_from_errno(errno);
  struct statfs fs {};
  if (fstatfs(handle.fd(), &fs) != 0) return error_from_errno(errno);
  VolumeInfo info;
  info.serial = serial_of(st.st_dev);
  info.file_system = file_system_name(fs.f_type);
  const SysResult<Generation> generation = generation_of(handle, st);
  info.generation_ids = generation.ok() && generation->kept;
  return info;
}

SysResult<VolumeSpace> volume_space(const Handle& handle) {
  struct statvfs vfs {};
  if (fstatvfs(handle.fd(), &vfs) != 0) return error_from_errno(errno);
  return VolumeSpace{static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize,
                     static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize};
}

}  // namespace tg::mirror::sys
