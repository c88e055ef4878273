// A disk operation as the page sends it: JSON text read by hand, in either the object or the
// array form. A fault must come back as its text with a position inside the input.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mirror_shell/disk_op_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto op = tg::mirror_shell::parse_disk_op(body);
  if (!op && op.error().find(" at line ") == std::string::npos) {
    std::fprintf(stderr, "a fault without its position: %s\n", op.error().c_str());
    std::abort();
  }
  return 0;
}
