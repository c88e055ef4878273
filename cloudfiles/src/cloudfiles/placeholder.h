#pragma once

// Placeholders on Linux: a placeholder is a regular file (or folder) of the backing tree with a
// record in its extended attributes (record.h). A dehydrated placeholder is a sparse file of its
// logical size whose backing mode denies reading, so that nothing reads zeros for its bytes
// while no provider is running; the mode programs are shown is the recorded one, and the
// backing mode always keeps the owner's write bit so that the record can still be changed.
//
// True at every instant, a crash included: a range the record calls present holds the file's
// bytes; a file with an absent range denies reading; a placeholder appears whole or not at all.
//
// Linux has no sharing modes. Where a change must not race a writer (marking in sync,
// dehydrating), it is made under a write lease, which the kernel grants only while no other
// descriptor of the file is open, after re-checking the size and modification time the caller
// saw; else the answer is `left` or `busy`.
//
// Thread rule: every function may run on any thread; callers serialise changes of one file.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cloudfiles/error.h"
#include "cloudfiles/record.h"

namespace tg::cloudfiles {

struct Info {
  std::string identity;
  std::uint64_t size = 0;     // logical size
  std::uint64_t on_disk = 0;  // bytes the record calls present
  Pin pin = Pin::unspecified;
  bool in_sync = false;  // marked, and unchanged since (size and modification time)
  bool present = true;   // every byte on disk
  bool folder = false;
  mode_t shown_mode = 0644;
};

// The placeholder information of the entry open as `fd` (any descriptor, O_PATH included).
[[nodiscard]] CfResult<Info> placeholder_info(int fd);
// The same, for a caller that has just made `st` by `fstat` of `fd` (one call fewer).
[[nodiscard]] CfResult<Info> placeholder_info(int fd, const struct stat& st);
// The same, from a record the caller read (by name, `read_record_as_seen`) and the `st` it
// belongs with.
[[nodiscard]] Info placeholder_info(const Record& record, const struct stat& st);

// What a guarded change did.
enum class Outcome : std::uint8_t {
  done,
  left,  // the file is not what the caller saw (changed size or time, not a placeholder, ...)
  busy,  // another descriptor of the file is open
};

// Creates `name` in the folder `dir_fd`: a placeholder of `identity` and `size` with no bytes on
// disk, marked in sync. It appears whole or not at all; an existing name fails with EEXIST.
[[nodiscard]] CfResult<void> create_placeholder(int dir_fd, std::string_view name,
                                                std::string_view identity, std::uint64_t size,
                                                mode_t shown_mode = 0644);

// What a change of a placeholder writes.
struct Change {
  std::optional<std::string> identity;  // a new identity (empty: remove it)
  std::optional<Pin> pin;
  bool mark_in_sync = false;
};

// Makes the plain file or folder open as `fd` (for writing, when a file) a placeholder with every
// byte present, applying `change`. For a file, `seen` is the stamp its caller examined: the file
// must still have it, checked under a write lease. A placeholder already is `left`.
[[nodiscard]] CfResult<Outcome> convert_to_placeholder(int fd, const Change& change,
                                                       std::optional<Stamp> seen);

// Applies `change` to the placeholder open as `fd`, guarded like the conversion.
[[nodiscard]] CfResult<Outcome> update_placeholder(int fd, const Change& change,
                                                   std::optional<Stamp> seen);

// Drops the bytes of the placeholder open as `fd` for writing: guarded by `seen` and a write
// lease; it must be in sync. Denies reading, clears the ranges, punches the holes and puts the
// modification time back, each one step.
[[nodiscard]] CfResult<Outcome> dehydrate(int fd, Stamp seen);

// Records that the bytes `range` of the placeholder open as `fd` are now on disk (the caller
// wrote and flushed them); once every byte is present, the shown mode comes back.
[[nodiscard]] CfResult<void> mark_present(int fd, Range range);

// Sets the mode programs are shown; the backing mode follows it while every byte is present and
// keeps the owner's write bit.
[[nodiscard]] CfResult<void> set_shown_mode(int fd, mode_t mode);

// Takes in an edit made to the file of a placeholder whose bytes are not all present while no
// filter served it (its backing file keeps the owner's write bit, so `>` and `>>` still work on
// it): when the file's size `st` left the in-sync stamp, its bytes are the person's and are
// never fetched over. A file cut shorter is wholly theirs (every byte present, its size the
// logical size); one grown past its logical size keeps what was appended beyond it, and still
// lacks the old bytes below it (a fetch brings them). Either way it is no longer in sync, so it
// counts as an outside edit. Answers whether it took one in; nothing is done to a file with a
// fetch under way, whose time the fetch changes (the caller knows).
[[nodiscard]] CfResult<bool> take_outside_edit(int fd, const struct stat& st);

// Makes the placeholder open as `fd` a plain file again; it must be wholly present.
[[nodiscard]] CfResult<Outcome> revert_placeholder(int fd);

}  // namespace tg::cloudfiles
