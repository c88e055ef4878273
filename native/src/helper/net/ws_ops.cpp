// The five WebSocket operations. An open socket is a `helperWebSocket` resource of the runtime's
// table; closing the resource drops the connection, and what waited on it answers as closed.
// The socket carries no session: the engine puts a one-use ticket in its URL.
#include <cstring>
#include <memory>

#include "helper/net/gates.h"
#include "helper/net/net_ops.h"
#include "helper/net/tls.h"
#include "helper/net/ws_client.h"
#include "helper/runtime/v8_glue.h"

namespace tg::helper::net_ops {
namespace {

using net::WsEvent;
using net::WsSocket;

constexpr std::string_view kNoNetwork = "helper: this runtime has no network";
constexpr std::string_view kClosed = "WebSocket: the socket is closed";
constexpr std::string_view kResourceName = "helperWebSocket";

// Shares ownership of the socket and offers two ways to end it: on_close, and the destructor when
// the entry itself goes. An entry that is closed and then destroyed calls drop twice, so drop must
// accept a repeat. The constructor needs a non-null socket, since nothing here checks the pointer.
class WsResource final : public Resource {
 public:
  explicit WsResource(std::shared_ptr<WsSocket> socket) : socket_(std::move(socket)) {}
  // Dropped with the runtime too: the connection goes before the io_context it lives on.
  ~WsResource() override { socket_->drop(); }
  [[nodiscard]] std::string_view name() const noexcept override { return kResourceName; }
  void on_close() override { socket_->drop(); }
  [[nodiscard]] WsSocket& socket() const noexcept { return *socket_; }

 private:
  std::shared_ptr<WsSocket> socket_;
};

// The socket of the resource number in argument 0, or null (the caller refuses the call).
WsSocket* socket_of(OpScope& call) {
  if (!call.arg(0)->IsUint32()) return nullptr;
  Resource* resource = call.resources().get(call.arg(0).As<v8::Uint32>()->Value());
  // One table also holds the cancel handles, so a script can pass the number of another kind of
  // resource. The name comparison is what makes the static_cast below valid; a new resource type
  // must not reuse this name.
  if (resource == nullptr || resource->name() != kResourceName) return nullptr;
  // The pointer is borrowed from the table's entry. The operations use it only before they return,
  // and their closures capture the completion alone.
  return &static_cast<WsResource*>(resource)->socket();
}

// Defines an own data property, so a setter the script put on Object.prototype does not run.
void put(v8::Isolate* isolate, v8::Local<v8::Context> context, v8::Local<v8::Object> object,
         std::string_view key, v8::Local<v8::Value> value) {
  settled(object->CreateDataProperty(context, js_text(isolate, key), value));
}

// Builds the object the script receives. Only the fields of its kind are set: a close with code
// 1000 and reason "bye" becomes { kind: "close", code: 1000, reason: "bye" }.
v8::Local<v8::Value> event_value(v8::Isolate* isolate, v8::Local<v8::Context> context,
                                 WsEvent& event) {
  auto object = v8::Object::New(isolate);
  switch (event.kind) {
    case WsEvent::Kind::text:
      put(isolate, context, object, "kind", js_text(isolate, "text"));
      put(isolate, context, object, "data", js_text(isolate, event.data));
      break;
    case WsEvent::Kind::binary: {
      v8::Local<v8::ArrayBuffer> buffer;
      if (!new_buffer(isolate, event.data.size(), false).ToLocal(&buffer)) return {};
      // An empty buffer may have a null data pointer, which memcpy must not be given even for zero
      // bytes.
      if (!event.data.empty()) std::memcpy(buffer->Data(), event.data.data(), event.data.size());
      // The bytes are gone after this, so a binary event can be converted only once.
      event.data = {};
      put(isolate, context, object, "kind", js_text(isolate, "binary"));
      put(isolate, context, object, "data", v8::Uint8Array::New(buffer, 0, buffer->ByteLength()));
      break;
    }
    case WsEvent::Kind::close:
      put(isolate, context, object, "kind", js_text(isolate, "close"));
      put(isolate, context, object, "code", v8::Integer::NewFromUnsigned(isolate, event.code));
      put(isolate, context, object, "reason", js_text(isolate, event.reason));
      break;
    case WsEvent::Kind::error:
      put(isolate, context, object, "kind", js_text(isolate, "error"));
      put(isolate, context, object, "message", js_text(isolate, event.message));
      break;
  }
  return object;
}

// The checks run first and report through call.fail while `done` is still unmoved; once the
// completion has taken it, the outcome goes through resolve or reject in the connect's callback. A
// call without a cancel handle is refused before its URL is parsed.
void ws_open(OpScope& call, Completion done) {
  auto* held = call.state().try_borrow<std::shared_ptr<net::Net>>();
  if (held == nullptr || !*held) return call.fail(JsErrorClass::typeError, kNoNetwork);
  const net::Net& net = **held;
  CancelHandle* handle = call.arg(1)->IsUint32()
                             ? call.resources().cancel_handle(call.arg(1).As<v8::Uint32>()->Value())
                             : nullptr;
  if (handle == nullptr) return call.fail(JsErrorClass::typeError, "helper: no cancel handle");
  auto url = parse_url(utf8_of(call.isolate(), call.arg(0)));
  if (!url) return call.fail(JsErrorClass::typeError, "WebSocket: not a URL");
  if (auto refused = net::check_reached_host(*url, net.ws)) {
    return call.fail(JsErrorClass::typeError, "WebSocket: " + *refused);
  }
  // The host check passed, so the URL has the ws endpoint's scheme, host and port.
  net::WsTarget target;
  target.tls = url->scheme == "wss";
  target.host = url->hostname();
  target.port = net.ws.port;
  target.host_header = url->host_text();
  // A path of /live with the query ?t=1 gives "/live?t=1"; a fragment is not passed on.
  target.target = url->pathname() + url->search();
  std::shared_ptr<boost::asio::ssl::context> tls;
  if (target.tls) {
    auto config = net::tls_config();
    if (!config) return call.fail(JsErrorClass::typeError, config.error());
    tls = *config;
  }

  // std::function demands a copyable callable, so the completion is moved behind a shared_ptr that
  // the closure can copy.
  auto completion = std::make_shared<Completion>(std::move(done));
  ResourceTable* table = &call.resources();  // lives as long as the loop that runs the answer
  auto connecting = net::ws_connect(
      call.io(), std::move(target), net.times, std::move(tls),
      [completion, table](Result<std::shared_ptr<WsSocket>> connected) {
        if (!connected) return completion->reject(JsErrorClass::typeError, connected.error());
        auto socket = std::move(connected).value();
        // The resource is made only when the answer is: a run that ended meanwhile drops the
        // socket with this closure.
        completion->resolve(
            [socket, table](v8::Isolate* isolate, v8::Local<v8::Context>) -> v8::Local<v8::Value> {
              const ResourceId id = table->add(std::make_unique<WsResource>(socket));
              return v8::Integer::NewFromUnsigned(isolate, id);
            });
      });
  if (connecting) {
    // The handle keeps only a weak reference and `connecting` goes out of scope here, so the
    // connect has to stay alive through its own pending work. A cancel that comes once it is gone
    // finds nothing to lock and does nothing.
    handle->watch([weak = std::weak_ptr<net::WsConnecting>(connecting)] {
      if (auto under_way = weak.lock()) under_way->cancel();
    });
  }
}

// A peer's close and a connection error both resolve the promise, as events of kind close and
// error; a missing socket fails the call instead.
void ws_recv(OpScope& call, Completion done) {
  WsSocket* socket = socket_of(call);
  if (socket == nullptr) return call.fail(JsErrorClass::typeError, kClosed);
  auto completion = std::make_shared<Completion>(std::move(done));
  socket->receive([completion](WsEvent event) {
    // event_value clears the bytes, which a value captured by this non-mutable lambda would not
    // allow. The shared_ptr also spares copying the message whenever the closure is copied.
    auto shared = std::make_shared<WsEvent>(std::move(event));
    completion->resolve([shared](v8::Isolate* isolate, v8::Local<v8::Context> context) {
      return event_value(isolate, context, *shared);
    });
  });
}

void answer_sent(const std::shared_ptr<Completion>& completion, Result<void> sent) {
  if (!sent) return completion->reject(JsErrorClass::typeError, sent.error());
  completion->resolve([](v8::Isolate* isolate, v8::Local<v8::Context>) -> v8::Local<v8::Value> {
    return v8::Undefined(isolate);
  });
}

void ws_send(OpScope& call, Completion done) {
  WsSocket* socket = socket_of(call);
  if (socket == nullptr) return call.fail(JsErrorClass::typeError, kClosed);
  auto completion = std::make_shared<Completion>(std::move(done));
  socket->send(false, utf8_of(call.isolate(), call.arg(1)),
               [completion](Result<void> sent) { answer_sent(completion, std::move(sent)); });
}

void ws_send_binary(OpScope& call, Completion done) {
  WsSocket* socket = socket_of(call);
  if (socket == nullptr) return call.fail(JsErrorClass::typeError, kClosed);
  // The bytes are copied now: the script may change its buffer before the send's turn comes.
  std::string bytes;
  auto value = call.arg(1);
  // A view sends just its own window: a Uint8Array at offset 2 with length 4 over an 8-byte buffer
  // sends 4 bytes.
  if (value->IsArrayBufferView()) {
    auto view = value.As<v8::ArrayBufferView>();
    bytes.resize(view->ByteLength());
    if (!bytes.empty()) view->CopyContents(bytes.data(), bytes.size());
  } else if (value->IsArrayBuffer()) {
    auto buffer = value.As<v8::ArrayBuffer>();
    bytes.assign(static_cast<const char*>(buffer->Data()), buffer->ByteLength());
  } else {
    return call.fail(JsErrorClass::typeError, "WebSocket: the helper sends a string or bytes");
  }
  auto completion = std::make_shared<Completion>(std::move(done));
  socket->send(true, std::move(bytes),
               [completion](Result<void> sent) { answer_sent(completion, std::move(sent)); });
}

void ws_close(OpScope& call, Completion done) {
  WsSocket* socket = socket_of(call);
  if (socket == nullptr) return call.fail(JsErrorClass::typeError, kClosed);
  // Only the low 16 bits count: 1000 stays 1000, 66536 becomes 1000 as well, and a missing
  // argument gives 0.
  const auto code =
      static_cast<std::uint16_t>(call.arg(1)->Uint32Value(call.context()).FromMaybe(0) & 0xFFFF);
  std::string reason = call.arg(2)->IsString() ? utf8_of(call.isolate(), call.arg(2)) : "";
  auto completion = std::make_shared<Completion>(std::move(done));
  // Whatever the frame met, the close answers success: the end reaches the script as an event.
  socket->close(code, std::move(reason), [completion] { answer_sent(completion, {}); });
}

}  // namespace

// Each entry leaves the synchronous slot null and puts its body in the next one, which call_async
// runs when the script calls that name on core.ops.
std::vector<OpDecl> ws_ops() {
  return {
      {"op_helper_ws_open", OpKind::async, false, nullptr, &ws_open},
      {"op_helper_ws_recv", OpKind::async, false, nullptr, &ws_recv},
      {"op_helper_ws_send", OpKind::async, false, nullptr, &ws_send},
      {"op_helper_ws_send_binary", OpKind::async, false, nullptr, &ws_send_binary},
      {"op_helper_ws_close", OpKind::async, false, nullptr, &ws_close},
  };
}

}  // namespace tg::helper::net_ops
