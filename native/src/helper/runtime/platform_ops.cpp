// The platform extension: text and randomness operations, the URL and environment
// operations, and the network record in the op state.
#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <memory>

#include "helper/net/net_ops.h"
#include "helper/runtime/runtime_impl.h"
#include "helper/sql/sql_ops.h"
#include "url/url.h"

namespace tg::helper {
namespace {

// A Uint8Array argument's bytes, or a TypeError thrown.
bool uint8_bytes(OpScope& call, int index, unsigned char** data, std::size_t* size) {
  auto value = call.arg(index);
  if (!value->IsUint8Array()) {
    call.fail(JsErrorClass::typeError, "expected typed ArrayBufferView");
    return false;
  }
  auto view = value.As<v8::Uint8Array>();
  // Buffer() also moves a small array that V8 keeps inside its own heap out to a backing store, so
  // the address stays put. The view may start part-way in: with offset 8 and length 4 the caller
  // gets the base plus 8 and a size of 4. The pointer is borrowed and holds only as long as the
  // buffer does.
  auto buffer = view->Buffer();
  if (buffer.IsEmpty()) {
    call.fail(JsErrorClass::typeError, "buffer missing");
    return false;
  }
  *data = static_cast<unsigned char*>(buffer->Data()) + view->ByteOffset();
  *size = view->ByteLength();
  return true;
}

// Fills the Uint8Array of argument 0 in place. An empty array skips the loop and succeeds; a
// failure part-way throws and leaves the bytes already written.
void random_fill(OpScope& call) {
  unsigned char* data = nullptr;
  std::size_t size = 0;
  if (!uint8_bytes(call, 0, &data, &size)) return;
  // getrandom answers at most 32 MiB a call and may be interrupted; loop until full.
  while (size > 0) {
    const ssize_t got = ::getrandom(data, size, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return call.fail(JsErrorClass::error, "helper: the system's random generator failed");
    }
    data += got;
    size -= static_cast<std::size_t>(got);
  }
}

// Encodes the string of argument 0 as UTF-8 into the Uint8Array of argument 1 and reports two
// counts through the Uint32Array of argument 2: code units read, then bytes written. The arguments
// are checked before the first write, so a refused call leaves the destination as it was. `aé`
// into 2 bytes stores just the `a`, since `é` needs two more, and reports 1 and 1.
void encode_into(OpScope& call) {
  v8::Isolate* isolate = call.isolate();
  if (!call.arg(0)->IsString()) return call.fail(JsErrorClass::typeError, "expected String");
  unsigned char* dest = nullptr;
  std::size_t capacity = 0;
  if (!uint8_bytes(call, 1, &dest, &capacity)) return;
  auto result_value = call.arg(2);
  if (!result_value->IsUint32Array()) {
    return call.fail(JsErrorClass::typeError, "expected typed ArrayBufferView");
  }
  auto result = result_value.As<v8::Uint32Array>();
  if (result->Buffer().IsEmpty()) return call.fail(JsErrorClass::typeError, "buffer missing");
  // A result array of fewer than two elements gets nothing written.
  if (result->Length() < 2) return;
  auto text = call.arg(0).As<v8::String>();
  int read = 0;
  // WriteUtf8 takes its capacity as an int, so a larger array is used only up to INT32_MAX bytes.
  // With no room at all the call is skipped and both counts stay 0.
  const int capped =
      capacity > static_cast<std::size_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(capacity);
  // WriteUtf8 stops before a character whose bytes would not fit, and writes a lone
  // surrogate as U+FFFD; `read` counts UTF-16 code units.
  const int written =
      capped == 0
          ? 0
          : text->WriteUtf8(isolate, reinterpret_cast<char*>(dest), capped, &read,
                            v8::String::NO_NULL_TERMINATION | v8::String::REPLACE_INVALID_UTF8);
  auto* out = reinterpret_cast<std::uint32_t*>(static_cast<char*>(result->Buffer()->Data()) +
                                               result->ByteOffset());
  out[0] = static_cast<std::uint32_t>(read);
  out[1] = static_cast<std::uint32_t>(written);
}

void utf8_valid(OpScope& call) {
  unsigned char* data = nullptr;
  std::size_t size = 0;
  if (!uint8_bytes(call, 0, &data, &size)) return;
  call.answer(
      v8::Boolean::New(call.isolate(), is_valid_utf8({reinterpret_cast<const char*>(data), size})));
}

// --- URL and environment

void set_text(v8::Isolate* isolate, v8::Local<v8::Context> context, v8::Local<v8::Object> object,
              std::string_view key, std::string_view value) {
  // CreateDataProperty defines an own property directly, so a setter that a script placed on
  // Object.prototype is not run.
  settled(object->CreateDataProperty(context, js_text(isolate, key), js_text(isolate, value)));
}

void net_env(OpScope& call) {
  auto* net = call.state().try_borrow<std::shared_ptr<net::Net>>();
  if (net == nullptr) return call.answer(v8::Null(call.isolate()));
  auto env = v8::Object::New(call.isolate());
  set_text(call.isolate(), call.context(), env, "api", net::origin_text((*net)->api));
  set_text(call.isolate(), call.context(), env, "ws", net::origin_text((*net)->ws));
  set_text(call.isolate(), call.context(), env, "files", net::origin_text((*net)->files));
  call.answer(env);
}

void now(OpScope& call) {
  call.answer(v8::Number::New(call.isolate(), monotonic_ms()));
}

// Splits a URL into its parts, resolving argument 0 against the optional base in argument 1. An
// argument of the wrong type throws a TypeError, while text that does not parse, in either
// argument, answers null, so the script can tell misuse from a bad URL.
void url_parse(OpScope& call) {
  v8::Isolate* isolate = call.isolate();
  if (!call.arg(0)->IsString()) return call.fail(JsErrorClass::typeError, "expected String");
  const bool has_base = !call.arg(1)->IsNullOrUndefined();
  if (has_base && !call.arg(1)->IsString()) {
    return call.fail(JsErrorClass::typeError, "expected String or null");
  }
  std::optional<Url> base;
  if (has_base) {
    auto parsed = parse_url(utf8_of(isolate, call.arg(1)));
    if (!parsed) return call.answer(v8::Null(isolate));
    base = std::move(parsed).value();
  }
  auto url = parse_url(utf8_of(isolate, call.arg(0)), base ? &*base : nullptr);
  if (!url) return call.answer(v8::Null(isolate));
  auto context = call.context();
  auto parts = v8::Object::New(isolate);
  set_text(isolate, context, parts, "href", url->href());
  set_text(isolate, context, parts, "origin", url->origin());
  set_text(isolate, context, parts, "protocol", url->protocol());
  set_text(isolate, context, parts, "username", url->username);
  set_text(isolate, context, parts, "password", url->password);
  set_text(isolate, context, parts, "host", url->host_text());
  set_text(isolate, context, parts, "hostname", url->hostname());
  set_text(isolate, context, parts, "port", url->port_text());
  set_text(isolate, context, parts, "pathname", url->pathname());
  set_text(isolate, context, parts, "search", url->search());
  set_text(isolate, context, parts, "hash", url->hash());
  call.answer(parts);
}

}  // namespace

// Milliseconds on the steady clock since the first call in this process, so a change of the wall
// clock cannot move it backwards. Whole seconds and the rest are converted apart: 1.5 s gives 1
// and 500000000 ns, then (1 + 0.5) * 1000 = 1500.
double monotonic_ms() {
  using Clock = std::chrono::steady_clock;
  static const Clock::time_point start = Clock::now();  // the first call in the process
  const auto elapsed = Clock::now() - start;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - seconds);
  return (static_cast<double>(seconds.count()) + static_cast<double>(nanos.count()) / 1e9) * 1000.0;
}

// Gathers the platform's operations and prepares the records they borrow. The network sits in a
// shared_ptr, which keeps the lambda below copyable, as std::function demands.
Extension platform_extension(std::optional<net::Net> net) {
  Extension extension;
  extension.name = "tg_helper_platform";
  // In declaration order; the network operations join as they are built.
  extension.ops = {
      {"op_helper_random_fill", OpKind::sync, true, &random_fill, nullptr},
      {"op_helper_encode_into", OpKind::sync, true, &encode_into, nullptr},
      {"op_helper_utf8_valid", OpKind::sync, true, &utf8_valid, nullptr},
  };
  for (auto& decl : sql::sql_ops()) extension.ops.push_back(decl);
  extension.ops.insert(extension.ops.end(),
                       {
                           {"op_helper_net_env", OpKind::sync, false, &net_env, nullptr},
                           {"op_helper_now", OpKind::sync, true, &now, nullptr},
                           {"op_helper_url_parse", OpKind::sync, false, &url_parse, nullptr},
                       });
  for (auto& decl : net_ops::net_ops()) extension.ops.push_back(decl);
  for (auto& decl : net_ops::ws_ops()) extension.ops.push_back(decl);
  std::shared_ptr<net::Net> shared = net ? std::make_shared<net::Net>(std::move(*net)) : nullptr;
  // The op state is keyed by type, and the record's type is the shared_ptr itself: net_env and
  // ~Runtime must borrow std::shared_ptr<net::Net>, not net::Net. The lambda gives its pointer
  // away, so it serves one runtime. Without a network nothing is put, and net_env answers null.
  extension.state = [shared = std::move(shared)](OpState& state) mutable {
    sql::put_sql_state(state);
    if (shared) state.put(std::move(shared));
  };
  return extension;
}

}  // namespace tg::helper
