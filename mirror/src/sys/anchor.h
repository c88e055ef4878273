#pragma once

// The backing folder of a connected root, held by descriptor. Once the filter mounts over the
// root, the root's path names the mount, which other programs see; this layer's own work must
// reach the folder underneath, where ids carry the disk's device and generation and where no
// request comes back to the provider. While a root is anchored, every path of this layer at or
// below it is opened below the held folder: `calls::openat` with an absolute path, watches, and
// `open_entry` of the root itself. Paths compare as bytes, in the normal form (`long_path`).
//
// Thread rule: any thread. A lookup copies a share of the descriptor, so letting a root go
// never closes a descriptor another thread is using.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "sys/handle.h"

namespace tg::mirror::sys {

// Holds `root` anchored at the folder open as `folder_fd` (duplicated; the caller keeps its
// own) until it goes away. Anchoring a root that is anchored already replaces the older anchor.
class RootAnchor {
 public:
  // Told, with the path below the root, of every change this layer makes there: an entry
  // made, removed or renamed, or a file's bytes or attributes changed. The filter's kernel
  // caches are dropped through it. Called on the thread that made the change.
  struct Listener {
    std::function<void(std::string_view below)> entry;
    std::function<void(std::string_view below)> file;
    // Where no path names the place (deeper than a path reaches): by the inode of the folder
    // holding the entry `name`, or of the file.
    std::function<void(ino_t folder, std::string_view name)> entry_in;
    std::function<void(ino_t file)> file_ino;
    // Only the attributes or the record of the file changed, never its bytes.
    std::function<void(std::string_view below)> attributes;
    std::function<void(ino_t file)> attributes_ino;
  };

  [[nodiscard]] static SysResult<RootAnchor> hold(std::string_view root, int folder_fd);
  // Sets the listener of this anchor's root.
  void listen(Listener listener);
  RootAnchor() = default;
  RootAnchor(RootAnchor&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
  RootAnchor& operator=(RootAnchor&& other) noexcept;
  RootAnchor(const RootAnchor&) = delete;
  RootAnchor& operator=(const RootAnchor&) = delete;
  ~RootAnchor();

 private:
  explicit RootAnchor(std::uint64_t id) : id_(id) {}
  std::uint64_t id_ = 0;
};

// Where an anchored path lies: the held folder and the rest of the path below it ("." for the
// root itself).
struct Anchored {
  std::shared_ptr<const UniqueFd> folder;
  std::string rest;
};
// None when `path` is not at or below an anchored root.
[[nodiscard]] std::optional<Anchored> anchored(std::string_view path);

// Tells the listener of the anchored root that holds them, if any, that the layer changed the
// entry `name` of the folder open as `folder_fd`, or the file open as `file_fd`. Thread rule:
// any thread; never from inside a filter callback.
void changed_entry_at(int folder_fd, std::string_view name) noexcept;
void changed_file(int file_fd) noexcept;
// The same for a change of the file's attributes or record alone (its mode, what is present):
// the kernel keeps the bytes it holds of it.
void changed_attributes(int file_fd) noexcept;

// The path the system reports for an open descriptor, or nothing.
[[nodiscard]] std::optional<std::string> path_of_descriptor(int fd);

// The path to hand to calls that take only a path: "/proc/self/fd/<n>/<rest>" for an anchored
// path, which the kernel follows to the held folder without crossing the mount, else `path`.
// `keep` holds the descriptor open for as long as the text is used.
[[nodiscard]] std::string anchored_path(std::string_view path,
                                        std::shared_ptr<const UniqueFd>& keep);

}  // namespace tg::mirror::sys
