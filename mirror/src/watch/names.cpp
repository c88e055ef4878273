#include "watch/names.h"

#include <string>

#include "base/utf8.h"
#include "sys/handle.h"
#include "sys/paths.h"

namespace tg::mirror::watch {
namespace {

char ascii_upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool equals_ascii_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
  }
  return true;
}

// Suffix tests in any letter case. ASCII folding gives exactly what full Unicode lower-casing
// gives for these suffixes: no other character lower-cases to ".", "m", "d", "t", "x" or "p"
// (the one non-ASCII character that lower-cases to ASCII is the Kelvin sign, to "k").
bool ends_with_folded(std::string_view name, std::string_view suffix) {
  return name.size() >= suffix.size() &&
         equals_ascii_folded(name.substr(name.size() - suffix.size()), suffix);
}

// Upper-cases a name for comparison with the device names. Beyond ASCII, the only character
// whose full upper-casing can complete one of those names is the dotless i (U+0131, to "I");
// the others that upper-case to ASCII give letters or pairs (S, SS, FF, FI, FL, ST) that no
// device name holds, and the superscript digits have no case.
std::string upper_for_devices(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '\xC4' && i + 1 < name.size() && name[i + 1] == '\xB1') {
      out += 'I';
      ++i;
    } else {
      out += ascii_upper(name[i]);
    }
  }
  return out;
}

bool is_reserved_device(std::string_view base) {
  static constexpr std::string_view fixed[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  const std::string upper = upper_for_devices(base);
  for (std::string_view name : fixed) {
    if (upper == name) return true;
  }
  for (std::string_view port : {std::string_view("COM"), std::string_view("LPT")}) {
    if (upper.size() < 4 || upper.compare(0, 3, port) != 0) continue;
    const std::string_view rest = std::string_view(upper).substr(3);
    if (rest.size() == 1 && rest[0] >= '0' && rest[0] <= '9') return true;
    if (rest == "\xC2\xB9" || rest == "\xC2\xB2" || rest == "\xC2\xB3") return true;
  }
  return false;
}

bool is_plain_file_in(std::string_view folder, std::string_view name) {
  sys::SysResult<sys::Handle> entry = sys::open_attributes(sys::join_path(folder, name));
  if (!entry) return false;
  sys::SysResult<sys::EntryStat> st = sys::stat_entry(*entry);
  return st.ok() && st->is_file;
}

}  // namespace

bool is_trash_name(std::string_view name) noexcept {
  constexpr std::string_view trash = ".trash";
  if (name.size() != trash.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != trash[i]) return false;
  }
  return true;
}

bool is_shelf_folder_name(std::string_view name) noexcept {
  const std::size_t units = tg::utf16_length(name);
  if (name.empty() || units == std::string_view::npos || units > 255) return false;
  if (name.front() == '.' || name.back() == ' ' || name.back() == '.') return false;
  for (const char c : name) {
    if (static_cast<unsigned char>(c) < 0x20) return false;
    if (std::string_view("\"*/:<>?\\|").find(c) != std::string_view::npos) return false;
  }
  std::string_view base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  return !is_reserved_device(base);
}

bool is_skipped_folder_name(std::string_view name) noexcept {
  return equals_ascii_folded(name, "__pycache__") || equals_ascii_folded(name, "node_modules") ||
         equals_ascii_folded(name, "bower_components");
}

bool is_cache_marker_folder(std::string_view folder_path) {
  return is_plain_file_in(folder_path, "CACHEDIR.TAG") ||
         is_plain_file_in(folder_path, "pyvenv.cfg");
}

bool is_skipped_file_name(std::string_view name) noexcept {
  if (name.size() >= 2 && name.substr(0, 2) == "~$") return true;
  if (ends_with_folded(name, ".tmp")) return true;
  if (name.size() >= 2 && name.back() == '~') return true;
  return name.size() >= 3 && name.front() == '#' && name.back() == '#';
}

bool is_note_file_name(std::string_view name) noexcept {
  return ends_with_folded(name, ".md") || ends_with_folded(name, ".txt");
}

}  // namespace tg::mirror::watch
