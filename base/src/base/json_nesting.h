#pragma once

// How deeply a JSON text nests, measured before a reader parses it, so that a hostile text
// cannot take a recursive reader's stack.

#include <cstddef>
#include <string_view>

namespace tg {

// The deepest nesting of arrays and objects in `text`, counted outside strings; counting stops
// once past `limit`, so the answer is at most `limit` + 1. Not a validator: a text that is not
// JSON still gets a number. Thread rule: any thread.
[[nodiscard]] std::size_t json_nesting(std::string_view text, std::size_t limit);

}  // namespace tg
