#include "transport/mod/invoke.h"

namespace tg::transport {

Result<InvokeRequest> read_transport_call(std::optional<Bytes> raw_body) {
  if (!raw_body) return Error{"the transport takes raw bytes"};
  const Bytes body = *raw_body;
  if (body.size() < 4) return Error{kEndedEarly};
  // The method is checked before the id's length: 4 to 7 bytes with an unknown code are
  // "no such method", not a short request.
  const auto method = method_from_code(load_u32(body.data()));
  if (!method) return Error{"no such method"};
  if (body.size() < 8) return Error{kEndedEarly};
  return InvokeRequest{*method, load_u32(body.data() + 4), {body.begin() + 8, body.end()}};
}

Result<std::vector<std::uint8_t>> run_transport_call(TransportApp& app,
                                                     const InvokeRequest& request) {
  GrowableAnswer answer;
  auto served = serve_request(app, kInvokeSource, request.method, request.payload, answer);
  if (!served) return Error{served.error()};
  return page_reply(app.held_replies(), kInvokeSource, request.request_id,
                    std::move(answer.buffer()));
}

}  // namespace tg::transport
