/*
 * Carries a shelf folder's scan to the page as JSON text, and reads the stamps the page sends
 * along. A scan parses those stamps first, then looks up the open folder, takes its snapshot and
 * writes the outcome. The writers append to one string in order, with ids, names and other outside
 * text going through put_json_string.
 */
#include "mirror_shell/scan_answer.h"

#include <algorithm>

#include "mirror_shell/execute.h"
#include "staging/shelf_folder.h"

namespace tg::mirror_shell {
namespace {

using mirror::staging::ScanBusy;
using mirror::staging::ScanQuiet;
using mirror::staging::ScanUnavailable;
using mirror::staging::Snapshot;

// An unset flag is left out, so the reader must take a missing member as false. The comma comes
// first, so another member has to stand before it.
void put_flag(std::string& out, std::string_view member, bool on) {
  if (!on) return;
  out += ",\"";
  out += member;
  out += "\":true";
}

// A single hidden folder a named n under r, with no files, gives
// {"dirs":{"a":{"parent":"r","name":"n","hidden":true}},"files":{}}.
void put_snapshot(std::string& out, const Snapshot& snapshot) {
  out += "{\"dirs\":{";
  bool first = true;
  for (const auto& [id, dir] : snapshot.dirs) {
    if (!first) out += ',';
    first = false;
    put_json_string(out, id);
    out += ":{\"parent\":";
    put_json_string(out, dir.parent);
    out += ",\"name\":";
    put_json_string(out, dir.name);
    put_flag(out, "hidden", dir.hidden);
    put_flag(out, "left", dir.left);
    out += '}';
  }
  out += "},\"files\":{";
  first = true;
  for (const auto& [id, file] : snapshot.files) {
    if (!first) out += ',';
    first = false;
    put_json_string(out, id);
    out += ":{\"parent\":";
    put_json_string(out, file.parent);
    out += ",\"name\":";
    put_json_string(out, file.name);
    // Three cases for the reader to tell apart: no text member for a file marked same, null when
    // the scan gave no text, and otherwise the text itself, which may be empty.
    if (!file.same) {
      out += ",\"text\":";
      if (file.text) {
        put_json_string(out, *file.text);
      } else {
        out += "null";
      }
    }
    if (!file.stamp.empty()) {
      out += ",\"stamp\":";
      put_json_string(out, file.stamp);
    }
    // Unlike the other flags, this one is written when false too.
    out += file.note ? ",\"note\":true" : ",\"note\":false";
    put_flag(out, "large", file.large);
    put_flag(out, "hidden", file.hidden);
    put_flag(out, "left", file.left);
    put_flag(out, "pending", file.pending);
    out += '}';
  }
  out += "}}";
}

}  // namespace

std::string write_scan_answer(const mirror::staging::ScanOutcome& outcome) {
  std::string out;
  out.reserve(128);
  if (const auto* quiet = std::get_if<ScanQuiet>(&outcome)) {
    out += "{\"status\":\"quiet\",\"root\":";
    put_json_string(out, quiet->root);
    out += ",\"snapshot\":";
    put_snapshot(out, quiet->snapshot);
    out += '}';
  } else if (const auto* unavailable = std::get_if<ScanUnavailable>(&outcome)) {
    out += "{\"status\":\"unavailable\",\"reason\":";
    put_json_string(out, unavailable->reason);
    out += '}';
  } else {
    // Whatever is neither quiet nor unavailable is reported as busy, so a further outcome type
    // would need its own branch above.
    out += "{\"status\":\"busy\"}";
  }
  return out;
}

Result<mirror::staging::KnownStamps> read_known_stamps(std::string_view text) {
  mirror::staging::KnownStamps known;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    // The last line needs its newline too. Empty text never enters the loop and gives an empty set
    // of stamps.
    if (end == std::string_view::npos) return Error{kKnownStampsShape};
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    const std::size_t space = line.find(' ');
    // A line is a 32-character id, a space and a stamp of 1 to 64 characters, so 34 to 97
    // characters in all. A length of 33 means an empty stamp, and a line with no space fails the
    // first test as well. Checking this first keeps the cuts below within the line.
    if (space != 32 || line.size() == 33 || line.size() > 33 + 64) {
      return Error{kKnownStampsShape};
    }
    const std::string_view id = line.substr(0, 32);
    const std::string_view stamp = line.substr(33);
    const bool id_ok = std::all_of(id.begin(), id.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
    const bool stamp_ok = std::all_of(stamp.begin(), stamp.end(), [](char c) {
      return (c >= '0' && c <= '9') || c == ':' || c == '-';
    });
    if (!id_ok || !stamp_ok) return Error{kKnownStampsShape};
    // When an id is repeated, its last stamp counts.
    known.insert_or_assign(std::string(id), std::string(stamp));
  }
  return known;
}

Result<std::string> scan_shelf_folder(const MirrorState& state, std::string_view folder,
                                      const std::optional<std::string>& root_id,
                                      const std::optional<std::string>& known) {
  std::optional<mirror::staging::KnownStamps> stamps;
  if (known) {
    Result<mirror::staging::KnownStamps> read = read_known_stamps(*known);
    if (!read) return Error{read.error()};
    stamps = std::move(*read);
  }
  Result<std::shared_ptr<mirror::staging::ShelfFolder>> shelf = state.shelf_folder(folder);
  if (!shelf) return Error{shelf.error()};
  // No known text passes a null pointer, whereas an empty text passes a pointer to an empty set.
  // The stamps live in this function, so they outlast the snapshot call.
  return write_scan_answer((*shelf)->snapshot(root_id, stamps ? &*stamps : nullptr));
}

}  // namespace tg::mirror_shell
