#include "mirror_shell/scan_answer.h"

#include "mirror_shell/execute.h"
#include "staging/shelf_folder.h"

namespace tg::mirror_shell {
namespace {

using mirror::staging::ScanBusy;
using mirror::staging::ScanQuiet;
using mirror::staging::ScanUnavailable;
using mirror::staging::Snapshot;

void put_flag(std::string& out, std::string_view member, bool on) {
  if (!on) return;
  out += ",\"";
  out += member;
  out += "\":true";
}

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
    out += ",\"text\":";
    if (file.text) {
      put_json_string(out, *file.text);
    } else {
      out += "null";
    }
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
    out += "{\"status\":\"busy\"}";
  }
  return out;
}

Result<std::string> scan_shelf_folder(const MirrorState& state, std::string_view folder,
                                      const std::optional<std::string>& root_id) {
  Result<std::shared_ptr<mirror::staging::ShelfFolder>> shelf = state.shelf_folder(folder);
  if (!shelf) return Error{shelf.error()};
  return write_scan_answer((*shelf)->snapshot(root_id));
}

}  // namespace tg::mirror_shell
