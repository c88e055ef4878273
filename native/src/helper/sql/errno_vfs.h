#pragma once

// A thin VFS over SQLite's default one that keeps the system error of each failed file
// operation. SQLite reports a failed write of the write-ahead log at commit as a bare "disk
// I/O error": by the time it asks for the system's error number, the rollback has made other
// calls and the number it reads is no longer the write's (often 0). A full disk or an
// exhausted quota must reach the engine disk as device full, so the cause is kept here, on the
// thread that made the call, for as long as a `SystemErrorWatch` stands.
//
// Thread rule: a watch belongs to the thread that made it; connections using the VFS may be on
// any thread (each call is recorded on its own thread's innermost watch).

namespace tg::helper::sql {

// The registered name of the wrapper VFS, registered on first use (not as the default); null
// when SQLite refused to register it (connections then open on the default VFS).
[[nodiscard]] const char* errno_vfs_name() noexcept;

// Collects the system error of the first failed write, sync, truncate or shared-memory map
// made on this thread while it stands. Watches nest; each records only what happened in its own
// span (an inner failure is also the outer's when the outer had none).
class SystemErrorWatch {
 public:
  SystemErrorWatch() noexcept;
  ~SystemErrorWatch();
  SystemErrorWatch(const SystemErrorWatch&) = delete;
  SystemErrorWatch& operator=(const SystemErrorWatch&) = delete;

  // The first system error recorded, or 0.
  [[nodiscard]] int first() const noexcept { return first_; }

  // Notes a failed operation's system error on this thread's watches (0 is ignored).
  static void note(int error) noexcept;
  // The innermost watch's first error, or 0 when no watch stands or none was recorded.
  [[nodiscard]] static int current() noexcept;

 private:
  SystemErrorWatch* outer_;
  int first_ = 0;
};

}  // namespace tg::helper::sql
