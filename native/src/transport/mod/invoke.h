#pragma once

// The invoke road: one binary request in the raw body of the `transport_call` command and
// its answer in the raw answer. The page takes it whenever the fast road is not up.
//
//   body:   u32 method code, u32 request id, payload (every byte left)
//   answer: u64 total length of the method's answer, then its first min(total, 8 MiB) bytes

#include <cstdint>
#include <optional>
#include <vector>

#include "transport/mod/answer.h"
#include "transport/mod/method.h"
#include "transport/mod/serve.h"
#include "base/result.h"

namespace tg::transport {

struct InvokeRequest {
  TransportMethod method;
  std::uint32_t request_id;
  std::vector<std::uint8_t> payload;  // a copy of its own: the body goes back to the framework
};

// Steps before the blocking task: the body's kind, its length, its method code. `raw_body`
// is none when the call carried JSON arguments instead of bytes.
[[nodiscard]] Result<InvokeRequest> read_transport_call(std::optional<Bytes> raw_body);

// The blocking task's body: serves the request for the invoke road's source and pages the
// answer. Thread rule: a blocking task; never the UI thread.
[[nodiscard]] Result<std::vector<std::uint8_t>> run_transport_call(TransportApp& app,
                                                                   const InvokeRequest& request);

}  // namespace tg::transport
