/*
 * Turns the page's JSON arguments into the erase layer's types and its results back into JSON.
 * read_owned and read_for_good stop at the first wrong value; what they give goes on to
 * plan_shelf_erase or erase_shelf, which check the shelf's name before they hand its folder over.
 * Nothing is kept between the calls, so an erase does not rest on an earlier plan: each measures
 * the capacity again.
 */
#include "mirror_shell/erase_commands.h"

#include "erase/capacity.h"
#include "mirror_shell/shelf_folders.h"

namespace tg::mirror_shell {
namespace {

namespace fs = std::filesystem;
using mirror::erase::Owned;

// Null counts as no files, so an owned of [null, ["d1"]] is valid and holds one dir. Entries read
// before a wrong value stay in `owned`, but read_owned then returns the error in place of the
// half-filled object.
Result<void> read_files(const nlohmann::json& value, Owned& owned) {
  if (value.is_null()) return {};
  if (!value.is_object()) return Error{"files must be an object of texts"};
  for (const auto& [id, digest] : value.items()) {
    if (!digest.is_string()) return Error{"the value of files." + id + " must be a text"};
    owned.files.emplace(id, digest.get<std::string>());
  }
  return {};
}

Result<void> read_dirs(const nlohmann::json& value, Owned& owned) {
  if (value.is_null()) return {};
  if (!value.is_array()) return Error{"dirs must be a list of texts"};
  for (const nlohmann::json& id : value) {
    if (!id.is_string()) return Error{"every element of dirs must be a text"};
    owned.dirs.insert(id.get<std::string>());
  }
  return {};
}

// The capacity of the Trash on the volume of the root (or of the nearest folder above it).
std::optional<std::uint64_t> capacity_for(const fs::path& root) {
  fs::path existing = root;
  std::error_code error;
  // The root may not exist yet, so the query gets the nearest path that does: with /data/mirror
  // missing and /data present, the walk stops at /data. A filesystem root is its own parent, and
  // the last test ends the loop there.
  while (!fs::exists(existing, error) && existing.has_parent_path() &&
         existing.parent_path() != existing) {
    existing = existing.parent_path();
  }
  return mirror::erase::recycle_capacity(existing.string());
}

}  // namespace

Result<Owned> read_owned(const nlohmann::json& value) {
  Owned owned;
  if (value.is_array()) {
    // The size is settled before any element is read, because indexing a const array past its end
    // is undefined. An empty array gives an empty Owned.
    if (value.size() > 2) return Error{"owned holds at most two elements, files and dirs"};
    if (!value.empty()) {
      if (auto files = read_files(value[0], owned); !files) return Error{files.error()};
    }
    if (value.size() == 2) {
      if (auto dirs = read_dirs(value[1], owned); !dirs) return Error{dirs.error()};
    }
    return owned;
  }
  // A null `owned` is refused here, although null is accepted for either of its members.
  if (!value.is_object()) return Error{"owned must be an object {files, dirs}"};
  if (const auto files = value.find("files"); files != value.end()) {
    if (auto read = read_files(*files, owned); !read) return Error{read.error()};
  }
  if (const auto dirs = value.find("dirs"); dirs != value.end()) {
    if (auto read = read_dirs(*dirs, owned); !read) return Error{read.error()};
  }
  return owned;
}

Result<std::vector<std::string>> read_for_good(const nlohmann::json* value) {
  std::vector<std::string> out;
  if (value == nullptr || value->is_null()) return out;
  if (!value->is_array()) return Error{"forGood must be a list of texts"};
  for (const nlohmann::json& path : *value) {
    if (!path.is_string()) return Error{"every element of forGood must be a text"};
    out.push_back(path.get<std::string>());
  }
  return out;
}

// Answers keep their members in the order written here, which is the order the page is given.
nlohmann::ordered_json plan_json(const mirror::erase::ErasePlan& plan) {
  // Made as an array explicitly, so that a plan with nothing too big answers [] and not null.
  nlohmann::ordered_json too_big = nlohmann::ordered_json::array();
  for (const auto& item : plan.too_big) {
    too_big.push_back(nlohmann::ordered_json{{"path", item.path}, {"bytes", item.bytes}});
  }
  return nlohmann::ordered_json{{"files", plan.files},   {"bytes", plan.bytes},
                                {"hidden", plan.hidden}, {"more_hidden", plan.more_hidden},
                                {"only", plan.only},     {"too_big", std::move(too_big)}};
}

nlohmann::ordered_json outcome_json(const mirror::erase::EraseOutcome& outcome) {
  return nlohmann::ordered_json{{"deleted", outcome.deleted},
                                {"deleted_for_good", outcome.deleted_for_good},
                                {"recycled", outcome.recycled}};
}

Result<mirror::erase::ErasePlan> plan_shelf_erase(const fs::path& root, std::string_view shelf,
                                                  const Owned& owned) {
  Result<fs::path> folder = check_shelf_folder(root, shelf);
  if (!folder) return Error{folder.error()};
  return mirror::erase::erase_plan(folder->string(), owned, capacity_for(root));
}

Result<mirror::erase::EraseOutcome> erase_shelf(const MirrorState& state, const fs::path& root,
                                                std::string_view shelf, const Owned& owned,
                                                const std::vector<std::string>& for_good) {
  Result<fs::path> folder = check_shelf_folder(root, shelf);
  if (!folder) return Error{folder.error()};
  // Only the erase asks this; a plan can be made while the shelf is open. It must stay ahead of
  // erase_shelf_folder, so that a refusal comes before anything is erased.
  if (state.is_open(shelf)) return Error{"the folder is still open"};
  return mirror::erase::erase_shelf_folder(folder->string(), owned, for_good, capacity_for(root));
}

}  // namespace tg::mirror_shell
