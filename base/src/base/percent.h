#pragma once

#include <string>
#include <string_view>

namespace tg {

// `text` with every "%" followed by two hex digits decoded once; any other "%" kept as it is.
// The one decoder of escapes: the URL library, the asset schemes and the door gate share it.
// Thread rule: any thread.
[[nodiscard]] std::string percent_decode(std::string_view text);

}  // namespace tg
