/*
 * Turns a placeholder's record into attribute names and back. Reading lists the raw names, keeps
 * the highest sequence number of each field letter, and decodes the surviving values into a
 * `Record`; the descriptor and by-name readers differ only in how they list. Writing lists first
 * as well, because the next sequence number and the name to remove both come from what is there.
 * No lock is held between that listing and the changes, so two writers of one file could choose
 * the same number; callers must take turns.
 */
#include "cloudfiles/record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

#include "cloudfiles/steps.h"

namespace tg::cloudfiles {
namespace {

constexpr std::string_view kPrefix = "user.tg.";
constexpr std::size_t kNameMax = 255;
// Far more than one record needs; a listing beyond it is refused rather than read without end.
constexpr std::size_t kListMax = 65536;

// O_PATH descriptors refuse the f*xattr calls; their /proc name reaches the same inode.
std::string proc_path(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

// `errno` is left by whichever call ran last, and `names_listed` relies on it to tell a short
// buffer (ERANGE) from a real failure.
ssize_t list_names(int fd, char* buffer, std::size_t size) {
  ssize_t n = flistxattr(fd, buffer, size);
  if (n < 0 && errno == EBADF) n = listxattr(proc_path(fd).c_str(), buffer, size);
  return n;
}

// Returns 0 or an errno value. A name that already exists counts as success, since the name
// carries the whole field and its attribute value is empty.
int add_name(int fd, const std::string& name) {
  step("record-add");
  int rc = fsetxattr(fd, name.c_str(), "", 0, XATTR_CREATE);
  if (rc != 0 && errno == EBADF)
    rc = setxattr(proc_path(fd).c_str(), name.c_str(), "", 0, XATTR_CREATE);
  if (rc != 0 && errno == EEXIST) return 0;
  return rc == 0 ? 0 : errno;
}

// A name already gone counts as removed, so a removal that was cut short can simply be run again.
int remove_name(int fd, const std::string& name) {
  step("record-remove");
  int rc = fremovexattr(fd, name.c_str());
  if (rc != 0 && errno == EBADF) rc = removexattr(proc_path(fd).c_str(), name.c_str());
  if (rc != 0 && errno == ENODATA) return 0;
  return rc == 0 ? 0 : errno;
}

// The whole text must be consumed: "12x", " 12" and "+12" are all refused, as is a number too
// large for `T`. Callers must look at the result before using `out`, which may have been set even
// on failure.
template <typename T>
bool parse_number(std::string_view text, T& out, int base = 10) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc() && end == text.data() + text.size();
}

constexpr char kHex[] = "0123456789abcdef";

std::string to_hex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// Two digits make one byte, so "4a6f" gives 0x4a 0x6f. An odd length or a non-hex character
// refuses the whole text rather than giving a shortened identity.
std::optional<std::string> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    unsigned v = 0;
    if (!parse_number(text.substr(i, 2), v, 16)) return std::nullopt;
    out.push_back(static_cast<char>(v));
  }
  return out;
}

// `found` tells a missing field from one whose sequence number is 0 or whose value is empty.
struct Seen {
  std::uint64_t seq = 0;
  std::string name;
  std::string value;
  bool found = false;
};

// The current name of each field, by field letter.
struct Names {
  Seen i, p, s, r, z, m;
  // Points into this object, so a caller can update the entry in place; an unknown letter gives
  // null and its name is skipped.
  Seen* of(char field) {
    switch (field) {
      case 'i':
        return &i;
      case 'p':
        return &p;
      case 's':
        return &s;
      case 'r':
        return &r;
      case 'z':
        return &z;
      case 'm':
        return &m;
      default:
        return nullptr;
    }
  }
};

#ifndef SYS_listxattrat
#define SYS_listxattrat 465
#endif

// The names of the entry `name` in the folder `dir`, itself when it is a link, without opening
// it; ENOSYS from a kernel that lists only through a path or a descriptor.
ssize_t list_names_at(int dir, const char* name, char* buffer, std::size_t size) {
  // `syscall` returns -1 and sets `errno` like the library wrappers, so `names_listed` handles
  // both kinds of listing alike.
  return ::syscall(SYS_listxattrat, dir, name, AT_SYMLINK_NOFOLLOW, buffer, size);
}

template <typename List>
CfResult<std::vector<std::string>> names_listed(List list) {
  // Kept per thread: listings come one after another by the thousand (a folder's files), and a
  // fresh buffer for each costs more than the listing.
  thread_local std::vector<char> buffer;
  if (buffer.size() < 4096) buffer.resize(4096);
  for (;;) {
    const ssize_t n = list(buffer.data(), buffer.size());
    if (n >= 0) {
      std::vector<std::string> names;
      // The kernel returns names one after another, each ended by a zero byte: "ab", 0, "c", 0 has
      // n = 5 and gives "ab" and "c". They are copied out because the next listing on this thread
      // overwrites the buffer.
      for (std::size_t at = 0; at < static_cast<std::size_t>(n);) {
        const std::size_t len = strnlen(buffer.data() + at, static_cast<std::size_t>(n) - at);
        names.emplace_back(buffer.data() + at, len);
        at += len + 1;
      }
      return names;
    }
    // The buffer grows from 4096 to 16384 to 65536 bytes; ERANGE at the last size is returned as
    // the error.
    if (errno != ERANGE || buffer.size() >= kListMax) return os_error(errno);
    buffer.resize(buffer.size() * 4);
  }
}

CfResult<std::vector<std::string>> all_names(int fd) {
  return names_listed(
      [fd](char* buffer, std::size_t size) { return list_names(fd, buffer, size); });
}

// For "user.tg.p3.1" the letter is p, the sequence 3 and the value "1". Names that do not parse
// are ignored and never put in `stale`, so `write_fields` leaves them alone. `stale` may be null
// when the caller only reads.
CfResult<Names> names_of(CfResult<std::vector<std::string>> names,
                         std::vector<std::string>* stale) {
  if (!names) return names.error();
  Names out;
  for (std::string& name : *names) {
    std::string_view v(name);
    if (!v.starts_with(kPrefix)) continue;
    v.remove_prefix(kPrefix.size());
    if (v.empty()) continue;
    Seen* seen = out.of(v[0]);
    const std::size_t dot = v.find('.');
    std::uint64_t seq = 0;
    if (seen == nullptr || dot == std::string_view::npos ||
        !parse_number(v.substr(1, dot - 1), seq)) {
      continue;
    }
    // Listing order is not relied on: a lower number met later is stale here, and one met earlier
    // becomes stale below when a higher one replaces it.
    if (seen->found && seen->seq >= seq) {
      if (stale) stale->push_back(name);
      continue;
    }
    if (seen->found && stale) stale->push_back(seen->name);
    *seen = Seen{seq, name, std::string(v.substr(dot + 1)), true};
  }
  return out;
}

CfResult<Names> current_names(int fd, std::vector<std::string>* stale) {
  return names_of(all_names(fd), stale);
}

std::string stamp_text(const std::optional<Stamp>& stamp) {
  if (!stamp) return "n";
  return std::to_string(stamp->size) + "-" + std::to_string(stamp->mtime_ns);
}

// The outer optional says whether the text was readable, the inner one whether the file was
// marked. Splitting at the first dash keeps negative times intact: "10--5" is size 10 and time -5.
std::optional<std::optional<Stamp>> parse_stamp(std::string_view text) {
  if (text == "n") return std::optional<Stamp>{};
  const std::size_t dash = text.find('-');
  Stamp stamp;
  if (dash == std::string_view::npos || !parse_number(text.substr(0, dash), stamp.size) ||
      !parse_number(text.substr(dash + 1), stamp.mtime_ns)) {
    return std::nullopt;
  }
  return std::optional<Stamp>{stamp};
}

}  // namespace

// `limit` counts the commas too. With a limit of 8, 0-10 and 20-30 give "0-10": the second piece
// ",20-30" would bring the text to 10 characters. Empty ranges are skipped because `decode_ranges`
// refuses them.
std::string encode_ranges(const std::vector<Range>& ranges, std::size_t limit) {
  std::string out;
  for (const Range& r : ranges) {
    if (r.end <= r.start) continue;
    std::string piece =
        (out.empty() ? "" : ",") + std::to_string(r.start) + "-" + std::to_string(r.end);
    // Dropping a range only calls fewer bytes present, which is always safe.
    if (out.size() + piece.size() > limit) break;
    out += piece;
  }
  return out;
}

// One bad piece or a trailing comma refuses the whole list, and `record_from` then calls nothing
// present. Empty text is valid and means no ranges.
std::optional<std::vector<Range>> decode_ranges(std::string_view text) {
  std::vector<Range> out;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view piece = text.substr(0, comma);
    const std::size_t dash = piece.find('-');
    Range r;
    if (dash == std::string_view::npos || !parse_number(piece.substr(0, dash), r.start) ||
        !parse_number(piece.substr(dash + 1), r.end) || r.end <= r.start) {
      return std::nullopt;
    }
    out.push_back(r);
    if (comma == std::string_view::npos) break;
    text = text.substr(comma + 1);
    if (text.empty()) return std::nullopt;
  }
  return out;
}

namespace {

// Only the identity decides whether there is a record. Any other field that is missing or refused
// falls back to a default: pin unspecified, not in sync, mode 0644.
CfResult<Record> record_from(CfResult<Names> names) {
  if (!names) return names.error();
  if (!names->i.found) return CfError{Cond::not_a_placeholder, 0};
  Record record;
  std::optional<std::string> identity = from_hex(names->i.value);
  if (!identity) return CfError{Cond::not_a_placeholder, 0};
  record.identity = std::move(*identity);
  unsigned pin = 0;
  if (names->p.found && parse_number(names->p.value, pin) && pin <= 2) {
    record.pin = static_cast<Pin>(pin);
  }
  if (names->s.found) {
    if (auto stamp = parse_stamp(names->s.value)) record.in_sync = *stamp;
  }
  if (names->z.found) (void)parse_number(names->z.value, record.size);
  unsigned mode = 0;
  if (names->m.found && parse_number(names->m.value, mode, 8)) record.shown_mode = mode & 07777;
  // A record without a readable ranges field calls nothing present: the safe reading.
  record.all_present = false;
  if (names->r.found) {
    if (names->r.value == "*") {
      record.all_present = true;
    } else if (auto ranges = decode_ranges(names->r.value)) {
      record.ranges = std::move(*ranges);
    }
  }
  return record;
}

}  // namespace

CfResult<Record> read_record(int fd) {
  return record_from(current_names(fd, nullptr));
}

CfResult<Record> read_record_at(int dir, const char* name) {
  return record_from(names_of(names_listed([dir, name](char* buffer, std::size_t size) {
                                return list_names_at(dir, name, buffer, size);
                              }),
                              nullptr));
}

CfResult<Record> read_record_as_seen(int dir, const char* name, const struct stat& seen) {
  CfResult<Record> read = read_record_at(dir, name);
  // The answer "not a placeholder" goes through the check below as well, since the entry may have
  // been replaced or converted while its names were listed.
  if (!read && read.error().cond != Cond::not_a_placeholder) return read;
  struct stat after {};
  if (::fstatat(dir, name, &after, AT_SYMLINK_NOFOLLOW) != 0) return os_error(errno);
  // Inode and device catch a name that now reaches another file; the change time catches a change
  // to the same one.
  if (after.st_ino != seen.st_ino || after.st_dev != seen.st_dev ||
      after.st_ctim.tv_sec != seen.st_ctim.tv_sec ||
      after.st_ctim.tv_nsec != seen.st_ctim.tv_nsec) {
    return os_error(ESTALE);
  }
  return read;
}

// Stops at the first failure, leaving the fields already written in place. The identity length is
// checked before anything is touched.
CfResult<void> write_fields(int fd, const Record& record, unsigned fields) {
  if (record.identity.size() > kMaxIdentity) return CfError{Cond::identity_too_long, 0};
  std::vector<std::string> stale;
  CfResult<Names> names = current_names(fd, &stale);
  if (!names) return names.error();
  // Changing the pin from 0 to 1 over "user.tg.p3.0" adds "user.tg.p4.1" and then removes the old
  // name. At no moment is the field missing, and a failed add leaves the old value in force.
  auto put = [&](char field, std::string value) -> int {
    Seen* seen = names->of(field);
    std::string head =
        std::string(kPrefix) + field + std::to_string(seen->found ? seen->seq + 1 : 1) + ".";
    if (head.size() + value.size() > kNameMax) return ENAMETOOLONG;
    // An unchanged value writes nothing, so the file's change time does not move and
    // `read_record_as_seen` is not made to fail for no reason.
    if (seen->found && seen->value == value) return 0;
    if (const int e = add_name(fd, head + value)) return e;
    if (seen->found) return remove_name(fd, seen->name);
    return 0;
  };
  // The 22 covers the field letter, up to 20 digits of a 64-bit sequence number and the dot. That
  // leaves 255 - 8 - 22 = 225 characters for ranges, so a long list is shortened instead of
  // failing with ENAMETOOLONG.
  const std::size_t range_room = kNameMax - kPrefix.size() - 22;
  struct Item {
    Field field;
    char letter;
    std::string value;
  };
  char mode_text[16];
  std::snprintf(mode_text, sizeof mode_text, "%o",
                static_cast<unsigned>(record.shown_mode & 07777));
  // The loop below follows this array, so its order is the order of the writes on disk; keep the
  // identity last.
  const Item items[] = {
      {f_mode, 'm', mode_text},
      {f_size, 'z', std::to_string(record.size)},
      {f_pin, 'p', std::to_string(static_cast<unsigned>(record.pin))},
      {f_ranges, 'r',
       record.all_present ? std::string("*") : encode_ranges(record.ranges, range_room)},
      {f_sync, 's', stamp_text(record.in_sync)},
      {f_identity, 'i', to_hex(record.identity)},
  };
  for (const Item& item : items) {
    if ((fields & item.field) == 0) continue;
    if (const int e = put(item.letter, item.value)) return os_error(e);
  }
  // Leftovers of a crash between adding and removing: the older names go now.
  for (const std::string& name : stale) (void)remove_name(fd, name);
  return {};
}

CfResult<void> remove_record(int fd) {
  CfResult<std::vector<std::string>> names = all_names(fd);
  if (!names) return names.error();
  // The identity first: from that step on the file reads plain.
  std::vector<std::string> ordered;
  // Works on every listed name, not just the current ones, so older sequence numbers go too; a
  // leftover identity name would otherwise make the file a placeholder again.
  for (const std::string& n : *names) {
    if (n.starts_with(std::string(kPrefix) + "i"))
      ordered.insert(ordered.begin(), n);
    else if (n.starts_with(kPrefix))
      ordered.push_back(n);
  }
  for (const std::string& n : ordered) {
    if (const int e = remove_name(fd, n)) return os_error(e);
  }
  return {};
}

// The time is in nanoseconds, so 2 s and 5 ns become 2000000005. Stamps are compared exactly, and
// rounding would make an unchanged file look edited.
CfResult<Stamp> stamp_of(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return os_error(errno);
  return Stamp{static_cast<std::uint64_t>(st.st_size),
               static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// Walks the ranges as one growing stretch from 0. For size 20, 0-10 and 10-20 reach 20 and are
// whole; 0-10 and 12-20 fail at the gap, since 12 > 10. A size of 0 is whole without any range.
bool wholly_present(const Record& record) noexcept {
  if (record.all_present) return true;
  std::uint64_t covered = 0;
  // Ranges are kept sorted and apart by the writer; anything else reads as not whole.
  for (const Range& r : record.ranges) {
    if (r.start > covered) return false;
    if (r.end > covered) covered = r.end;
  }
  return covered >= record.size;
}

}  // namespace tg::cloudfiles
