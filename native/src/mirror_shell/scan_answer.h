#pragma once

// The fast road's scan request: find the open shelf folder, walk it, and answer the outcome as
// compact JSON tagged by "status".

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "mirror_shell/mirror_state.h"
#include "staging/snapshot.h"

namespace tg::mirror_shell {

// {"status":"quiet","root":..,"snapshot":{"dirs":{..},"files":{..}}}, {"status":"busy"} or
// {"status":"unavailable","reason":..}. Ids in ascending byte order; flags only when true. A
// note's "stamp" follows its "text" when it has one; a note listed without its words (`same`)
// has a "stamp" and no "text".
[[nodiscard]] std::string write_scan_answer(const mirror::staging::ScanOutcome& outcome);

inline constexpr char kKnownStampsShape[] =
    "the stamps the page holds are not lines of an id and a stamp";

// The stamps the page holds, as it sends them: one line per note, its 32-digit id, a blank and
// its stamp, each line ending in a line feed. Errors: `kKnownStampsShape`.
[[nodiscard]] Result<mirror::staging::KnownStamps> read_known_stamps(std::string_view text);

// `known`, when given, is the page's stamps as `read_known_stamps` takes them: the answer then
// carries stamps and leaves out the words of notes still at theirs. Errors: "shelf folder {} is
// not open", `kKnownStampsShape`. The walk itself never fails the request.
[[nodiscard]] Result<std::string> scan_shelf_folder(
    const MirrorState& state, std::string_view folder, const std::optional<std::string>& root_id,
    const std::optional<std::string>& known = std::nullopt);

}  // namespace tg::mirror_shell
