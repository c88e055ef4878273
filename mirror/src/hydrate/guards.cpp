/*
 * Judges deletes and renames from the text of the paths alone, without touching the disk. Paths
 * are cut into names below the root; the first name is the shelf folder or the staging area, and
 * the second may be a trash.
 */
#include "hydrate/guards.h"

#include "watch/names.h"

namespace tg::mirror::hydrate {
namespace {

bool in_staging(const std::vector<std::string_view>& names) noexcept {
  return !names.empty() && names[0] == ".staging";
}

bool in_trash(const std::vector<std::string_view>& names) noexcept {
  return names.size() >= 2 && watch::is_trash_name(names[1]);
}

}  // namespace

// The views point into `path`, which must outlive them. The slash test keeps root "/m" from
// matching "/mx/a"; "/m/a//b" gives "a" and "b". The root itself and paths outside it give an
// empty list.
std::vector<std::string_view> components_below(std::string_view root,
                                               std::string_view path) noexcept {
  std::vector<std::string_view> names;
  if (path.size() <= root.size() || !path.starts_with(root) || path[root.size()] != '/') {
    return names;
  }
  std::string_view rest = path.substr(root.size() + 1);
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view name = rest.substr(0, slash);
    if (!name.empty()) names.push_back(name);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return names;
}

std::optional<std::string> shelf_folder_of(std::string_view root, std::string_view path) {
  const std::vector<std::string_view> names = components_below(root, path);
  if (names.empty()) return std::nullopt;
  return std::string(names[0]);
}

bool may_delete_under_root(std::string_view root, std::string_view path) noexcept {
  const std::vector<std::string_view> names = components_below(root, path);
  return !in_staging(names) && !in_trash(names);
}

bool may_rename_under_root(std::string_view root, std::string_view source,
                           std::string_view target) noexcept {
  const std::vector<std::string_view> from = components_below(root, source);
  // A source outside the root is let in without looking at the target.
  if (from.empty()) return true;
  if (in_staging(from)) return false;
  const std::vector<std::string_view> to = components_below(root, target);
  if (in_staging(to)) return false;
  if (in_trash(from)) {
    // Two names mean the trash folder itself, which must stay where it is.
    if (from.size() == 2) return false;
    // An entry leaves a trash only into its own shelf folder, and not into any trash.
    return to.size() >= 2 && !watch::is_trash_name(to[1]) && to[0] == from[0];
  }
  return true;
}

}  // namespace tg::mirror::hydrate
