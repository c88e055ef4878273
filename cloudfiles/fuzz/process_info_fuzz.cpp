// The /proc texts the filter reads to learn who asks: the input is a status text, a NUL, then a
// stat text, served to the reader in place of the real files.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cloudfiles/process_info.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto cut = text.find('\0');
  const std::string status(text.substr(0, cut));
  const std::string stat(cut == std::string_view::npos ? "" : text.substr(cut + 1));
  const tg::cloudfiles::ProcReader read =
      [&](const std::string& path) -> std::optional<std::string> {
    if (path.ends_with("/status")) return status;
    if (path.ends_with("/stat")) return stat;
    return std::nullopt;
  };
  (void)tg::cloudfiles::process_info_of(4242, read);
  return 0;
}
