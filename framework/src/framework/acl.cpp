/*
 * Decides which window labels may use a key, from two sources: a table whose entries hold a bit
 * mask over a shared label list, and grants added later as key and label pairs. A grant only ever
 * widens access.
 */
#include "framework/acl.h"

#include <algorithm>

namespace tg::fw {

// Binary search, so entries_ must be sorted by key or present keys are missed.
const AclEntry* Acl::find(std::string_view key) const {
  auto it =
      std::lower_bound(entries_.begin(), entries_.end(), key,
                       [](const AclEntry& entry, std::string_view k) { return entry.key < k; });
  if (it == entries_.end() || it->key != key) return nullptr;
  return &*it;
}

bool Acl::allows(std::string_view key, std::string_view window_label) const {
  if (const AclEntry* entry = find(key)) {
    for (std::size_t i = 0; i < labels_.size() && i < 32; ++i) {
      // Bit i stands for labels_[i]: a mask of 5 allows labels 0 and 2.
      if ((entry->windows >> i & 1u) && labels_[i] == window_label) return true;
    }
  }
  return std::any_of(extra_.begin(), extra_.end(), [&](const auto& grant) {
    return grant.first == key && grant.second == window_label;
  });
}

std::vector<std::string> Acl::granted(std::string_view key) const {
  std::vector<std::string> out;
  if (const AclEntry* entry = find(key)) {
    for (std::size_t i = 0; i < labels_.size() && i < 32; ++i) {
      if (entry->windows >> i & 1u) out.emplace_back(labels_[i]);
    }
  }
  for (const auto& [k, label] : extra_) {
    // Skips labels already listed, as grant() stores duplicates unchecked.
    if (k == key && std::find(out.begin(), out.end(), label) == out.end()) out.push_back(label);
  }
  return out;
}

void Acl::grant(std::string key, std::string window_label) {
  extra_.emplace_back(std::move(key), std::move(window_label));
}

std::string not_allowed_text(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

}  // namespace tg::fw
