#pragma once

// Routes that the test builds of the program add on the app's own scheme: a page that a
// sandboxed frame loads (with its script beside it), and resources of any size for the
// benchmark's plain fetches.

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "framework/app.h"

namespace tg::transport::testing {

// The sandboxed frame's page tries the road without the bridge and tells its parent what it got.
inline constexpr const char* kFramePage =
    "<!doctype html><meta charset=utf-8><script src=\"/__tg/e2e/frame.js\"></script>";
inline constexpr const char* kFrameScript = R"(
const origin = "tg-app://localhost";
const tries = ["init", "ping"].map((name) =>
  fetch(origin + "/__tg/road/" + name, { method: "POST" })
    .then((r) => name + ":" + r.status, () => name + ":failed"));
const bridge = typeof window.__TG_INTERNALS__;
const shared = typeof window.__TG_SHARED_ROAD__;
Promise.all(tries).then((got) =>
  parent.postMessage({ sandboxed: got.concat("bridge:" + bridge, "shared:" + shared) }, "*"));
)";

inline fw::Bytes bytes_of(std::string_view text) {
  return fw::Bytes(text.begin(), text.end());
}

inline void add_frame_route(fw::App& app) {
  app.add_scheme_route("/__tg/e2e/", [](fw::SchemeRequest request, fw::SchemeResponder responder) {
    if (request.path == "/__tg/e2e/frame.html") {
      responder.respond(fw::SchemeResponse::of(200, "text/html", bytes_of(kFramePage)));
    } else if (request.path == "/__tg/e2e/frame.js") {
      responder.respond(fw::SchemeResponse::of(200, "text/javascript", bytes_of(kFrameScript)));
    } else {
      responder.respond(fw::SchemeResponse::of(404, "text/plain", bytes_of("no such test page")));
    }
  });
}

// "/__tg/bench/<n>" answers n bytes, from memory made once, without a copy per answer.
inline void add_bench_route(fw::App& app) {
  static const std::vector<std::uint8_t> block(16u << 20, 0x5a);
  app.add_scheme_route("/__tg/bench/", [](fw::SchemeRequest request,
                                          fw::SchemeResponder responder) {
    const std::size_t size = std::strtoull(request.path.c_str() + 12, nullptr, 10);
    fw::SchemeResponse response;
    response.body_owner = std::shared_ptr<const void>(&block, [](const void*) {});
    response.body_view = std::span<const std::uint8_t>(block).first(std::min(size, block.size()));
    responder.respond(std::move(response));
  });
}

}  // namespace tg::transport::testing
