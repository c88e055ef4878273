#pragma once

// The native end of each step of the page's mirror plan: read one disk operation, find the open
// shelf folder it names, have the folder carry it out, and answer compact JSON tagged by
// "status". A refusal is an answer; only an unreadable body or a folder that is not open fail.

#include <string>
#include <string_view>

#include "base/result.h"
#include "mirror_shell/mirror_state.h"
#include "staging/disk_op.h"

namespace tg::mirror_shell {

// Appends `text` as a JSON string with the standard escapes (control characters as \u00XX).
void put_json_string(std::string& out, std::string_view text);

// {"status":"done","dir":..,"file":..,"displaced":{..}} or
// {"status":"refused","reason":..,"displaced":{..}}; absent members are left out.
[[nodiscard]] std::string write_execute_answer(const mirror::staging::ExecuteAnswer& answer);

// Errors: "not a disk operation: {}" with the reader's fault; "shelf folder {} is not open".
[[nodiscard]] Result<std::string> execute_disk_op(const MirrorState& state, std::string_view folder,
                                                  std::string_view body);

}  // namespace tg::mirror_shell
