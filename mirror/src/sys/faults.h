#pragma once

// A seam for failures that a test cannot provoke for real. Tests run as root, and root never
// meets a permission refusal; nor does Linux lock files against other programs the way Windows
// sharing modes do. Every system call of the layer asks the installed hook first, so a test can
// make one call on one name fail with the errno of its choice, do something in between (change
// a file halfway through a copy), or take the waits of retry loops without sleeping.
//
// No hook is installed outside tests; the cost is one atomic load per call.

#include <chrono>
#include <string_view>

namespace tg::mirror::sys::faults {

enum class Call {
  open,        // any open or create, by path or by id
  read,        // one read of file bytes
  write,       // one write of file bytes
  rename,      // a rename, by handle or by path
  unlink,      // removing a name
  mkdir,       // making a folder
  fsync,       // flushing a file or a folder
  list,        // listing a folder
  open_by_id,  // asking the kernel to open an entry by its id
  watch,       // adding a change watch to a folder (the folder's name)
  changes,     // reading queued folder changes
  lease,       // asking whether a file is open for writing (fail with EAGAIN: it is)
};

// Where a call is made: `name` is the entry's name for calls on names (open, rename, unlink,
// mkdir) and empty for calls on an open handle.
struct Site {
  Call call;
  std::string_view name;
};

class Hook {
 public:
  virtual ~Hook() = default;
  // The errno the call fails with, or 0 to let it run.
  virtual int fail(const Site& site) = 0;
  // Takes a retry wait; answers false to let the caller sleep for real.
  virtual bool sleep(std::chrono::milliseconds wait) {
    (void)wait;
    return false;
  }
};

// Installs `hook` for every thread (nullptr removes it). The hook must outlive its installation.
void install(Hook* hook) noexcept;

// The errno to fail a call at `site` with, or 0. Thread-safe.
[[nodiscard]] int injected(Call call, std::string_view name = {}) noexcept;

// Waits `wait` on the calling thread, unless the hook takes the wait.
void sleep_for(std::chrono::milliseconds wait);

// Installs a hook for the life of a scope.
class ScopedHook {
 public:
  explicit ScopedHook(Hook& hook) noexcept { install(&hook); }
  ~ScopedHook() { install(nullptr); }
  ScopedHook(const ScopedHook&) = delete;
  ScopedHook& operator=(const ScopedHook&) = delete;
};

}  // namespace tg::mirror::sys::faults
