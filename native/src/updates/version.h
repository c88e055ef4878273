#pragma once

// Release versions: MAJOR.MINOR.PATCH with an optional pre-release ("-rc.1") and build part
// ("+abc", ignored in comparisons), ordered the semantic-versioning way.
//
// Thread rule: any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tg::updates {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;  // empty for a release
};

// "{text} is not a release version" for anything else (at most 256 bytes are read).
[[nodiscard]] Result<Version> parse_version(std::string_view text);

// Negative, zero or positive as `a` is older than, as new as or newer than `b`.
[[nodiscard]] int compare_versions(const Version& a, const Version& b);

}  // namespace tg::updates
