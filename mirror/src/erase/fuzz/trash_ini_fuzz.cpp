// The user's trash.ini, read for the Trash's capacity of a volume. The first eight bytes give
// the volume's size, the rest is the settings text.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "erase/capacity.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tg::mirror::erase::VolumeFacts facts{"/data", std::uint64_t{100} << 30, true};
  if (size >= 8) {
    std::memcpy(&facts.total_bytes, data, 8);
    data += 8;
    size -= 8;
  }
  (void)tg::mirror::erase::capacity_of(facts,
                                       std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
