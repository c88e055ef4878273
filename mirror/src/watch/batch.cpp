/*
 * Decides from path text alone whether changes are worth reporting. A batch is judged record by
 * record until one counts; a record's path is split into names and searched for the first skipped
 * one, whose position settles the answer. The test for watching a folder uses the same search, so
 * the two agree on what is passed over.
 */
#include "watch/batch.h"

namespace tg::mirror::watch {
namespace {

// Folds only `a`, so `b` must be given in lower case.
bool equals_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

bool is_skipped(std::string_view name, std::size_t index) {
  // Index 1 is directly in the shelf folder: "shelf/.Trash" is kept, while "shelf/sub/.trash" is
  // skipped.
  if (!name.empty() && name.front() == '.') return !(index == 1 && equals_folded(name, ".trash"));
  return equals_folded(name, "__pycache__") || equals_folded(name, "node_modules") ||
         equals_folded(name, "bower_components");
}

}  // namespace

std::size_t first_skipped_name(std::span<const std::string_view> names) noexcept {
  for (std::size_t i = 1; i < names.size(); ++i) {
    if (is_skipped(names[i], i)) return i;
  }
  return std::string_view::npos;
}

// The names are views into the caller's text, which must outlive them. An empty path gives one
// empty name, not none.
std::vector<std::string_view> split_names(std::string_view path) {
  std::vector<std::string_view> names;
  for (;;) {
    const std::size_t slash = path.find('/');
    names.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return names;
    path.remove_prefix(slash + 1);
  }
}

bool record_counts(const ChangeRecord& record) {
  if (record.path.empty()) return true;  // the root itself went or moved
  const std::vector<std::string_view> names = split_names(record.path);
  if (names.size() < 2) return true;
  const std::size_t skipped = first_skipped_name(names);
  if (skipped == std::string_view::npos) return true;
  // For "shelf/node_modules" the skipped index 1 is the last, so its creation counts; for
  // "shelf/node_modules/x" it is not, so nothing does.
  return skipped == names.size() - 1 && record.action != ChangeAction::modified;
}

bool batch_counts(const ChangeBatch& batch) {
  if (batch.lost || batch.malformed) return true;
  for (const ChangeRecord& record : batch.records) {
    if (record_counts(record)) return true;
  }
  return false;
}

bool folder_is_watched(std::string_view path) {
  if (path.empty()) return true;
  const std::vector<std::string_view> names = split_names(path);
  return first_skipped_name(names) == std::string_view::npos;
}

}  // namespace tg::mirror::watch
