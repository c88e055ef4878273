/*
 * Stores registrations as small text files named by a kind prefix and a hash of the id or path,
 * and mirrors shell registrations into the GTK bookmarks file. Writing goes from fields through
 * hex encoding to a temporary file and a rename; reading reverses the encoding, and lookups scan
 * all records of a kind. As the name is only a hash, the full id or path is kept inside the record
 * for comparison. Whether a root is connected is not recorded: it is read from an flock on a
 * separate lock file, which the changing methods test first or before they alter anything.
 */
#include "cloudfiles/sync_roots.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "base/home.h"

namespace tg::cloudfiles {
namespace {

namespace fs = std::filesystem;

// A record is a few hundred bytes; anything far larger is not ours and is not read.
constexpr std::uintmax_t kRecordMax = 65536;
// GTK's bookmarks file is a few lines; a huge one is left alone rather than read whole.
constexpr std::uintmax_t kBookmarksMax = 1 << 20;

std::string fnv_hex(const std::string& text) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  // Sixteen digits and the terminator: zero padding gives every hash the same length in a file
  // name.
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
  return out;
}

constexpr char kHex[] = "0123456789abcdef";

// Two lower-case digits per byte, so a value may hold blanks, line breaks or zero bytes without
// upsetting the line format: "a b" becomes "612062".
std::string hex(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// Strict inverse of `hex`: an odd length, an upper-case digit or any other character refuses the
// whole text. Empty text gives an empty value, so empty fields survive the round trip.
std::optional<std::string> unhex(const std::string& text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const auto digit = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    const int hi = digit(text[i]);
    const int lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

using Fields = std::map<std::string, std::string>;

std::optional<std::string> read_small(const fs::path& path, std::uintmax_t limit) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  // The size is checked before anything is read; a missing file ends here too, through `ec`.
  if (ec || size > limit) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), {});
  return text;
}

std::optional<Fields> read_fields(const fs::path& path) {
  std::optional<std::string> text = read_small(path, kRecordMax);
  if (!text) return std::nullopt;
  Fields fields;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    const std::size_t blank = line.find(' ');
    // One malformed line rejects the whole record, so callers see all of its fields or none. The
    // first blank splits key from value, hence keys must not contain blanks.
    if (blank == std::string::npos) return std::nullopt;
    std::optional<std::string> value = unhex(line.substr(blank + 1));
    if (!value) return std::nullopt;
    fields[line.substr(0, blank)] = std::move(*value);
  }
  return fields;
}

// Writes `bytes` to `path` whole or not at all: a temporary file beside it, flushed, renamed.
int write_whole(const fs::path& path, const std::string& bytes, mode_t mode) {
  static std::atomic<unsigned> counter{0};
  // The temporary file shares the target's folder because rename cannot cross file systems.
  // Process id and counter keep concurrent writers apart, and O_EXCL refuses a leftover of the
  // same name instead of writing into it.
  const fs::path temp =
      path.parent_path() / (".tmp-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return errno;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    // A short write just continues from `done`; a write of zero bytes is turned into EIO so that
    // the loop cannot spin forever.
    if (n <= 0) {
      const int e = n < 0 ? errno : EIO;
      close(fd);
      unlink(temp.c_str());
      return e;
    }
    done += static_cast<std::size_t>(n);
  }
  // Flushing comes before the rename: otherwise a system crash could leave the final name pointing
  // at contents that never reached the disk.
  if (fsync(fd) != 0 || close(fd) != 0) {
    const int e = errno;
    unlink(temp.c_str());
    return e;
  }
  if (rename(temp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    unlink(temp.c_str());
    return e;
  }
  return 0;
}

// The map is sorted by key, so equal fields always give equal bytes.
std::string encode(const Fields& fields) {
  std::string out;
  for (const auto& [key, value] : fields) out += key + " " + hex(value) + "\n";
  return out;
}

void put_policies(Fields& f, const Policies& p) {
  f["hydration"] = std::to_string(p.hydration);
  f["hydration_modifier"] = std::to_string(p.hydration_modifier);
  f["population"] = std::to_string(p.population);
  f["in_sync"] = std::to_string(p.in_sync);
  f["hardlink"] = std::to_string(p.hardlink);
}

// A missing or non-numeric field reads as 0, the same value as the defaults in `Policies`, so a
// record lacking a policy still loads.
std::uint32_t number(const Fields& f, const char* key) {
  auto it = f.find(key);
  if (it == f.end()) return 0;
  return static_cast<std::uint32_t>(std::strtoul(it->second.c_str(), nullptr, 10));
}

Policies get_policies(const Fields& f) {
  // Positional: this order must follow the member order of `Policies`, whose members all have one
  // type, so a swap would compile unnoticed.
  return Policies{number(f, "hydration"), number(f, "hydration_modifier"), number(f, "population"),
                  number(f, "in_sync"), number(f, "hardlink")};
}

std::string field(const Fields& f, const char* key) {
  auto it = f.find(key);
  return it == f.end() ? std::string() : it->second;
}

// The record files of one kind, in name order.
std::vector<fs::path> records_of(const fs::path& folder, const std::string& prefix) {
  std::vector<fs::path> out;
  std::error_code ec;
  // A folder that is missing or cannot be opened gives an empty list; an error midway ends the
  // scan with what was found so far.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(prefix)) out.push_back(it->path());
    if (out.size() >= 10000) break;  // a bound on a folder someone else filled
  }
  // Directory order is arbitrary; sorting gives the lists their stable order.
  std::sort(out.begin(), out.end());
  return out;
}

bool holds(const std::string& root, const std::string& path) {
  // A record without a path field yields an empty root. It holds nothing, and `back()` below needs
  // at least one character.
  if (root.empty()) return false;
  if (path == root) return true;
  // The slash makes the match end at a component: "/home/a" holds "/home/a/x" but not "/home/ab".
  // The root "/" already ends in one and gets no second.
  const std::string base = root.back() == '/' ? root : root + "/";
  return path.starts_with(base);
}

int make_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return ec.value();
  (void)chmod(folder.c_str(), 0700);
  return 0;
}

bool uri_plain(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '/';
}

std::string file_uri(const std::string& path) {
  std::string out = "file://";
  for (unsigned char c : path) {
    if (uri_plain(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back("0123456789ABCDEF"[c >> 4]);
      out.push_back("0123456789ABCDEF"[c & 15]);
    }
  }
  return out;
}

// Adds or removes the bookmarks line of `path`; every other line is kept byte for byte.
int change_bookmarks(const fs::path& file, const std::string& path, const std::string& label,
                     bool add) {
  std::string text;
  std::error_code ec;
  // A file that does not exist counts as empty text, so the first line added creates it.
  if (fs::exists(file, ec)) {
    std::optional<std::string> read = read_small(file, kBookmarksMax);
    if (!read) return EFBIG;
    text = std::move(*read);
  }
  const std::optional<std::string> out =
      changed_bookmarks(text, file_uri(path), add ? bookmark_line(path, label) : std::string());
  // With nothing to change the file is not touched, and taking a line out of a missing file does
  // not create one.
  if (!out) return 0;
  if (const int e = make_folder(file.parent_path())) return e;
  struct stat st {};
  // The rename puts a new file in place of the old, so the old permission bits have to be carried
  // over by hand.
  const mode_t mode = stat(file.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
  return write_whole(file, *out, mode);
}

}  // namespace

// Works on the text alone. With "A x", "B y", "A z" as lines, `uri` "A" and `line` "A n", the
// result is "A n", "B y": the first match is replaced where it stood and later duplicates are
// dropped.
std::optional<std::string> changed_bookmarks(std::string_view text, std::string_view uri,
                                             std::string_view line) {
  // The lines as they are, then the one of `uri` taken out or put in (first place it had).
  std::vector<std::string_view> lines;
  bool found = false;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view each = text.substr(at, end - at);
    // Compares all up to the first blank, or the whole line when it has no label, so a URI that
    // merely begins with `uri` does not match.
    if (each.substr(0, each.find(' ')) != uri) {
      lines.push_back(each);
    } else if (!found) {
      found = true;
      if (!line.empty()) lines.push_back(line);
    }
    // Steps over the line break; after a last line without one this lands beyond the size and ends
    // the loop.
    at = end + 1;
  }
  if (!found && !line.empty()) lines.push_back(line);
  // The text keeps its ending: a file whose last line had no line break still has none, so a
  // line put in and taken out again leaves it byte for byte as it was.
  const bool open_end = !text.empty() && text.back() != '\n';
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  // Empty text counts as closed, so a first line gets a line break; removing the only line gives
  // empty text, not a lone break.
  if (!lines.empty() && !open_end) out += '\n';
  if (out == text) return std::nullopt;
  return out;
}

std::string bookmark_line(const std::string& path, const std::string& label) {
  return file_uri(path) + " " + label;
}

Result<Places> default_places() {
  auto from_env = [](const char* name) -> std::optional<fs::path> {
    const char* value = std::getenv(name);
    if (value == nullptr || *value != '/') return std::nullopt;  // relative values are ignored
    return fs::path(value);
  };
  Result<fs::path> home = home_folder();
  std::optional<fs::path> data = from_env("XDG_DATA_HOME");
  std::optional<fs::path> config = from_env("XDG_CONFIG_HOME");
  // The home folder's failure matters only when a variable has to fall back on it. Past this
  // check, each use of `*home` below is known to be valid.
  if ((!data || !config) && !home) return Error{home.error()};
  Places places;
  places.records = (data ? *data : *home / ".local/share") / "tessel-cloudfiles";
  places.bookmarks = (config ? *config : *home / ".config") / "gtk-3.0" / "bookmarks";
  return places;
}

CfResult<void> SyncRoots::register_shell(const ShellRoot& root) {
  // Refused before anything is written, so a connected provider's registration stays as it was.
  if (provider_status(root.path) == status_connected) return CfError{Cond::already_connected, 0};
  if (const int e = make_folder(places_.records)) return os_error(e);
  Fields f;
  f["id"] = root.id;
  f["path"] = root.path;
  f["display_name"] = root.display_name;
  f["icon"] = root.icon;
  f["version"] = root.version;
  put_policies(f, root.policies);
  // A registration under the same id that pointed elsewhere loses its sidebar line.
  const fs::path file = places_.records / ("shell-" + fnv_hex(root.id));
  // This must run before the record is overwritten, since the old path is known only from there. A
  // failure is ignored: a stale sidebar line does not block the registration.
  if (std::optional<Fields> old = read_fields(file); old && field(*old, "path") != root.path) {
    (void)change_bookmarks(places_.bookmarks, field(*old, "path"), {}, false);
  }
  // The record goes first. If the bookmarks then fail, the error is returned but the record stays,
  // and registering again repeats both steps.
  if (const int e = write_whole(file, encode(f), 0600)) return os_error(e);
  if (const int e = change_bookmarks(places_.bookmarks, root.path, root.display_name, true)) {
    return os_error(e);
  }
  return {};
}

CfResult<void> SyncRoots::unregister_shell(const std::string& id) {
  const fs::path file = places_.records / ("shell-" + fnv_hex(id));
  std::optional<Fields> old = read_fields(file);
  // The stored id is compared because another id could share the hash; its record must not be
  // removed.
  if (!old || field(*old, "id") != id) return os_error(ENOENT);
  if (provider_status(field(*old, "path")) == status_connected) {
    return CfError{Cond::already_connected, 0};
  }
  // The sidebar line goes before the record: should this fail, the record still holds the path and
  // the call can be repeated.
  if (const int e = change_bookmarks(places_.bookmarks, field(*old, "path"), {}, false)) {
    return os_error(e);
  }
  if (unlink(file.c_str()) != 0) return os_error(errno);
  return {};
}

std::vector<ShellRoot> SyncRoots::shell_roots() const {
  std::vector<ShellRoot> out;
  for (const fs::path& file : records_of(places_.records, "shell-")) {
    std::optional<Fields> f = read_fields(file);
    // An unreadable or malformed record is left out, so one bad file does not hide the others.
    if (!f) continue;
    out.push_back(ShellRoot{field(*f, "id"), field(*f, "path"), field(*f, "display_name"),
                            field(*f, "icon"), get_policies(*f), field(*f, "version")});
  }
  return out;
}

std::optional<ShellRoot> SyncRoots::shell_root_for(const std::string& path) const {
  std::optional<ShellRoot> best;
  for (ShellRoot& root : shell_roots()) {
    // Every root that holds `path` is a leading part of it, so the longest is the deepest: for
    // "/a/b/c", "/a/b" wins over "/a". On equal length the first in record order stays.
    if (holds(root.path, path) && (!best || root.path.size() > best->path.size())) best = root;
  }
  return best;
}

CfResult<void> SyncRoots::register_filter(const FilterRoot& root) {
  if (provider_status(root.path) == status_connected) return CfError{Cond::already_connected, 0};
  if (const int e = make_folder(places_.records)) return os_error(e);
  Fields f;
  f["path"] = root.path;
  f["provider_name"] = root.provider_name;
  f["version"] = root.version;
  f["identity"] = root.identity;
  put_policies(f, root.policies);
  const fs::path file = places_.records / ("filter-" + fnv_hex(root.path));
  // An existing record of the same path falls through and is replaced, which is how an update
  // works.
  if (std::optional<Fields> old = read_fields(file); old && field(*old, "path") != root.path) {
    return os_error(EEXIST);  // two paths of one hash: refused rather than overwritten
  }
  if (const int e = write_whole(file, encode(f), 0600)) return os_error(e);
  return {};
}

CfResult<void> SyncRoots::unregister_filter(const std::string& path) {
  if (provider_status(path) == status_connected) return CfError{Cond::already_connected, 0};
  const fs::path file = places_.records / ("filter-" + fnv_hex(path));
  std::optional<Fields> old = read_fields(file);
  // The stored path guards against removing another root's record under the same hash.
  if (!old || field(*old, "path") != path) return os_error(ENOENT);
  if (unlink(file.c_str()) != 0) return os_error(errno);
  return {};
}

std::vector<FilterRoot> SyncRoots::filter_roots() const {
  std::vector<FilterRoot> out;
  for (const fs::path& file : records_of(places_.records, "filter-")) {
    std::optional<Fields> f = read_fields(file);
    if (!f) continue;
    out.push_back(FilterRoot{field(*f, "path"), field(*f, "provider_name"), field(*f, "version"),
                             field(*f, "identity"), get_policies(*f)});
  }
  return out;
}

std::optional<FilterRoot> SyncRoots::filter_root_for(const std::string& path) const {
  std::optional<FilterRoot> best;
  for (FilterRoot& root : filter_roots()) {
    if (holds(root.path, path) && (!best || root.path.size() > best->path.size())) best = root;
  }
  return best;
}

std::uint32_t SyncRoots::provider_status(const std::string& root_path) const {
  const fs::path file = places_.records / ("lock-" + fnv_hex(root_path));
  // Opened without O_CREAT, so asking leaves no file behind; a root nobody ever connected has none
  // and reads as disconnected.
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return status_disconnected;
  // Probes with a shared lock, which a provider's exclusive one blocks while other probes do not.
  // Only EWOULDBLOCK means held; any other failure reads as disconnected. The close below drops a
  // lock the probe obtained.
  const bool held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);
  return held ? status_connected : status_disconnected;
}

SyncRoots::Connection::~Connection() {
  // A moved-from connection holds -1 and releases nothing. Closing gives up the lock but leaves
  // the lock file, so later providers lock the same file.
  if (fd_ >= 0) close(fd_);
}

CfResult<SyncRoots::Connection> SyncRoots::connect(const std::string& root_path) const {
  if (const int e = make_folder(places_.records)) return os_error(e);
  const fs::path file = places_.records / ("lock-" + fnv_hex(root_path));
  const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return os_error(errno);
  // The lock belongs to this open of the file, so a second connect fails even within one process.
  // LOCK_NB makes it fail at once instead of waiting.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    close(fd);
    if (e == EWOULDBLOCK) return CfError{Cond::already_connected, 0};
    return os_error(e);
  }
  // From here the connection owns the descriptor; closing it anywhere else would end the hold
  // early.
  return Connection(fd);
}

}  // namespace tg::cloudfiles
