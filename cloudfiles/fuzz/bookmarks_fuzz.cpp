// The GTK bookmarks file, which any program of the person's may have written: the root's line
// is put in and taken out of whatever text is there. Every other byte must stay where it was,
// and a line put in and taken out again leaves the text exactly as it was.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "cloudfiles/sync_roots.h"

namespace {

constexpr std::string_view kUri = "file:///home/someone/Tessel%20Grove";
constexpr std::string_view kLine = "file:///home/someone/Tessel%20Grove Tessel Grove";

bool holds_uri(std::string_view text) {
  for (std::size_t at = 0; at <= text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    if (line.substr(0, line.find(' ')) == kUri) return true;
    at = end + 1;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using tg::cloudfiles::changed_bookmarks;
  const std::optional<std::string> added = changed_bookmarks(text, kUri, kLine);
  const std::string with = added ? *added : std::string(text);
  // Putting the line in twice changes nothing the second time.
  if (changed_bookmarks(with, kUri, kLine)) std::abort();
  const std::optional<std::string> removed = changed_bookmarks(with, kUri, {});
  const std::string without = removed ? *removed : with;
  if (holds_uri(without)) std::abort();
  // A text that had no line of the root is back byte for byte.
  if (!holds_uri(text) && without != text) std::abort();
  (void)changed_bookmarks(text, kUri, {});
  return 0;
}
