#pragma once

// The key rule of stored files. A key names a file below the files folder:
//   b/<64 hex>          the bytes of one content, named by their SHA-256
//   t/<64 hex>/<name>   a further file that belongs to that content
// Nothing else passes, so no key can climb out of the files folder or name a part file.

#include <string>
#include <string_view>

#include "base/result.h"

namespace tg::transport {

// A key that passed the rule, with its folders and its file name apart.
struct PayloadKey {
  std::string text;  // the key as given
  std::string kind;  // "b" or "t"
  std::string hex;   // the 64 lower-case hexadecimal characters
  std::string name;  // the file name below t/<hex>; empty for a b key

  [[nodiscard]] bool is_bytes() const noexcept { return name.empty(); }
  // The stored file's own name in its folder, and that of its part.
  [[nodiscard]] const std::string& leaf() const noexcept { return is_bytes() ? hex : name; }
  [[nodiscard]] std::string part_leaf() const { return leaf() + ".part"; }
};

// The key, or "not a stored payload's key: {}". Takes its own copy: the caller's bytes may
// live where the page can still write.
[[nodiscard]] Result<PayloadKey> check_payload_key(std::string key);

// Exactly 64 characters of 0-9 and a-f.
[[nodiscard]] bool is_content_hex(std::string_view text) noexcept;

// A name that ends in ".part", compared exactly on names of five characters or more.
[[nodiscard]] bool is_part_name(std::string_view name) noexcept;

}  // namespace tg::transport
