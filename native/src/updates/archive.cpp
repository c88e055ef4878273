/*
 * Reads a ustar or GNU tar archive held in memory and unpacks it below an open folder.
 * read_archive checks the whole archive before anything is written and returns a plan whose files
 * are offsets into those bytes, so unpack needs the same bytes again. Extension headers fill a
 * pending set of overrides, which the next ordinary entry uses up. The plan lists folders with
 * parents first, then files, then links; unpack relies on that order to find each parent in place,
 * and walks it backwards to sync the folders.
 */
#include "updates/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include "base/sys_error.h"
#include "base/unique_fd.h"

namespace tg::updates {
namespace {

constexpr std::size_t kBlock = 512;

Error refused(const std::string& reason) {
  return Error{"the update's archive is refused: " + reason};
}

// The text of a fixed-size field up to its first NUL.
std::string_view field_text(const std::uint8_t* at, std::size_t size) {
  const char* begin = reinterpret_cast<const char*>(at);
  std::size_t length = 0;
  while (length < size && begin[length] != '\0') ++length;
  return {begin, length};
}

// An octal number field: optional leading blanks, digits, then NUL or blank to the end.
std::optional<std::uint64_t> octal_field(const std::uint8_t* at, std::size_t size) {
  std::size_t i = 0;
  while (i < size && at[i] == ' ') ++i;
  std::uint64_t value = 0;
  std::size_t digits = 0;
  for (; i < size && at[i] >= '0' && at[i] <= '7'; ++i, ++digits) {
    // Tested before the shift, which would silently drop the top three bits. The longest field
    // read here has 12 digits, or 36 bits.
    if (value > (UINT64_MAX >> 3)) return std::nullopt;
    value = (value << 3) | (at[i] - '0');
  }
  // A blank field is refused and not read as zero.
  if (digits == 0) return std::nullopt;
  for (; i < size; ++i) {
    if (at[i] != ' ' && at[i] != '\0') return std::nullopt;
  }
  return value;
}

// The sum covers the whole header with the checksum's own eight bytes, 148 to 155, counted as
// blanks, because the field cannot include its own value. The bytes are added as unsigned.
bool checksum_matches(const std::uint8_t* header) {
  auto stored = octal_field(header + 148, 8);
  if (!stored) return false;
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) sum += (i >= 148 && i < 156) ? ' ' : header[i];
  return sum == *stored;
}

bool all_zero(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// Takes one spelling per number: "0" passes, while "07", "+7" and "7a" do not. from_chars reports
// overflow, and comparing its end pointer catches trailing characters.
std::optional<std::uint64_t> decimal(std::string_view text) {
  std::uint64_t value = 0;
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (failure != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// An unset field leaves the header's own value in force. An empty string that is set still
// replaces it.
struct Overrides {
  std::optional<std::string> path;
  std::optional<std::string> link;
  std::optional<std::uint64_t> size;
};

// Pax records "LENGTH KEY=VALUE\n", LENGTH counting the whole record.
Result<Overrides> read_pax(std::string_view data) {
  Overrides out;
  while (!data.empty()) {
    const std::size_t blank = data.find(' ');
    // The largest 64-bit number has 20 digits, so a blank further on cannot follow a valid length.
    if (blank == std::string_view::npos || blank > 20) return refused("a pax record is broken");
    auto length = decimal(data.substr(0, blank));
    if (!length) return refused("a pax record's length is not a number");
    // The length must reach past the digits and the blank by at least one byte. This also keeps
    // the subtraction of blank + 2 below from wrapping around.
    if (*length > data.size() || *length <= blank + 1) {
      return refused("a pax record's length does not fit its header");
    }
    std::string_view record = data.substr(0, *length);
    data.remove_prefix(*length);
    if (record.back() != '\n') return refused("a pax record is broken");
    // Cuts off the length, the blank and the newline. For "12 path=abc\n" the blank is at 2, so 8
    // characters from position 3 remain: "path=abc".
    record = record.substr(blank + 1, record.size() - blank - 2);
    // The first equals sign splits the record, so a value may hold more of them. Keys not handled
    // below are skipped, and when a key comes twice the later value stands.
    const std::size_t equals = record.find('=');
    if (equals == std::string_view::npos) return refused("a pax record is broken");
    const std::string_view key = record.substr(0, equals);
    const std::string_view value = record.substr(equals + 1);
    if (key == "path" || key == "linkpath") {
      // Checked whole here and written by C strings later: a NUL would cut the name.
      if (value.find('\0') != std::string_view::npos) {
        return refused("a pax " + std::string(key) + " holds a NUL");
      }
      (key == "path" ? out.path : out.link) = std::string(value);
    } else if (key == "size") {
      auto size = decimal(value);
      if (!size) return refused("a pax size is not a number");
      out.size = size;
    }
  }
  return out;
}

// A GNU long name: the name and its final NUL, nothing after it.
Result<std::string> read_long_name(std::string_view data) {
  // Without a NUL, substr takes the whole data as the name, so the final NUL is optional; several
  // at the end pass too.
  const std::size_t nul = data.find('\0');
  const std::string_view name = data.substr(0, nul);
  if (nul != std::string_view::npos) {
    for (char c : data.substr(nul)) {
      if (c != '\0') return refused("a long name holds a NUL");
    }
  }
  return std::string(name);
}

// The components of an entry's name below the folder; "./" and empty components drop out.
Result<std::vector<std::string>> components(std::string_view name) {
  if (name.empty()) return refused("an entry has no name");
  if (name.size() > kPathBound) return refused("an entry's name is too long");
  if (name.front() == '/') return refused(shown(name) + " has an absolute path");
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    // After the last component this becomes size + 1, which ends the loop. "a//b/./c" gives a, b
    // and c.
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return refused(shown(name) + " has \"..\" in its path");
    if (part.size() > 255) return refused(shown(name) + " has a name part over 255 bytes");
    parts.emplace_back(part);
  }
  if (parts.size() > kDepthBound) return refused(shown(name) + " is too deep");
  return parts;
}

std::string joined(const std::vector<std::string>& path) {
  std::string out;
  for (const auto& part : path) out += (out.empty() ? "" : "/") + part;
  return out;
}

// Two maps, because a folder first implied by a deeper path may still get one entry of its own,
// while a second entry for the same path is refused.
struct Checked {
  std::map<std::string, EntryKind> kinds;  // every path: named entries and implied folders
  std::map<std::string, bool> named;       // paths that an entry of their own names
};

// Resolves a link's target by its path alone: it must stay inside the folder and pass through
// no other link of the archive.
Result<void> check_link(const ArchiveEntry& entry, const Checked& seen) {
  const std::string name = joined(entry.path);
  const std::string& target = entry.target;
  if (target.empty()) return refused("the link " + shown(name) + " has no target");
  if (target.size() > kPathBound) return refused("the link " + shown(name) + " is too long");
  if (target.front() == '/')
    return refused("the link " + shown(name) + " points out of the folder");
  // A relative target starts from the folder that holds the link. For the link a/b/l with target
  // "../c", the path goes from a/b to a, then to a/c. The entry's path must not be empty, which
  // read_archive has made sure of.
  std::vector<std::string> at(entry.path.begin(), entry.path.end() - 1);
  std::size_t start = 0;
  while (start <= target.size()) {
    std::size_t end = target.find('/', start);
    if (end == std::string::npos) end = target.size();
    const std::string part = target.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (at.empty()) return refused("the link " + shown(name) + " points out of the folder");
      at.pop_back();
      continue;
    }
    at.push_back(part);
    if (at.size() > kDepthBound) return refused("the link " + shown(name) + " is too deep");
    // Looked up after every step, the last included, so a link to another link is refused as well.
    // Dropping a component for ".." is only right while no step is a link. A target that the
    // archive does not contain passes.
    if (auto found = seen.kinds.find(joined(at));
        found != seen.kinds.end() && found->second == EntryKind::link) {
      return refused("the link " + shown(name) + " points through another link");
    }
  }
  return {};
}

}  // namespace

// Makes a name from the archive fit for a message: at most 200 bytes, with control characters as
// '?'. Where char is signed, bytes from 0x80 up compare as negative and become '?' too.
std::string shown(std::string_view name) {
  std::string out;
  for (char c : name.substr(0, 200)) out.push_back(c >= 0x20 && c != 0x7f ? c : '?');
  return out;
}

Result<ArchivePlan> read_archive(std::span<const std::uint8_t> bytes) {
  std::vector<ArchiveEntry> named;
  Checked seen;
  Overrides pending;
  std::size_t at = 0;
  bool ended = false;
  while (at + kBlock <= bytes.size()) {
    const std::uint8_t* header = bytes.data() + at;
    if (all_zero(bytes.subspan(at, kBlock))) {
      // One zero block is enough to end the archive, and zero padding of whatever length may
      // follow it.
      if (!all_zero(bytes.subspan(at))) return refused("there are bytes after its end");
      ended = true;
      break;
    }
    if (!checksum_matches(header)) return refused("a header's checksum does not match");
    const std::string_view magic(reinterpret_cast<const char*>(header + 257), 8);
    // The lengths are given because the literals hold a NUL, at which a plain conversion would
    // stop. The GNU mark runs on through the version field, so eight bytes are compared for it and
    // six for the other.
    const bool posix = magic.substr(0, 6) == std::string_view("ustar\0", 6);
    const bool gnu = magic == std::string_view("ustar  \0", 8);
    if (!posix && !gnu) return refused("it is not a ustar or GNU tar archive");
    auto header_size = octal_field(header + 124, 12);
    if (!header_size) return refused("a header's size is not an octal number");
    // A pax size replaces the header's before the bounds are checked, since it decides where the
    // next header is.
    std::uint64_t size = pending.size.value_or(*header_size);
    const std::size_t data_at = at + kBlock;
    // Checked before rounding up, so that adding 511 cannot overflow. The padded length is then
    // checked on its own: 700 bytes take 1024, which may no longer fit.
    if (size > bytes.size() - data_at) return refused("an entry is larger than the archive");
    const std::size_t padded = (size + kBlock - 1) / kBlock * kBlock;
    if (padded > bytes.size() - data_at) return refused("an entry is larger than the archive");
    const std::string_view data(reinterpret_cast<const char*>(bytes.data() + data_at), size);
    at = data_at + padded;

    const char type = static_cast<char>(header[156]);
    if (type == 'x' || type == 'g' || type == 'L' || type == 'K') {
      // The pending size was already used above for this header's own data, though it belongs to
      // the entry that follows.
      if (pending.size) return refused("a pax size names a header");
      if (type == 'x') {
        auto pax = read_pax(data);
        if (!pax) return Error{pax.error()};
        // Only the fields this header sets are replaced, so a long name from an earlier GNU header
        // stays pending beside them.
        if (pax->path) pending.path = std::move(pax->path);
        if (pax->link) pending.link = std::move(pax->link);
        if (pax->size) pending.size = pax->size;
      } else if (type == 'g') {
        auto pax = read_pax(data);
        if (!pax) return Error{pax.error()};
        if (pax->path || pax->link || pax->size) {
          return refused("a global pax header names a path, a link or a size");
        }
      } else {
        auto name = read_long_name(data);
        if (!name) return Error{name.error()};
        (type == 'L' ? pending.path : pending.link) = std::move(name).value();
      }
      continue;
    }

    std::string name(field_text(header, 100));
    if (posix) {
      // GNU headers use these bytes for other fields, so the prefix is read only from the POSIX
      // form.
      const std::string_view prefix = field_text(header + 345, 155);
      if (!prefix.empty()) name = std::string(prefix) + "/" + name;
    }
    if (pending.path) name = *pending.path;
    std::string link_target(field_text(header + 157, 100));
    if (pending.link) link_target = *pending.link;
    // Cleared once used, so the overrides reach one entry and no further. This comes before the
    // entry's checks, one of which goes on to the next header.
    pending = {};

    ArchiveEntry entry;
    switch (type) {
      case '0':
      case '\0':
        entry.kind = EntryKind::file;
        break;
      case '5':
        entry.kind = EntryKind::folder;
        break;
      case '2':
        entry.kind = EntryKind::link;
        break;
      case '1':
        return refused(shown(name) + " is a hard link");
      case '3':
      case '4':
        return refused(shown(name) + " is a device");
      case '6':
        return refused(shown(name) + " is a pipe");
      default:
        return refused(shown(name) + " is of a kind that is not taken");
    }
    if (entry.kind != EntryKind::file && size != 0) {
      return refused(shown(name) + " is a folder or link with contents");
    }
    auto path = components(name);
    if (!path) return Error{path.error()};
    entry.path = std::move(path).value();
    if (entry.path.empty()) {
      // A name such as "./" has no components left. It stands for the folder that unpack is given,
      // so there is nothing to create.
      if (entry.kind == EntryKind::folder) continue;  // the folder itself
      return refused("an entry has no name");
    }
    if (named.size() >= kEntryBound) return refused("it has too many entries");
    auto mode = octal_field(header + 100, 8);
    if (!mode) return refused(shown(name) + " has a broken mode");
    // Of the mode only the owner's execute bit is kept: 0755 sets it, 0644 does not.
    entry.executable = entry.kind == EntryKind::file && (*mode & 0100) != 0;
    entry.offset = data_at;
    entry.size = size;
    entry.target = std::move(link_target);

    // Each parent must be a folder, named or implied; never a file or a link.
    std::string parent;
    for (std::size_t i = 0; i + 1 < entry.path.size(); ++i) {
      parent += (i ? "/" : "") + entry.path[i];
      // emplace leaves an existing record as it is and returns it, so found tells what an earlier
      // entry made of this path. For a/b/c this visits a and then a/b.
      auto [found, fresh] = seen.kinds.emplace(parent, EntryKind::folder);
      if (!fresh && found->second == EntryKind::link) {
        return refused(shown(name) + " lies below a link");
      }
      if (!fresh && found->second == EntryKind::file) {
        return refused(shown(name) + " lies below a file");
      }
    }
    const std::string key = joined(entry.path);
    // The key is joined from the cleaned components, so "./a" and "a" count as the same path.
    if (seen.named.count(key)) return refused(shown(key) + " appears twice");
    auto [found, fresh] = seen.kinds.emplace(key, entry.kind);
    // A path already known but not named is a folder implied by an earlier, deeper entry, and only
    // a folder entry may take it over. This catches a file or link that comes after its supposed
    // contents; the loop above catches the other order.
    if (!fresh && (found->second != EntryKind::folder || entry.kind != EntryKind::folder)) {
      return refused(shown(key) + " is both a folder and another kind");
    }
    seen.named.emplace(key, true);
    named.push_back(std::move(entry));
  }
  if (!ended) return refused("it ends before its end blocks");
  // Overrides still pending here had no entry after them to use them up.
  if (pending.path || pending.link || pending.size) return refused("its last header names nothing");

  ArchivePlan plan;
  // Folders, parents first: every path that the checks took as a folder.
  std::vector<std::vector<std::string>> folders;
  for (const auto& [path, kind] : seen.kinds) {
    if (kind != EntryKind::folder) continue;
    // These keys were built from components that had passed the same checks and are no longer than
    // the names they came from, so the call cannot fail and its value is taken directly.
    auto parts = components(path);
    folders.push_back(std::move(parts).value());
  }
  // A parent has fewer components than its children, so sorting by depth puts it first. Within a
  // depth the map's order by name is kept.
  std::stable_sort(folders.begin(), folders.end(),
                   [](const auto& a, const auto& b) { return a.size() < b.size(); });
  for (auto& folder : folders) {
    ArchiveEntry entry;
    entry.kind = EntryKind::folder;
    entry.path = std::move(folder);
    plan.entries.push_back(std::move(entry));
  }
  for (auto& entry : named) {
    if (entry.kind == EntryKind::file) plan.entries.push_back(std::move(entry));
  }
  for (auto& entry : named) {
    if (entry.kind != EntryKind::link) continue;
    // Links are checked only now because a link may come before the entry it points through; by
    // this time seen holds the whole archive.
    if (auto checked = check_link(entry, seen); !checked) return Error{checked.error()};
    plan.entries.push_back(std::move(entry));
  }
  return plan;
}

namespace {

Error write_failure(const std::string& what, int error) {
  return Error{"could not unpack the update (" + shown(what) + "): " + sys_error_text(error)};
}

// Opens the folder that holds `path`'s last component, walking from `root` without following
// any link.
Result<UniqueFd> open_parent(int root, const std::vector<std::string>& path) {
  // Works on a duplicate, so closing it at the end of the walk leaves the caller's descriptor
  // open.
  UniqueFd at(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (at.get() < 0) return write_failure(joined(path), errno);
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    // O_NOFOLLOW guards only the last component of a path, which is why the folders are opened one
    // by one and not with a single joined path.
    UniqueFd next(
        ::openat(at.get(), path[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return write_failure(joined(path), errno);
    at = std::move(next);
  }
  return at;
}

Result<void> write_all(int fd, const std::uint8_t* data, std::size_t size,
                       const std::string& name) {
  while (size > 0) {
    // At most 1 MiB is handed over at a time, and a short write is continued from where it
    // stopped.
    const ssize_t wrote = ::write(fd, data, std::min<std::size_t>(size, 1 << 20));
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return write_failure(name, errno);
    }
    data += wrote;
    size -= static_cast<std::size_t>(wrote);
  }
  return {};
}

}  // namespace

// Entries are created in plan order, and the first failure ends the run. What was created by then
// stays, so clearing a half-filled folder is up to the caller.
Result<void> unpack(const ArchivePlan& plan, std::span<const std::uint8_t> bytes, int folder_fd,
                    const std::function<void(std::size_t)>& after_entry) {
  std::size_t written = 0;
  for (const ArchiveEntry& entry : plan.entries) {
    const std::string name = joined(entry.path);
    auto parent = open_parent(folder_fd, entry.path);
    if (!parent) return Error{parent.error()};
    const char* leaf = entry.path.back().c_str();
    switch (entry.kind) {
      case EntryKind::folder:
        // An existing folder is an error too, so the target must not already hold the plan's
        // paths.
        if (::mkdirat(parent->get(), leaf, 0755) != 0) return write_failure(name, errno);
        break;
      case EntryKind::file: {
        // Guards against a plan used with other, shorter bytes. Subtracting instead of adding
        // keeps the second comparison from overflowing.
        if (entry.offset > bytes.size() || entry.size > bytes.size() - entry.offset) {
          return write_failure(name, EINVAL);
        }
        // O_EXCL makes this fail when the name exists in whatever form, so a file already there is
        // never overwritten.
        UniqueFd file(::openat(parent->get(), leaf,
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                               entry.executable ? 0755 : 0644));
        if (file.get() < 0) return write_failure(name, errno);
        if (auto done = write_all(file.get(), bytes.data() + entry.offset, entry.size, name);
            !done) {
          return done;
        }
        // The mode asked at creation is narrowed by the umask; the release's own is wanted.
        if (::fchmod(file.get(), entry.executable ? 0755 : 0644) != 0 || ::fsync(file.get()) != 0) {
          return write_failure(name, errno);
        }
        break;
      }
      case EntryKind::link:
        // The target is stored as text and not looked up here; where it may lead was settled by
        // check_link.
        if (::symlinkat(entry.target.c_str(), parent->get(), leaf) != 0) {
          return write_failure(name, errno);
        }
        break;
    }
    ++written;
    // The count runs over the plan's entries, so implied folders are included and it can exceed
    // the number of entries the archive names.
    if (after_entry) after_entry(written);
  }
  // Folders last, deepest first, so each holds its entries on disk before its parent is synced.
  for (auto it = plan.entries.rbegin(); it != plan.entries.rend(); ++it) {
    if (it->kind != EntryKind::folder) continue;
    auto parent = open_parent(folder_fd, it->path);
    if (!parent) return Error{parent.error()};
    UniqueFd folder(::openat(parent->get(), it->path.back().c_str(),
                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // As with files, fchmod undoes the narrowing that the umask did to mkdirat's mode.
    if (folder.get() < 0 || ::fchmod(folder.get(), 0755) != 0 || ::fsync(folder.get()) != 0) {
      return write_failure(joined(it->path), errno);
    }
  }
  // Syncs the given folder last, which puts the names of the top-level entries on disk.
  if (::fsync(folder_fd) != 0) return write_failure(".", errno);
  return {};
}

}  // namespace tg::updates
