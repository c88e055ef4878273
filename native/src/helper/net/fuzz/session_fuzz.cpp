// The session scan over an API answer's body, and the door-path check the gates run on a
// script's paths. An answer rewritten without its session is a JSON object that no longer has
// the member (or nothing at all, when withheld).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "helper/net/gates.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto taken = tg::net::take_session_token(text); taken && !taken->rewritten.empty()) {
    auto again = nlohmann::ordered_json::parse(taken->rewritten, nullptr, false);
    if (!again.is_object() || again.contains("sessionToken")) {
      std::fprintf(stderr, "the rewritten answer still holds the session: %s\n",
                   taken->rewritten.c_str());
      std::abort();
    }
  }
  if (tg::net::is_session_door(text)) (void)tg::net::session_door_refusal(text);
  (void)tg::net::is_method_token(text);
  return 0;
}
