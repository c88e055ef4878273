#pragma once

// The mounted filter's table of the inodes the kernel knows: each FUSE node id stands for one
// backing inode, reached by the path of names from the root that it was last seen under (the
// filter keeps no descriptor per file, so any number of files may be known). A node is found
// again by its backing inode number, and forgotten when the kernel's lookups of it are used up.
//
// Thread rule: not thread-safe; the connection guards it with its lock.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

namespace tg::cloudfiles::detail {

inline constexpr std::uint64_t kRootNode = 1;

class Nodes {
 public:
  explicit Nodes(ino_t root_ino);

  // Counts one lookup of `ino` seen as `name` in the folder `parent`; answers its node id.
  std::uint64_t lookup(std::uint64_t parent, const std::string& name, ino_t ino);
  // Takes back `count` lookups; the node goes when none is left (the root stays).
  void forget(std::uint64_t node, std::uint64_t count);
  // The node `ino` is now `name` in `parent` (after a rename), if it is known.
  void moved(ino_t ino, std::uint64_t parent, const std::string& name);

  // The path of the node below the root ("." for the root), or nothing for an unknown node.
  [[nodiscard]] std::optional<std::string> path(std::uint64_t node) const;
  // The backing inode of a node.
  [[nodiscard]] std::optional<ino_t> ino(std::uint64_t node) const;
  // The folder a node was last seen in (nothing for the root or an unknown node).
  [[nodiscard]] std::optional<std::uint64_t> parent(std::uint64_t node) const;
  // The node of a backing inode, if the kernel knows it.
  [[nodiscard]] std::optional<std::uint64_t> node_of(ino_t ino) const;
  [[nodiscard]] std::size_t size() const noexcept { return nodes_.size(); }

 private:
  struct Node {
    ino_t ino = 0;
    std::uint64_t parent = 0;
    std::string name;
    std::uint64_t lookups = 0;
  };
  std::unordered_map<std::uint64_t, Node> nodes_;
  std::unordered_map<ino_t, std::uint64_t> by_ino_;
  std::uint64_t next_ = kRootNode + 1;
};

// Joins a path below the root and a name ("." joined with n is n).
[[nodiscard]] std::string join_below(const std::string& path, const std::string& name);

}  // namespace tg::cloudfiles::detail
