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
// {"status":"unavailable","reason":..}. Ids in ascending byte order; flags only when true.
[[nodiscard]] std::string write_scan_answer(const mirror::staging::ScanOutcome& outcome);

// Errors: "shelf folder {} is not open". The walk itself never fails the request.
[[nodiscard]] Result<std::string> scan_shelf_folder(const MirrorState& state,
                                                    std::string_view folder,
                                                    const std::optional<std::string>& root_id);

}  // namespace tg::mirror_shell
