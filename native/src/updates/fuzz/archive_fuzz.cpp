// The update's signed tar, read and checked as the install does before anything is written.
// Nothing is unpacked here: only the plan is read, and every file it takes must lie inside the
// archive's bytes.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "updates/archive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto plan = tg::updates::read_archive(std::span<const std::uint8_t>(data, size));
  if (!plan) return 0;
  for (const auto& entry : plan->entries) {
    if (entry.kind == tg::updates::EntryKind::file &&
        (entry.offset > size || entry.size > size - entry.offset)) {
      std::fprintf(stderr, "a file's contents lie past the archive: %zu + %zu of %zu\n",
                   entry.offset, entry.size, size);
      std::abort();
    }
  }
  return 0;
}
