// The user's desktop files the program reads and rewrites: mimeapps.list gets the scheme's
// handler with every other line kept, and doing it twice changes nothing more. The same bytes
// also go through the colour, address and Exec-argument rules.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "desktop/desktop_entries.h"
#include "desktop/rules.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tg::desktop;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string once = with_default_handler(text, kSchemeType, kEntryName);
  const std::string twice = with_default_handler(once, kSchemeType, kEntryName);
  if (once != twice) {
    std::fprintf(stderr, "a second claim changed mimeapps.list:\n%s\n--\n%s\n", once.c_str(),
                 twice.c_str());
    std::abort();
  }
  (void)parse_color(text);
  (void)is_openable_address(text);
  (void)exec_argument(text);
  return 0;
}
