/*
 * Turns a path into the number of bytes its volume's Trash may hold. recycle_capacity asks the
 * file system for the volume's facts, reads the settings text and hands both to capacity_of, which
 * touches no disk. No value and 0 mean different things: the first says the facts could not be
 * told, the second that this Trash takes nothing. Settings that cannot be read count as empty
 * text, which leaves the default limit.
 */
#include "erase/capacity.h"

#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/home.h"
#include "erase/trash.h"
#include "sys/anchor.h"

namespace tg::mirror::erase {
namespace {

constexpr std::uint64_t gib = 1024ull * 1024 * 1024;
constexpr std::uint64_t mib = 1024ull * 1024;
constexpr std::size_t max_settings_bytes = 64 * 1024;

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

// Where long has 32 bits, 0xFF534D42 arrives as a negative number; the cast turns it back into the
// value listed here.
bool is_network(long type) {
  switch (static_cast<unsigned long>(type)) {
    case NFS_SUPER_MAGIC:
    case SMB_SUPER_MAGIC:
    case 0xFF534D42ul:  // CIFS
    case 0xFE534D42ul:  // SMB2
    case CODA_SUPER_MAGIC:
    case AFS_SUPER_MAGIC:
    case V9FS_MAGIC:
    case 0x00C36400ul:  // Ceph
    case 0x65735546ul:  // FUSE (sshfs and its kind)
      return true;
    default:
      return false;
  }
}

std::string settings_text() {
  std::string base;
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config != nullptr && config[0] == '/') {
    base = config;
  } else {
    auto home = home_folder();
    if (!home) return {};
    base = (*home / ".config").string();
  }
  std::ifstream in(base + "/TesselGrove/trash.ini", std::ios::binary);
  if (!in) return {};
  std::string text(max_settings_bytes, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer sets the stream's fail bit, so the count of bytes read, not the
  // stream's state, tells how much text there is.
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

}  // namespace

// A volume without its own Trash gives 0 whatever the settings say; after that `off` beats
// `max-mib`, which beats the default. When a key comes twice for the same volume, the last
// accepted value holds.
std::uint64_t capacity_of(const VolumeFacts& facts, std::string_view settings) {
  if (!facts.own_trash) return 0;
  bool in_section = false;
  std::optional<bool> off;
  std::optional<std::uint64_t> max_mib;
  while (!settings.empty()) {
    const std::size_t end = settings.find('\n');
    std::string_view line = trim(settings.substr(0, end));
    settings.remove_prefix(end == std::string_view::npos ? settings.size() : end + 1);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      // The closing bracket is tested first, so a lone "[" does not reach the subtraction, where 1
      // - 2 would wrap.
      in_section = line.back() == ']' && line.substr(1, line.size() - 2) == facts.top;
      continue;
    }
    if (!in_section) continue;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = trim(line.substr(0, equals));
    const std::string_view value = trim(line.substr(equals + 1));
    if (key == "off") {
      off = value == "true" || value == "1" || value == "yes";
    } else if (key == "max-mib") {
      std::uint64_t number = 0;
      const auto [stop, code] = std::from_chars(value.data(), value.data() + value.size(), number);
      // Values such as "2048 MiB" or "-1" are passed over; the upper bound keeps the later
      // multiplication by `mib` from wrapping.
      if (code == std::errc{} && stop == value.data() + value.size() &&
          number <= UINT64_MAX / mib) {
        max_mib = number;
      }
    }
  }
  if (off.value_or(false)) return 0;
  if (max_mib) return *max_mib * mib;
  // A volume of 100 GiB gets 40 / 10 + 60 / 20 = 7 GiB.
  const std::uint64_t total = facts.total_bytes;
  const std::uint64_t first = std::min(total, 40 * gib);
  const std::uint64_t rest = total > 40 * gib ? total - 40 * gib : 0;
  return first / 10 + rest / 20;
}

std::optional<VolumeFacts> volume_facts(const std::string& path) {
  auto top = volume_top(path);
  if (!top) return std::nullopt;
  struct statfs fs {};
  struct statvfs vfs {};
  // Below a connected root, the volume under the mount, not the mount's own file system.
  std::shared_ptr<const sys::UniqueFd> keep;
  const std::string reached = sys::anchored_path(path, keep);
  if (statfs(reached.c_str(), &fs) != 0 || statvfs(reached.c_str(), &vfs) != 0) {
    return std::nullopt;
  }
  VolumeFacts facts;
  facts.top = *top;
  facts.total_bytes = static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize;
  facts.own_trash = !is_network(fs.f_type) && (vfs.f_flag & ST_RDONLY) == 0;
  return facts;
}

std::optional<std::uint64_t> recycle_capacity(const std::string& path) {
  const auto facts = volume_facts(path);
  if (!facts) return std::nullopt;
  return capacity_of(*facts, settings_text());
}

}  // namespace tg::mirror::erase
