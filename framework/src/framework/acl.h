#pragma once

// The resolved command table: which window labels may invoke which command key. An app
// command's key is its bare name; a framework command's key is "plugin:", the plugin's name,
// "|" and the command. Grants apply only to calls from the app's own pages: the bridge
// refuses every other origin before asking here.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tg::fw {

struct AclEntry {
  std::string_view key;
  std::uint32_t windows;  // bit i grants the label at index i of the table's labels
};

class Acl {
 public:
  Acl() = default;
  // `entries` sorted by key (byte order), each key once; the spans must outlive the Acl
  // (the generated tables are static).
  Acl(std::span<const std::string_view> labels, std::span<const AclEntry> entries)
      : labels_(labels), entries_(entries) {}

  [[nodiscard]] bool allows(std::string_view key, std::string_view window_label) const;

  // Every label granted `key`, in label order.
  [[nodiscard]] std::vector<std::string> granted(std::string_view key) const;

  // Adds a grant at run time. Only test builds of the program call this, to reach commands
  // that exist only in those builds.
  void grant(std::string key, std::string window_label);

  [[nodiscard]] std::span<const AclEntry> entries() const { return entries_; }
  [[nodiscard]] std::span<const std::string_view> labels() const { return labels_; }

 private:
  [[nodiscard]] const AclEntry* find(std::string_view key) const;

  std::span<const std::string_view> labels_;
  std::span<const AclEntry> entries_;
  std::vector<std::pair<std::string, std::string>> extra_;
};

// The framework's refusal when the window holds no grant for the command.
[[nodiscard]] std::string not_allowed_text(std::string_view command);

}  // namespace tg::fw
