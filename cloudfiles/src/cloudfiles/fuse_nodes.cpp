/*
 * Keeps two maps in step: node id to inode, parent, name and lookup count, and inode back to node
 * id. A lookup of a new inode fills both, and the last forget clears both. Paths are not stored
 * but built by climbing parent links, so moving a folder changes one entry and the paths below it
 * follow.
 */
#include "cloudfiles/fuse_nodes.h"

#include <vector>

namespace tg::cloudfiles::detail {

Nodes::Nodes(ino_t root_ino) {
  nodes_[kRootNode] = Node{root_ino, 0, {}, 1};
  by_ino_[root_ino] = kRootNode;
}

std::uint64_t Nodes::lookup(std::uint64_t parent, const std::string& name, ino_t ino) {
  // A second hard link to a known inode gets the same id, and the latest name wins.
  if (const auto found = by_ino_.find(ino); found != by_ino_.end()) {
    Node& node = nodes_[found->second];
    if (found->second != kRootNode) {
      node.parent = parent;
      node.name = name;
    }
    ++node.lookups;
    return found->second;
  }
  const std::uint64_t id = next_++;
  nodes_[id] = Node{ino, parent, name, 1};
  by_ino_[ino] = id;
  return id;
}

void Nodes::forget(std::uint64_t node, std::uint64_t count) {
  if (node == kRootNode) return;
  const auto found = nodes_.find(node);
  if (found == nodes_.end()) return;
  // With 3 lookups counted, forgetting 2 leaves 1; forgetting 3 or more drops the node, so the
  // unsigned count never wraps.
  if (found->second.lookups > count) {
    found->second.lookups -= count;
    return;
  }
  if (const auto by = by_ino_.find(found->second.ino); by != by_ino_.end() && by->second == node) {
    by_ino_.erase(by);
  }
  nodes_.erase(found);
}

void Nodes::moved(ino_t ino, std::uint64_t parent, const std::string& name) {
  const auto found = by_ino_.find(ino);
  if (found == by_ino_.end() || found->second == kRootNode) return;
  // The lookup count stays as it is, since a rename gives the kernel no new reference.
  Node& node = nodes_[found->second];
  node.parent = parent;
  node.name = name;
}

std::optional<std::string> Nodes::path(std::uint64_t node) const {
  // Points at names inside nodes_, so the table must not change during the climb.
  std::vector<const std::string*> names;
  for (std::uint64_t at = node; at != kRootNode;) {
    const auto found = nodes_.find(at);
    // A folder forgotten before its child cannot happen (the kernel holds its parents), but a
    // loop or gap never hangs: it reads as unknown. A path has no more names than there are
    // nodes, however deep it goes.
    if (found == nodes_.end() || names.size() > nodes_.size()) return std::nullopt;
    names.push_back(&found->second.name);
    at = found->second.parent;
  }
  if (names.empty()) return std::string(".");
  std::string out;
  // Names were gathered from the leaf upwards: c, b, a reads back as a/b/c.
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (!out.empty()) out.push_back('/');
    out += **it;
  }
  return out;
}

std::optional<ino_t> Nodes::ino(std::uint64_t node) const {
  const auto found = nodes_.find(node);
  if (found == nodes_.end()) return std::nullopt;
  return found->second.ino;
}

std::optional<std::uint64_t> Nodes::parent(std::uint64_t node) const {
  const auto found = nodes_.find(node);
  if (found == nodes_.end() || node == kRootNode) return std::nullopt;
  return found->second.parent;
}

std::optional<std::uint64_t> Nodes::node_of(ino_t ino) const {
  const auto found = by_ino_.find(ino);
  if (found == by_ino_.end()) return std::nullopt;
  return found->second;
}

std::string join_below(const std::string& path, const std::string& name) {
  if (path.empty() || path == ".") return name;
  return path + "/" + name;
}

}  // namespace tg::cloudfiles::detail
