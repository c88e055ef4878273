// op_helper_fetch: a script's request, through the gates, to the run's own origins only. The
// session headers are the helper's own and a session in an API answer is taken out before
// the script sees the answer.
#include <cstring>
#include <memory>

#include "helper/net/gates.h"
#include "helper/net/http_client.h"
#include "helper/net/net_ops.h"
#include "helper/net/wire.h"
#include "helper/runtime/v8_glue.h"

namespace tg::helper::net_ops {

// Fails the call itself when there is no network, so a caller that gets null only returns. The
// pointer leads into the runtime's state; fetch copies the shared_ptr to hold the record through
// its own work.
std::shared_ptr<net::Net>* helper_net(OpScope& call) {
  auto* net = call.state().try_borrow<std::shared_ptr<net::Net>>();
  if (net == nullptr || !*net) {
    call.fail(JsErrorClass::typeError, "helper: this runtime has no network");
    return nullptr;
  }
  return net;
}

namespace {

using net::HeaderList;
using net::Net;

v8::Local<v8::Value> member(OpScope& call, v8::Local<v8::Object> object, std::string_view key) {
  v8::Local<v8::Value> value;
  if (!object->Get(call.context(), js_text(call.isolate(), key)).ToLocal(&value)) {
    return v8::Undefined(call.isolate());
  }
  return value;
}

struct Ask {
  std::string method;
  std::string url;
  HeaderList headers;
  bool has_body = false;
  std::vector<std::uint8_t> body;
};

// Copies the script's request out of V8 into plain values, as the sending goes on after the op
// returns. Headers that are not an array count as none, but one bad entry in an array refuses the
// whole request.
std::optional<Ask> read_ask(OpScope& call) {
  if (!call.arg(0)->IsObject()) {
    call.fail(JsErrorClass::typeError, "fetch: the request is not an object");
    return std::nullopt;
  }
  auto object = call.arg(0).As<v8::Object>();
  v8::Isolate* isolate = call.isolate();
  Ask ask;
  ask.method = utf8_of(isolate, member(call, object, "method"));
  ask.url = utf8_of(isolate, member(call, object, "url"));
  ask.has_body = member(call, object, "hasBody")->BooleanValue(isolate);
  auto headers = member(call, object, "headers");
  if (headers->IsArray()) {
    auto list = headers.As<v8::Array>();
    for (std::uint32_t i = 0; i < list->Length(); ++i) {
      v8::Local<v8::Value> pair;
      if (!list->Get(call.context(), i).ToLocal(&pair) || !pair->IsArray()) {
        call.fail(JsErrorClass::typeError, "fetch: a header is not a [name, value] pair");
        return std::nullopt;
      }
      auto items = pair.As<v8::Array>();
      v8::Local<v8::Value> name, value;
      if (!items->Get(call.context(), 0).ToLocal(&name) ||
          !items->Get(call.context(), 1).ToLocal(&value)) {
        return std::nullopt;
      }
      ask.headers.emplace_back(utf8_of(isolate, name), utf8_of(isolate, value));
    }
  }
  if (ask.has_body && call.arg(1)->IsArrayBufferView()) {
    auto view = call.arg(1).As<v8::ArrayBufferView>();
    // A view may begin inside its buffer, hence the offset. The bytes are copied so that later
    // writes by the script do not alter the request.
    const auto* data =
        static_cast<const std::uint8_t*>(view->Buffer()->Data()) + view->ByteOffset();
    ask.body.assign(data, data + view->ByteLength());
  }
  return ask;
}

// Builds the object the script sees. It uses up the answer's body, so it can run only once per
// answer; an empty handle means that no buffer could be made.
v8::Local<v8::Value> answer_value(v8::Isolate* isolate, v8::Local<v8::Context> context,
                                  net::HttpAnswer& answer, const std::string& url,
                                  const std::shared_ptr<net::BodyPool>& bodies) {
  auto object = v8::Object::New(isolate);
  const auto put = [&](std::string_view key, v8::Local<v8::Value> value) {
    settled(object->CreateDataProperty(context, js_text(isolate, key), value));
  };
  put("status", v8::Integer::NewFromUnsigned(isolate, answer.status));
  put("statusText", js_text(isolate, answer.status_text));
  put("url", js_text(isolate, url));
  auto headers = v8::Array::New(isolate, static_cast<int>(answer.headers.size()));
  for (std::uint32_t i = 0; i < answer.headers.size(); ++i) {
    auto pair = v8::Array::New(isolate, 2);
    settled(pair->Set(context, 0, js_text(isolate, answer.headers[i].first)));
    settled(pair->Set(context, 1, js_text(isolate, answer.headers[i].second)));
    settled(headers->Set(context, i, pair));
  }
  put("headers", headers);
  // The script's buffer takes the answer's bytes over: the body is copied once on its way, from
  // the connection's read buffer into the answer. Once the script lets it go, its memory serves
  // the run's next long answer.
  GiveBack give_back;
  // The callback holds the pool itself, since the script may keep its buffer longer than the Net
  // lives.
  if (bodies)
    give_back = [bodies](std::vector<std::uint8_t> bytes) { bodies->give_back(std::move(bytes)); };
  v8::Local<v8::ArrayBuffer> buffer;
  if (!adopt_buffer(isolate, answer.body, std::move(give_back)).ToLocal(&buffer)) return {};
  put("body", v8::Uint8Array::New(buffer, 0, buffer->ByteLength()));
  return object;
}

// What an API answer does to the held session and to the bytes the script sees.
Result<void> settle_api_session(Net& net, net::HttpAnswer& answer,
                                std::optional<std::string>& sent_id) {
  // Whatever the status, the script never sees the member, compressed or not.
  auto scanned = net::take_answer_session(answer.headers, answer.body, net::kAnswerBound);
  // The server refused the session it was sent, whether or not its answer reads.
  if (answer.status == 401 && sent_id) net.end_session(*sent_id);
  if (!scanned) return Error{std::move(scanned).error()};
  auto& taken = *scanned;
  // A 401 to a sent session ignores any new id; a 2xx keeps the id or fails on its fault; another
  // status, say 500, neither keeps an id nor reports a fault.
  if (answer.status == 401 && sent_id) {
    // Neither kept nor shown.
  } else if (taken && answer.status >= 200 && answer.status <= 299) {
    if (taken->fault) return Error{"fetch: " + *taken->fault};
    net.keep_session(std::move(*taken->id));
  }
  if (taken && taken->id) net::cleanse(*taken->id);
  return {};
}

// Sends one request and settles it from the answer callback. Nothing is sent until the handle,
// request, URL, method, origin, door and headers have passed. Up to the move of `done`, errors go
// through call.fail; from then on the callback rejects or resolves.
void fetch(OpScope& call, Completion done) {
  auto* held = helper_net(call);
  if (held == nullptr) return;
  std::shared_ptr<Net> net = *held;
  const std::uint32_t handle_id =
      call.arg(2)->IsUint32() ? call.arg(2).As<v8::Uint32>()->Value() : UINT32_MAX;
  CancelHandle* handle =
      call.arg(2)->IsUint32() ? call.resources().cancel_handle(handle_id) : nullptr;
  if (handle == nullptr) return call.fail(JsErrorClass::typeError, "helper: no cancel handle");
  auto ask = read_ask(call);
  if (!ask) return;
  auto url = parse_url(ask->url);
  if (!url) return call.fail(JsErrorClass::typeError, "fetch: " + url.error());
  if (!net::is_method_token(ask->method)) {
    return call.fail(JsErrorClass::typeError, "fetch: not a method: " + ask->method);
  }
  // The method is compared as written: the files origin takes GET or HEAD and an upload origin
  // PUT, so "get" in small letters is refused there.
  if (auto refused = net::check_fetch_url(*net, *url, ask->method)) {
    return call.fail(JsErrorClass::typeError, "fetch: " + *refused);
  }
  // Has a value once the check above has passed, because check_fetch_url refuses a URL without an
  // endpoint; `*endpoint` further down relies on that.
  const auto endpoint = net::endpoint_of(*url);
  const bool to_api = endpoint && *endpoint == net->api;
  // Doors are matched by how a server might route the path, so "/API//login/" is refused like
  // "/api/login". Only the API origin has doors.
  if (to_api && net::is_session_door(url->pathname())) {
    return call.fail(JsErrorClass::typeError, net::session_door_refusal(url->pathname()));
  }
  auto headers = net::script_headers(ask->headers);
  if (!headers) return call.fail(JsErrorClass::typeError, headers.error());
  std::optional<std::string> sent_id;
  // File and upload requests carry no session. The id is fixed here so that a 401 is settled
  // against the session this request carried, even if another is held by then.
  if (to_api) {
    sent_id = net->held_session_id();
    net::add_session_headers(*headers, sent_id);
  }
  // Made by the first fetch that gets this far and kept in the Net for later ones. On failure the
  // slot stays empty, so the next fetch tries again.
  if (!net->client) {
    auto client =
        net::make_http_client(call.io(), net->times, net->api.scheme == "https", net->bodies);
    if (!client) {
      if (sent_id) net::cleanse(*sent_id);
      return call.fail(JsErrorClass::typeError, client.error());
    }
    net->client = std::move(client).value();
  }

  net::HttpRequest request;
  request.method = ask->method;
  request.endpoint = *endpoint;
  request.target = url->pathname() + url->search();
  request.host_header = url->host_text();
  request.headers = std::move(*headers);
  request.has_body = ask->has_body;
  request.body = std::move(ask->body);

  auto completion = std::make_shared<Completion>(std::move(done));
  // Shared, so copies of the callback hold one id and a single wipe reaches it.
  auto sent = std::make_shared<std::optional<std::string>>(std::move(sent_id));
  // Weak, so a request under way does not keep the Net alive or form a cycle through the client
  // the Net owns.
  std::weak_ptr<Net> weak_net = net;
  const std::string answered_url = url->href();
  auto on_answer = [completion, sent, weak_net, answered_url, to_api,
                    bodies = net->bodies](Result<net::HttpAnswer> result) {
    struct Cleansed {
      std::shared_ptr<std::optional<std::string>> id;
      ~Cleansed() {
        if (*id) net::cleanse(**id);
      }
    } cleansed{sent};
    if (!result) return completion->reject(JsErrorClass::typeError, result.error());
    auto answer = std::make_shared<net::HttpAnswer>(std::move(result).value());
    if (to_api) {
      // Without its record nothing can take a session out of the answer: nothing is shown.
      auto held_net = weak_net.lock();
      if (!held_net) {
        return completion->reject(JsErrorClass::typeError, "helper: this runtime has no network");
      }
      // Has to come before the resolve below: it takes the session out of the headers and body
      // that the script will be shown.
      if (auto settled_session = settle_api_session(*held_net, *answer, *sent); !settled_session) {
        net::cleanse(answer->body);
        return completion->reject(JsErrorClass::typeError, settled_session.error());
      }
    }
    // The V8 values are made inside this function, once an isolate and context are given; the
    // shared answer lives until then.
    completion->resolve(
        [answer, answered_url, bodies](v8::Isolate* isolate, v8::Local<v8::Context> context) {
          return answer_value(isolate, context, *answer, answered_url, bodies);
        });
  };
  auto call_under_way = net->client->send(std::move(request), std::move(on_answer));
  if (call_under_way) {
    // Weak again, so the cancel handle does not keep a finished call alive; cancelling once the
    // call is gone does nothing.
    handle->watch([weak = std::weak_ptr<net::HttpCall>(call_under_way)] {
      if (auto under_way = weak.lock()) under_way->cancel();
    });
  }
}

}  // namespace

std::vector<OpDecl> net_ops() {
  std::vector<OpDecl> ops = {
      {"op_helper_fetch", OpKind::async, false, nullptr, &fetch},
  };
  for (auto& decl : session_ops()) ops.push_back(decl);
  return ops;
}

}  // namespace tg::helper::net_ops
