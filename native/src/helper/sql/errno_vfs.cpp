#include "helper/sql/errno_vfs.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstddef>

namespace tg::helper::sql {
namespace {

thread_local SystemErrorWatch* innermost = nullptr;

// The wrapped file: SQLite's base, then the default VFS's own file right after it.
struct WrappedFile {
  sqlite3_file base;
  sqlite3_file* real;
};

sqlite3_vfs* root = nullptr;  // the default VFS, fixed at registration

sqlite3_file* real_of(sqlite3_file* file) {
  return reinterpret_cast<WrappedFile*>(file)->real;
}

// A failure that may carry a system error worth keeping: I/O errors and a full device. A short
// read past the end of a file is an ordinary answer, never recorded (reads are not wrapped).
bool worth_noting(int code) {
  const int primary = code & 0xff;
  return primary == SQLITE_IOERR || primary == SQLITE_FULL;
}

// Runs one call on the real file with errno cleared, so that a failure with no system error of
// its own (a short write) records nothing stale.
template <typename Call>
int noted(Call&& call) {
  errno = 0;
  const int code = call();
  if (code != SQLITE_OK && worth_noting(code)) SystemErrorWatch::note(errno);
  return code;
}

// --- the file's methods: each forwards to the real file

int file_close(sqlite3_file* file) {
  sqlite3_file* real = real_of(file);
  const int code = real->pMethods != nullptr ? real->pMethods->xClose(real) : SQLITE_OK;
  file->pMethods = nullptr;
  return code;
}
int file_read(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
  sqlite3_file* real = real_of(file);
  return real->pMethods->xRead(real, out, amount, offset);
}
int file_write(sqlite3_file* file, const void* in, int amount, sqlite3_int64 offset) {
  sqlite3_file* real = real_of(file);
  return noted([&] { return real->pMethods->xWrite(real, in, amount, offset); });
}
int file_truncate(sqlite3_file* file, sqlite3_int64 size) {
  sqlite3_file* real = real_of(file);
  return noted([&] { return real->pMethods->xTruncate(real, size); });
}
int file_sync(sqlite3_file* file, int flags) {
  sqlite3_file* real = real_of(file);
  return noted([&] { return real->pMethods->xSync(real, flags); });
}
int file_size(sqlite3_file* file, sqlite3_int64* size) {
  sqlite3_file* real = real_of(file);
  return real->pMethods->xFileSize(real, size);
}
int file_lock(sqlite3_file* file, int level) {
  sqlite3_file* real = real_of(file);
  return real->pMethods->xLock(real, level);
}
int file_unlock(sqlite3_file* file, int level) {
  sqlite3_file* real = real_of(file);
  return real->pMethods->xUnlock(real, level);
}
int file_check_reserved(sqlite3_file* file, int* out) {
  sqlite3_file* real = real_of(file);
  return real->pMethods->xCheckReservedLock(real, out);
}
int file_control(sqlite3_file* file, int op, void* arg) {
  sqlite3_file* real = real_of(file);
  return real->pMethods->xFileControl(real, op, arg);
}
int file_sector_size(sqlite3_file* file) {
  sqlite3_file* real = real_of(file);
  return real->pMethods->xSectorSize(real);
}
int file_characteristics(sqlite3_file* file) {
  sqlite3_file* real = real_of(file);
  return real->pMethods->xDeviceCharacteristics(real);
}
int file_shm_map(sqlite3_file* file, int page, int page_size, int extend, void volatile** out) {
  sqlite3_file* real = real_of(file);
  return noted([&] { return real->pMethods->xShmMap(real, page, page_size, extend, out); });
}
int file_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
  sqlite3_file* real = real_of(file);
  return real->pMethods->xShmLock(real, offset, n, flags);
}
void file_shm_barrier(sqlite3_file* file) {
  sqlite3_file* real = real_of(file);
  real->pMethods->xShmBarrier(real);
}
int file_shm_unmap(sqlite3_file* file, int delete_flag) {
  sqlite3_file* real = real_of(file);
  return real->pMethods->xShmUnmap(real, delete_flag);
}
int file_fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  sqlite3_file* real = real_of(file);
  return real->pMethods->xFetch(real, offset, amount, out);
}
int file_unfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
  sqlite3_file* real = real_of(file);
  return real->pMethods->xUnfetch(real, offset, page);
}

// One table per version of the real file's methods: SQLite reads the version to learn whether
// the file can hold shared memory (2) and memory maps (3), so the wrapper claims no more.
constexpr sqlite3_io_methods methods_of_version(int version) {
  return {version,
          &file_close,
          &file_read,
          &file_write,
          &file_truncate,
          &file_sync,
          &file_size,
          &file_lock,
          &file_unlock,
          &file_check_reserved,
          &file_control,
          &file_sector_size,
          &file_characteristics,
          version >= 2 ? &file_shm_map : nullptr,
          version >= 2 ? &file_shm_lock : nullptr,
          version >= 2 ? &file_shm_barrier : nullptr,
          version >= 2 ? &file_shm_unmap : nullptr,
          version >= 3 ? &file_fetch : nullptr,
          version >= 3 ? &file_unfetch : nullptr};
}
const sqlite3_io_methods kMethods[] = {methods_of_version(1), methods_of_version(2),
                                       methods_of_version(3)};

const sqlite3_io_methods* methods_for(const sqlite3_io_methods* real) {
  if (real == nullptr) return nullptr;
  const int version = real->iVersion < 1 ? 1 : real->iVersion > 3 ? 3 : real->iVersion;
  return &kMethods[version - 1];
}

// --- the VFS's methods: each forwards to the default VFS

int vfs_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  auto* wrapped = reinterpret_cast<WrappedFile*>(file);
  wrapped->real = reinterpret_cast<sqlite3_file*>(wrapped + 1);
  wrapped->real->pMethods = nullptr;
  const int code = root->xOpen(root, name, wrapped->real, flags, out_flags);
  // SQLite closes a file whose methods are set even when the open failed: so does the wrapper.
  file->pMethods = methods_for(wrapped->real->pMethods);
  return code;
}
int vfs_delete(sqlite3_vfs*, const char* name, int sync_dir) {
  return root->xDelete(root, name, sync_dir);
}
int vfs_access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return root->xAccess(root, name, flags, out);
}
int vfs_full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
  return root->xFullPathname(root, name, size, out);
}
void* vfs_dl_open(sqlite3_vfs*, const char* name) {
  return root->xDlOpen(root, name);
}
void vfs_dl_error(sqlite3_vfs*, int size, char* out) {
  root->xDlError(root, size, out);
}
void (*vfs_dl_sym(sqlite3_vfs*, void* library, const char* symbol))(void) {
  return root->xDlSym(root, library, symbol);
}
void vfs_dl_close(sqlite3_vfs*, void* library) {
  root->xDlClose(root, library);
}
int vfs_randomness(sqlite3_vfs*, int size, char* out) {
  return root->xRandomness(root, size, out);
}
int vfs_sleep(sqlite3_vfs*, int microseconds) {
  return root->xSleep(root, microseconds);
}
int vfs_current_time(sqlite3_vfs*, double* out) {
  return root->xCurrentTime(root, out);
}
// SQLite asks this for the system error of an I/O failure it reports: the failed operation's
// own, when a watch kept it, rather than whatever errno holds by then.
int vfs_last_error(sqlite3_vfs*, int size, char* out) {
  if (const int kept = SystemErrorWatch::current(); kept != 0) return kept;
  return root->xGetLastError(root, size, out);
}
int vfs_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) {
  return root->xCurrentTimeInt64(root, out);
}
int vfs_set_system_call(sqlite3_vfs*, const char* name, sqlite3_syscall_ptr call) {
  return root->xSetSystemCall(root, name, call);
}
sqlite3_syscall_ptr vfs_get_system_call(sqlite3_vfs*, const char* name) {
  return root->xGetSystemCall(root, name);
}
const char* vfs_next_system_call(sqlite3_vfs*, const char* name) {
  return root->xNextSystemCall(root, name);
}

sqlite3_vfs wrapper{};

const char* register_wrapper() noexcept {
  if (sqlite3_initialize() != SQLITE_OK) return nullptr;
  root = sqlite3_vfs_find(nullptr);
  if (root == nullptr || root->iVersion < 3) return nullptr;
  wrapper.iVersion = 3;
  // The real file sits right after the wrapper's, at the strictest alignment.
  wrapper.szOsFile = static_cast<int>(sizeof(WrappedFile)) + root->szOsFile;
  wrapper.mxPathname = root->mxPathname;
  wrapper.zName = "tg-errno";
  wrapper.xOpen = &vfs_open;
  wrapper.xDelete = &vfs_delete;
  wrapper.xAccess = &vfs_access;
  wrapper.xFullPathname = &vfs_full_pathname;
  wrapper.xDlOpen = &vfs_dl_open;
  wrapper.xDlError = &vfs_dl_error;
  wrapper.xDlSym = &vfs_dl_sym;
  wrapper.xDlClose = &vfs_dl_close;
  wrapper.xRandomness = &vfs_randomness;
  wrapper.xSleep = &vfs_sleep;
  wrapper.xCurrentTime = &vfs_current_time;
  wrapper.xGetLastError = &vfs_last_error;
  wrapper.xCurrentTimeInt64 = &vfs_current_time_int64;
  wrapper.xSetSystemCall = &vfs_set_system_call;
  wrapper.xGetSystemCall = &vfs_get_system_call;
  wrapper.xNextSystemCall = &vfs_next_system_call;
  if (sqlite3_vfs_register(&wrapper, 0) != SQLITE_OK) return nullptr;
  return wrapper.zName;
}

static_assert(sizeof(WrappedFile) % alignof(std::max_align_t) == 0,
              "the real file must start aligned");

}  // namespace

const char* errno_vfs_name() noexcept {
  static const char* const name = register_wrapper();  // once, whichever thread comes first
  return name;
}

SystemErrorWatch::SystemErrorWatch() noexcept : outer_(innermost) {
  innermost = this;
}

SystemErrorWatch::~SystemErrorWatch() {
  innermost = outer_;
  // What failed inside is the outer span's cause too, when it had none of its own.
  if (outer_ != nullptr && outer_->first_ == 0) outer_->first_ = first_;
}

void SystemErrorWatch::note(int error) noexcept {
  if (error == 0 || innermost == nullptr) return;
  if (innermost->first_ == 0) innermost->first_ = error;
}

int SystemErrorWatch::current() noexcept {
  return innermost == nullptr ? 0 : innermost->first_;
}

}  // namespace tg::helper::sql
