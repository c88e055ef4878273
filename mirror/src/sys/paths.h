#pragma once

// Path texts. Paths are compared as texts, never through the file system, in one normal form:
// absolute, with "." and ".." worked out and no doubled or trailing "/".
//
// The texts are compared byte for byte, as the file systems the mirror lives on (ext4 and its
// kind) tell names apart by their bytes: two folders whose names differ only in letter case are
// two folders here, and treating them as one would let a sibling pass for the folder itself.

#include <string>
#include <string_view>

namespace tg::mirror::sys {

// The normal form of `path`, made absolute against the current folder. An empty path, or one
// whose current folder cannot be read, is answered as given.
[[nodiscard]] std::string long_path(std::string_view path);

// The form handed to calls that refuse the normal one; the same text here.
[[nodiscard]] std::string plain_path(std::string_view path);

// True when `path` is `base` or lies below it. Trailing "/" of the base are ignored.
[[nodiscard]] bool is_within(std::string_view path, std::string_view base) noexcept;

// True when the two texts name the same path.
[[nodiscard]] bool same_path_text(std::string_view a, std::string_view b) noexcept;

// `base` and `name` joined by one "/".
[[nodiscard]] std::string join_path(std::string_view base, std::string_view name);

// The folder part and the last name of a path ("/a/b" gives "/a" and "b"; "b" gives "." and
// "b"; "/" gives "/" and "."). Trailing "/" are ignored.
struct PathParts {
  std::string parent;
  std::string name;
};
[[nodiscard]] PathParts split_path(std::string_view path);

}  // namespace tg::mirror::sys
