// The wire inflate over bytes from the network, with its cap. The first byte picks the cap (a
// few bytes up to 1 MiB) so that both sides of it are reached; more than the cap never comes
// back, and a stream that ends early or carries bytes past its end is refused.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <variant>

#include "helper/net/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t bound = std::size_t{1} << (data[0] % 21);
  auto inflated = tg::net::inflate_wire(std::span<const std::uint8_t>(data + 1, size - 1), bound);
  if (const auto* text = std::get_if<std::string>(&inflated); text && text->size() > bound) {
    std::fprintf(stderr, "inflated %zu bytes past the cap of %zu\n", text->size(), bound);
    std::abort();
  }
  return 0;
}
