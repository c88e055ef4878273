#pragma once

// Open entries. A `Handle` holds the entry itself, the folder that holds it and its name there,
// so that renames and deletes act on the entry that was examined and not on whatever a path
// names a moment later: every by-name step re-checks that the name still reaches the same inode.
//
// Entry ids stand in for the 128-bit file ids of the target platform: the volume's device
// number, the inode's generation and the inode number. ext4 hands a freed inode number to the
// next file at once, so the generation (or, where a file system keeps none, the birth time) is
// what keeps an old id from ever opening a new file.
//
// Every function here may run on any thread; handles are owned by one thread at a time.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/unique_fd.h"
#include "sys/win_error.h"

namespace tg::mirror::sys {

// A file descriptor closed when its owner goes away; -1 means none (the base's own).
using UniqueFd = tg::UniqueFd;

// How an entry is opened.
enum class OpenMode {
  attributes,  // any entry (file, folder or link, links not followed), for its metadata only
  read_file,   // a plain file, for reading; a folder is refused as access denied
  // A plain file, for reading only: the handle keeps no folder, so it cannot rename or delete
  // the file (that fails as an invalid handle), and opening it costs one call instead of two.
  read_contents,
  write_file,  // a plain file, for reading and writing
  folder,      // a folder, for listing
  create_new,  // a new plain file, for writing; an existing name fails with "already exists"
};

// A 128-bit entry id: `high` is the volume serial (upper 32 bits) and the inode generation
// (lower 32 bits), `low` the inode number. Written as 32 lower-case hexadecimal digits.
struct EntryId {
  std::uint64_t high = 0;
  std::uint64_t low = 0;

  [[nodiscard]] std::string text() const;
  // Exactly 32 hexadecimal digits of either case; anything else is no id.
  [[nodiscard]] static std::optional<EntryId> parse(std::string_view text) noexcept;
  [[nodiscard]] std::uint32_t volume_serial() const noexcept {
    return static_cast<std::uint32_t>(high >> 32);
  }
  [[nodiscard]] std::uint32_t generation() const noexcept {
    return static_cast<std::uint32_t>(high);
  }
  friend bool operator==(const EntryId&, const EntryId&) = default;
};

// Metadata of an open entry.
struct EntryStat {
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;  // last write, nanoseconds since 1970-01-01 UTC
  std::int64_t changed_ns = 0;   // last change of contents or metadata (ctime)
  mode_t mode = 0;
  bool is_folder = false;
  bool is_link = false;
  bool is_file = false;
  bool read_only = false;  // no write bit set for anyone
  // A placeholder shows the mode of its record (`mode` and `read_only` above), not the backing
  // mode, which keeps the owner's write bit and denies reading while bytes are absent.
  bool placeholder = false;
  bool unpinned = false;  // the placeholder's pin state says its bytes may be dropped
  // A placeholder marked in sync whose stamp still matches the file's size and last write.
  bool in_sync = false;
  // A placeholder whose identity is a content identity (64 lower-case hexadecimal digits).
  bool content_identity = false;
  // Every byte of the file is on disk (false only for a placeholder missing some): root may open
  // a file that denies reading, and would read zeros where its bytes are absent.
  bool present = true;
};

class Handle {
 public:
  Handle() = default;
  Handle(Handle&&) noexcept = default;
  Handle& operator=(Handle&&) noexcept = default;

  // The entry's descriptor (an O_PATH descriptor for `OpenMode::attributes`).
  [[nodiscard]] int fd() const noexcept { return fd_.get(); }
  // The folder that held the entry when it was opened, or last renamed by this handle.
  [[nodiscard]] int parent_fd() const noexcept { return parent_.get(); }
  [[nodiscard]] const std::string& name() const noexcept { return name_; }
  [[nodiscard]] bool valid() const noexcept { return fd_.valid(); }
  [[nodiscard]] bool path_only() const noexcept { return path_only_; }
  [[nodiscard]] dev_t device() const noexcept { return device_; }
  [[nodiscard]] ino_t inode() const noexcept { return inode_; }

 private:
  friend class HandleAccess;
  UniqueFd fd_;
  UniqueFd parent_;
  std::string name_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  bool path_only_ = false;
};

// Opens the entry at `path` (links in the folders above it are followed, the last name never).
// A missing folder above it fails with Win32 3, a missing entry with 2.
[[nodiscard]] SysResult<Handle> open_entry(std::string_view path, OpenMode mode);
// Opens `name` inside an open folder.
[[nodiscard]] SysResult<Handle> open_entry_at(const Handle& folder, std::string_view name,
                                              OpenMode mode);

// Any entry, for its metadata: folders and files alike, links opened and not followed.
[[nodiscard]] inline SysResult<Handle> open_attributes(std::string_view path) {
  return open_entry(path, OpenMode::attributes);
}
// An entry to move aside or delete: a plain file opened for reading, or a link opened as the
// link itself (a path-only handle: it renames and deletes the link, and has no contents).
[[nodiscard]] SysResult<Handle> open_for_staging(std::string_view path);

[[nodiscard]] SysResult<EntryStat> stat_entry(const Handle& handle);

// One entry of an open folder as a walk meets it: opened once, by name inside that folder, with
// a real descriptor where it can be (a folder for listing, a plain file for reading), else as
// itself (a link, a special file, a file this user may not read); its metadata, placeholder
// record and id all come from that one open. The handle keeps no folder, so it never renames or
// deletes. A name that is gone fails with Win32 2.
struct WalkedEntry {
  Handle handle;
  EntryStat stat;
  EntryId id;
  bool readable = false;  // a plain file open for reading
};
[[nodiscard]] SysResult<WalkedEntry> open_walked(const Handle& folder, std::string_view name,
                                                 bool listed_folder, bool listed_link);

// True when some program has the file of `handle` (opened for reading) open for writing. Asked
// with a read lease that is released at once; where leases cannot be taken (another owner's
// file, a file system without them) the answer is false.
[[nodiscard]] bool held_for_writing(const Handle& handle) noexcept;

// True when `name` may be handed to the layer as one entry name: not empty, not "." or "..",
// without "/" or NUL.
[[nodiscard]] bool is_plain_name(std::string_view name) noexcept;

// The volume serial and the file id text of an open entry.
struct FileIdText {
  std::uint32_t volume_serial = 0;
  std::string id;
};
[[nodiscard]] SysResult<EntryId> entry_id(const Handle& handle);
[[nodiscard]] SysResult<FileIdText> file_id_text(const Handle& handle);

// Opens the entry whose id is `id_text`, on the volume of `volume_hint` (an open folder). A
// text that is not an id, an entry that no longer exists, and an inode number now used by
// another file all fail with Win32 2. `remembered_path`, when given, is where the entry was
// last seen and is tried first; otherwise the kernel is asked for the inode when it lets us,
// and the folder of `volume_hint` is searched when it does not.
[[nodiscard]] SysResult<Handle> open_by_id(const Handle& volume_hint, std::string_view id_text,
                                           OpenMode mode, std::string_view remembered_path = {});

// The path of what `path` names with every link on the way followed, the last name too.
[[nodiscard]] SysResult<std::string> resolve_path(std::string_view path);

// The path the entry now has, as the system reports it.
[[nodiscard]] SysResult<std::string> final_path(const Handle& handle);

// Facts of the volume that holds an entry.
struct VolumeInfo {
  std::uint32_t serial = 0;
  std::string file_system;  // "ext4", "tmpfs", "btrfs", ...
  // True when the file system keeps inode generations, so ids never come back; where it does
  // not, ids fall back on birth times, which a clock of coarse grain may repeat.
  bool generation_ids = false;
};
[[nodiscard]] SysResult<VolumeInfo> volume_info(const Handle& handle);

struct VolumeSpace {
  std::uint64_t free_bytes = 0;  // available to this user
  std::uint64_t total_bytes = 0;
};
[[nodiscard]] SysResult<VolumeSpace> volume_space(const Handle& handle);

// Internal: lets the layer's own files build and change handles.
class HandleAccess {
 public:
  static Handle make(UniqueFd fd, UniqueFd parent, std::string name, dev_t device, ino_t inode,
                     bool path_only);
  static void moved_to(Handle& handle, UniqueFd parent, std::string name);
  static void forget_name(Handle& handle);
};

}  // namespace tg::mirror::sys
