#pragma once

// Writes the layer makes itself while it serves placeholders: the fetched bytes, their records
// and dropped bytes. They are not outside changes, so the folder watcher passes over the
// modifications they cause instead of counting them in `changes`.
//
// The watcher reads its changes a moment after they happen, so a file stays quiet after its
// scope ends: for 2 seconds, and at least until a watcher has read once more after the end.
// An outside program's modification of the same file in that moment is not counted either;
// the page's next scan still finds it.
//
// Thread rule: any thread.

#include <cstdint>
#include <string>
#include <string_view>

namespace tg::mirror::watch {

// Marks the file at the absolute path `path` as written by the layer while it lives.
class QuietWrite {
 public:
  explicit QuietWrite(std::string path);
  ~QuietWrite();
  QuietWrite(const QuietWrite&) = delete;
  QuietWrite& operator=(const QuietWrite&) = delete;

 private:
  std::string path_;
};

// The watchers' reads so far; a watcher calls `begin_read` before each read of changes and
// judges the records it reads with the number it got.
[[nodiscard]] std::uint64_t begin_read() noexcept;

// How many reads the watchers have begun so far.
[[nodiscard]] std::uint64_t reads_so_far() noexcept;

// Whether a modification of `path` read in the read numbered `read` is the layer's own.
[[nodiscard]] bool is_quiet(std::string_view path, std::uint64_t read);

}  // namespace tg::mirror::watch
