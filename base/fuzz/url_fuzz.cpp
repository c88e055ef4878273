// The URL parser over arbitrary bytes: the input is parsed alone and, when the first line is a
// URL, the rest is parsed against it as the base. Every getter of a parsed record is read.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "url/url.h"

namespace {

void read_all(const tg::Url& url) {
  (void)url.href();
  (void)url.origin();
  (void)url.host_text();
  (void)url.port_text();
  (void)url.pathname();
  (void)url.search();
  (void)url.hash();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto url = tg::parse_url(text)) read_all(*url);
  if (auto cut = text.find('\n'); cut != std::string_view::npos) {
    if (auto base = tg::parse_url(text.substr(0, cut))) {
      if (auto url = tg::parse_url(text.substr(cut + 1), &*base)) read_all(*url);
    }
  }
  return 0;
}
