#pragma once

// The filter: what makes placeholders work for every other program. Connecting a root takes the
// root's lock (sync_roots.h), detaches a dead mount of ours left at the root, opens the root
// folder and then mounts a FUSE file system over the root itself. The provider keeps the
// descriptor opened before the mount (`root_fd`), so its own work reaches the backing folder
// under the mount; every other program sees the mount. Where no mount can be made (no
// /dev/fuse, no permission) the connection still works on the backing folder and says why it
// is not mounted.
//
// Through the mount, a read of bytes a placeholder does not hold (also a write, or a truncation
// above 0) waits for one fetch of the file, from its first absent byte to its end: the filter
// calls `fetch_data` once and other readers join. The provider answers with `transfer` (any
// thread, any time later) or `fail`; the thread whose transfer completes the required range
// flushes the bytes, marks them present and answers the waiters. Where the fetch's bytes were
// kept in memory as they came (`FilterOptions::kept_per_file`), its readers, waiting or new, are
// answered from that copy while the flush runs (anything else still waits for the flush); a
// failed flush fails every read from then on and takes back what the kernel was handed, so no
// read after it sees bytes that are not stored. A fetch with no transfer or progress report for
// the request timeout fails the waiters (ETIMEDOUT) and becomes `cancel_fetch_data`, as does an
// interrupt of its last waiter. Deletes and renames through the mount ask `notify_delete` /
// `notify_rename` first and go ahead only on a success ack, then call the completion callback.
// Setting the pin attribute (`kPinAttribute`) to "unpinned" asks `notify_dehydrate` and drops
// the bytes only on a success ack.
//
// Statuses are the platform's 32-bit completion codes; programs see them as errno
// (`errno_for_status`).
//
// Thread rule: callbacks arrive on the filter's threads, several at once, and must not wait for
// anything slow (the page, hashing, the disk beyond a look-up): answer from another thread. Every
// method of `FilterConnection` may be called from any thread, inside a callback included.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cloudfiles/error.h"
#include "cloudfiles/sync_roots.h"

namespace tg::cloudfiles {

// Completion statuses.
inline constexpr std::uint32_t kStatusSuccess = 0;
inline constexpr std::uint32_t kStatusAccessDenied = 0xC0000022;
inline constexpr std::uint32_t kStatusCloudFileNetworkUnavailable = 0xC000CF11;
inline constexpr std::uint32_t kStatusCloudFileUnsuccessful = 0xC000CF12;
inline constexpr std::uint32_t kStatusCloudFileAccessDenied = 0xC000CF18;

// What a program sees for `status`: 0 for success, EIO, ENETUNREACH or EACCES for the codes
// above, EIO for any other failure.
[[nodiscard]] int errno_for_status(std::uint32_t status) noexcept;

// The extended attribute through which the file manager's "always keep" and "free up space"
// reach a placeholder: "pinned", "unpinned" or "unspecified". It is read and set by its name and
// never listed, so a copy that carries the listed attributes does not carry it onto a plain file.
// The layer's own attributes are neither listed nor set through the mount.
inline constexpr std::string_view kPinAttribute = "user.tesselgrove.pin";

// Names one request of the filter; answers carry the keys of the callback they answer.
struct RequestKeys {
  std::uint64_t connection = 0;
  std::uint64_t transfer = 0;  // the file's open fetch (or operation)
  std::uint64_t request = 0;
  friend bool operator==(const RequestKeys&, const RequestKeys&) = default;
};

// The program behind a request.
struct ProcessInfo {
  std::uint32_t pid = 0;  // the process (thread group) id
  // The process's session id; 0 for a kernel thread; absent when the process has none that
  // this namespace can name.
  std::optional<std::uint32_t> session;
  friend bool operator==(const ProcessInfo&, const ProcessInfo&) = default;
};

struct CallbackInfo {
  RequestKeys keys;
  std::string path;  // the root joined with the names below it, as bytes (not always UTF-8)
  std::uint64_t file_id = 0;           // the backing inode number
  std::uint64_t file_size = 0;         // the placeholder's logical size
  std::string identity;                // the placeholder's identity bytes (empty: none)
  std::optional<ProcessInfo> process;  // absent: no process information
  std::uint64_t required_offset = 0;   // fetch: the first byte needed
  std::uint64_t required_length = 0;   // fetch: how many bytes from there
  std::string target_path;             // rename: the path the entry moves to
};

class FilterConnection;

// One callback. The connection it passes may be kept to answer later; after `disconnect`
// every answer is refused.
using FilterCallback =
    std::function<void(const std::shared_ptr<FilterConnection>&, const CallbackInfo&)>;

// The callback table. An empty entry answers for itself: a fetch fails (EIO), a delete or
// rename is allowed, a dehydration is refused; cancel and completions are dropped.
struct FilterCallbacks {
  FilterCallback fetch_data;
  FilterCallback cancel_fetch_data;
  FilterCallback notify_dehydrate;
  FilterCallback notify_delete;
  FilterCallback notify_rename;
  FilterCallback notify_delete_completion;
  FilterCallback notify_rename_completion;
  // A program changed a file's bytes through the mount (a write, or a cut to a new size), after
  // the change is made. Only `keys.connection` and `file_id` are told: writes come often, so
  // nothing dearer is looked up for them. It must return at once.
  FilterCallback notify_write;
};

struct FilterOptions {
  // Where the root's lock lives; absent: `default_places()`.
  std::optional<Places> places;
  // False: never mount (the connection works on the backing folder only).
  bool mount = true;
  // Requests from this process never fetch: their reads fail at once (EIO).
  bool block_self = true;
  // A fetch with no transfer or progress for this long fails and is cancelled.
  std::chrono::milliseconds request_timeout{60'000};
  // A delete, rename or dehydration not acknowledged for this long fails (ETIMEDOUT).
  std::chrono::milliseconds ack_timeout{60'000};
  // While a fetched file's bytes are flushed to the disk, its readers are answered from a copy
  // kept in memory rather than made to wait for the disk: for fetches of at most
  // `kept_per_file` bytes, while all such copies together stay within `kept_total`. Other
  // fetches' readers wait for the flush. 0 keeps nothing.
  std::uint64_t kept_per_file = 64ull << 20;
  std::uint64_t kept_total = 256ull << 20;
  // Flushes a fetched file (its descriptor) to the disk before its bytes are called present;
  // answers 0 or an errno. Empty: fdatasync. Tests put one here that holds or fails the flush.
  std::function<int(int fd)> flush;
};

class FilterConnection {
 public:
  virtual ~FilterConnection() = default;

  [[nodiscard]] virtual std::uint64_t connection_key() const noexcept = 0;

  // Writes `bytes` at `offset` of the file being fetched under `keys`. Fails when no such
  // fetch is open any more (cancelled, timed out, failed or disconnected: ECANCELED /
  // ENOTCONN) or the write fails (its errno; the fetch then fails with EIO).
  [[nodiscard]] virtual CfResult<void> transfer(const RequestKeys& keys, std::uint64_t offset,
                                                std::span<const std::byte> bytes) = 0;
  // Fails the fetch under `keys` with `status`; its waiters get `errno_for_status(status)`.
  virtual void fail(const RequestKeys& keys, std::uint32_t status) = 0;
  // Keeps the fetch under `keys` alive (resets its timeout).
  virtual void report_progress(const RequestKeys& keys, std::uint64_t total,
                               std::uint64_t completed) = 0;

  // Answers `notify_delete` / `notify_rename`: kStatusSuccess lets it happen, any other status
  // refuses it (the program gets `errno_for_status`).
  virtual void ack_delete(const RequestKeys& keys, std::uint32_t status) = 0;
  virtual void ack_rename(const RequestKeys& keys, std::uint32_t status) = 0;
  // Answers `notify_dehydrate`: on success the bytes are dropped (when the file is still what
  // it was and nobody has it open), otherwise nothing happens.
  virtual void ack_dehydrate(const RequestKeys& keys, std::uint32_t status,
                             std::string_view identity) = 0;

  // The provider changed the backing folder: `path` (below the root, relative to it, or the
  // whole path starting with the root) was created, removed or renamed (`changed_entry`), or
  // its bytes or attributes changed (`changed_file`); the kernel forgets what it cached.
  virtual void changed_entry(std::string_view path) = 0;
  virtual void changed_file(std::string_view path) = 0;
  // Only its attributes or record changed (its mode, its pin, what is present), not its bytes:
  // the kernel keeps the pages it holds.
  virtual void changed_attributes(std::string_view path) = 0;
  // The same for places deeper below the root than a path can name, by backing inode: the entry
  // `name` of the folder `folder_ino`, or the file `file_ino`.
  virtual void changed_entry_in(std::uint64_t folder_ino, std::string_view name) = 0;
  virtual void changed_file_ino(std::uint64_t file_ino) = 0;
  virtual void changed_attributes_ino(std::uint64_t file_ino) = 0;

  // The root folder opened before the mount: the provider's way to the backing folder.
  [[nodiscard]] virtual int root_fd() const noexcept = 0;
  [[nodiscard]] virtual bool mounted() const noexcept = 0;
  // Why the root is not mounted (empty while mounted).
  [[nodiscard]] virtual std::string why_not_mounted() const = 0;

  // Fails every waiting request (EIO), unmounts (lazily when busy), drops the callbacks and
  // lets the lock go. Later answers are refused. Also done when the last share goes away; call
  // it from a thread of the provider's, not inside a callback (there the filter's own threads
  // cannot be waited for, and are left running).
  virtual void disconnect() noexcept = 0;
};

// Connects `root` (an absolute path): the lock, a dead mount detached, the root opened, then
// the mount. Fails with Cond::already_connected while another connection holds the root, or
// the errno of opening the root; a mount that cannot be made is not a failure (`mounted`).
[[nodiscard]] CfResult<std::shared_ptr<FilterConnection>> connect_filter(
    std::string_view root, FilterCallbacks callbacks, FilterOptions options = {});

// Detaches a mount of ours left at `root` by a provider that is gone (dead, or stuck without
// the root's lock): its connection is ended first, so that nothing waits on it. Call it only
// while holding the root's lock, or having seen it free: a mount of ours there is then no live
// provider's. Answers true when one was detached; other file systems are left alone.
[[nodiscard]] CfResult<bool> detach_dead_mount(std::string_view root);

}  // namespace tg::cloudfiles
