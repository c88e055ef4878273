// Differential: a URL's href, parsed again, gives the same record back, and its href is the
// same text. A mismatch is reported as a crash with both texts.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "url/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto first = tg::parse_url(text);
  if (!first) return 0;
  std::string href = first->href();
  auto again = tg::parse_url(href);
  if (!again) {
    std::fprintf(stderr, "href does not parse again: %s\n", href.c_str());
    std::abort();
  }
  if (again->href() != href || again->scheme != first->scheme || again->host != first->host ||
      again->port != first->port || again->path != first->path ||
      again->opaque_path != first->opaque_path || again->query != first->query ||
      again->fragment != first->fragment || again->username != first->username ||
      again->password != first->password) {
    std::fprintf(stderr, "href is not stable:\n  first:  %s\n  again:  %s\n", href.c_str(),
                 again->href().c_str());
    std::abort();
  }
  return 0;
}
