// The core object (`globalThis.__tgHelper.core`) and the two globals of the runtime core,
// `console` and `queueMicrotask`. Everything else of the web is the platform and network
// scripts' to add.
#include <cstdio>
#include <string>

#include "helper/runtime/runtime_impl.h"
#include "helper/runtime/v8_glue.h"

namespace tg::helper {
namespace {

using Info = v8::FunctionCallbackInfo<v8::Value>;

// DontEnum keeps the name out of for-in and Object.keys while leaving it writable and
// configurable, like the built-in globals of the language.
void define_hidden(v8::Local<v8::Context> context, v8::Local<v8::Object> target,
                   std::string_view name, v8::Local<v8::Value> value) {
  settled(target->DefineOwnProperty(context, js_text(context->GetIsolate(), name), value,
                                    v8::DontEnum));
}

// Adds an enumerable method. `data` comes back to the callback as info.Data(), which is how an
// operation finds its declaration; kThrow makes `new` on the function a TypeError.
void set_function(v8::Local<v8::Context> context, v8::Local<v8::Object> target,
                  std::string_view name, v8::FunctionCallback callback,
                  v8::Local<v8::Value> data = {}) {
  v8::Isolate* isolate = context->GetIsolate();
  auto function =
      v8::FunctionTemplate::New(isolate, callback, data, {}, 0, v8::ConstructorBehavior::kThrow)
          ->GetFunction(context)
          .ToLocalChecked();
  function->SetName(js_text(isolate, name));
  settled(target->Set(context, js_text(isolate, name), function));
}

void write_out(std::string_view text, bool to_error) {
  std::FILE* stream = to_error ? stderr : stdout;
  std::fwrite(text.data(), 1, text.size(), stream);
}

// --- byte views

// The bytes a Uint8Array, another view or an ArrayBuffer covers; false for anything else.
bool bytes_of(v8::Local<v8::Value> value, const char** data, std::size_t* size) {
  // Nothing is copied: the pointer is borrowed and holds only while the buffer is alive and
  // attached, so it must be used before script can run again. A view at offset 4 with length 8
  // over a 16-byte buffer gives the buffer's data plus 4 and size 8.
  if (value->IsArrayBufferView()) {
    auto view = value.As<v8::ArrayBufferView>();
    *data = static_cast<const char*>(view->Buffer()->Data()) + view->ByteOffset();
    *size = view->ByteLength();
    return true;
  }
  if (value->IsArrayBuffer()) {
    auto buffer = value.As<v8::ArrayBuffer>();
    *data = static_cast<const char*>(buffer->Data());
    *size = buffer->ByteLength();
    return true;
  }
  return false;
}

// --- core functions

void print(const Info& info) {
  write_out(utf8_of(info.GetIsolate(), info[0]), info[1]->BooleanValue(info.GetIsolate()));
}

void encode(const Info& info) {
  v8::Isolate* isolate = info.GetIsolate();
  if (!info[0]->IsString()) return throw_js(isolate, JsErrorClass::typeError, "expected String");
  auto text = info[0].As<v8::String>();
  // Counts UTF-8 bytes, not characters: "é" is one UTF-16 unit and 2 bytes. A lone surrogate
  // counts as 3, the size of the U+FFFD written for it below, so the measured length fits exactly.
  const int length = text->Utf8Length(isolate);
  v8::Local<v8::ArrayBuffer> buffer;
  if (!new_buffer(isolate, static_cast<std::size_t>(length), false).ToLocal(&buffer)) return;
  if (length > 0) {
    // The buffer has no spare byte for a terminator, hence NO_NULL_TERMINATION.
    text->WriteUtf8(isolate, static_cast<char*>(buffer->Data()), length, nullptr,
                    v8::String::NO_NULL_TERMINATION | v8::String::REPLACE_INVALID_UTF8);
  }
  info.GetReturnValue().Set(v8::Uint8Array::New(buffer, 0, static_cast<std::size_t>(length)));
}

void decode(const Info& info) {
  v8::Isolate* isolate = info.GetIsolate();
  const char* data = nullptr;
  std::size_t size = 0;
  if (!bytes_of(info[0], &data, &size)) {
    return throw_js(isolate, JsErrorClass::typeError, "expected typed ArrayBufferView");
  }
  // Skips one leading byte order mark: EF BB BF 41 decodes to "A". The size test comes first so
  // that shorter input is not read past its end.
  if (size >= 3 && static_cast<unsigned char>(data[0]) == 0xEF &&
      static_cast<unsigned char>(data[1]) == 0xBB && static_cast<unsigned char>(data[2]) == 0xBF) {
    data += 3;
    size -= 3;
  }
  // V8's decoder replaces each ill-formed sequence with U+FFFD, as the encoding standard does.
  v8::Local<v8::String> text;
  // The size is tested before the cast to int, which could otherwise turn a large size into a
  // negative length.
  if (size > static_cast<std::size_t>(v8::String::kMaxLength) ||
      !v8::String::NewFromUtf8(isolate, data, v8::NewStringType::kNormal, static_cast<int>(size))
           .ToLocal(&text)) {
    return throw_js(isolate, JsErrorClass::rangeError, "decode: the text is too long for V8");
  }
  info.GetReturnValue().Set(text);
}

void clone(const Info& info) {
  v8::Isolate* isolate = info.GetIsolate();
  v8::Local<v8::Value> copy;
  if (structured_clone(isolate, isolate->GetCurrentContext(), info[0]).ToLocal(&copy)) {
    info.GetReturnValue().Set(copy);
  }
}

void core_create_timer(const Info& info) {
  v8::Isolate* isolate = info.GetIsolate();
  Runtime& runtime = Runtime::of(isolate);
  auto context = runtime.context();
  if (!info[0]->IsFunction()) {
    return throw_js(isolate, JsErrorClass::typeError,
                    "createTimer: the callback is not a function");
  }
  // A missing delay becomes NaN here; add_timer turns NaN and negatives into 0 and caps the rest
  // at 2147483647 ms.
  const double delay = info[1]->NumberValue(context).FromMaybe(0);
  const bool repeat = info[3]->BooleanValue(isolate);
  // Unlike `repeat`, an omitted `refed` means true: the timer then keeps the event loop running.
  const bool refed = info[4]->IsUndefined() || info[4]->BooleanValue(isolate);
  const std::uint64_t id =
      runtime.add_timer(info[0].As<v8::Function>(), delay, info[2], repeat, refed);
  auto timer = v8::Object::New(isolate);
  // The id sits under a private key that script cannot read or write, so the object serves as an
  // opaque token. A double holds ids exactly up to 2^53. Losing the object does not cancel the
  // timer, since the runtime holds the callback itself.
  settled(timer->SetPrivate(context, Runtime::timer_key(isolate),
                            v8::Number::New(isolate, static_cast<double>(id))));
  info.GetReturnValue().Set(timer);
}

void core_cancel_timer(const Info& info) {
  v8::Isolate* isolate = info.GetIsolate();
  if (!info[0]->IsObject()) return;
  Runtime& runtime = Runtime::of(isolate);
  v8::Local<v8::Value> id;
  // An object that did not come from createTimer yields undefined here and is ignored. The id of a
  // one-shot timer that already ran is no longer in the runtime's map, so cancelling it changes
  // nothing.
  if (info[0]
          .As<v8::Object>()
          ->GetPrivate(runtime.context(), Runtime::timer_key(isolate))
          .ToLocal(&id) &&
      id->IsNumber()) {
    runtime.cancel_timer(static_cast<std::uint64_t>(id.As<v8::Number>()->Value()));
  }
}

void create_cancel_handle(const Info& info) {
  Runtime& runtime = Runtime::of(info.GetIsolate());
  const ResourceId id = runtime.resources().add(std::make_unique<CancelHandle>());
  info.GetReturnValue().Set(v8::Integer::NewFromUnsigned(info.GetIsolate(), id));
}

void try_close(const Info& info) {
  if (!info[0]->IsUint32()) return;  // an unknown number is ignored, and so is a non-number
  // What waits on the resource is settled here, inside the script's call; the reactions run
  // only once the script is back in the loop.
  try {
    Runtime::of(info.GetIsolate()).resources().close(info[0].As<v8::Uint32>()->Value());
  } catch (const std::exception& fault) {
    // tryClose is bound directly, not through call_sync, so it needs its own catch to keep C++
    // exceptions out of V8's frames.
    throw_js(info.GetIsolate(), JsErrorClass::error, operation_fault("tryClose", fault));
  }
}

// --- console and queueMicrotask

std::string console_text(v8::Isolate* isolate, v8::Local<v8::Context> context,
                         v8::Local<v8::Value> value) {
  if (value->IsString()) return utf8_of(isolate, value);
  // Errors go before the JSON step, which would print a plain one as {} because its message and
  // stack are not enumerable.
  if (value->IsNativeError()) return render_exception(isolate, context, value);
  // Swallows what toJSON, a getter or a cycle throws during the steps below; a cyclic object then
  // falls through to ToDetailString.
  v8::TryCatch guard(isolate);
  if (value->IsObject() && !value->IsFunction()) {
    v8::Local<v8::String> json;
    if (v8::JSON::Stringify(context, value).ToLocal(&json)) return utf8_of(isolate, json);
  }
  v8::Local<v8::String> detail;
  if (value->ToDetailString(context).ToLocal(&detail)) return utf8_of(isolate, detail);
  return "?";
}

// Builds the whole line before one write: log("a", 1) gives "a 1" and a newline, and a call
// without arguments gives just the newline. Format specifiers such as %s are printed as they
// stand.
void console_line(const Info& info, bool to_error) {
  v8::Isolate* isolate = info.GetIsolate();
  auto context = isolate->GetCurrentContext();
  std::string line;
  for (int i = 0; i < info.Length(); ++i) {
    if (i > 0) line += ' ';
    line += console_text(isolate, context, info[i]);
  }
  line += '\n';
  write_out(line, to_error);
}

void console_out(const Info& info) {
  console_line(info, false);
}
void console_err(const Info& info) {
  console_line(info, true);
}

void queue_microtask(const Info& info) {
  v8::Isolate* isolate = info.GetIsolate();
  if (!info[0]->IsFunction()) {
    return throw_js(isolate, JsErrorClass::typeError,
                    "queueMicrotask: the callback is not a function");
  }
  isolate->EnqueueMicrotask(info[0].As<v8::Function>());
}

// --- operations

// The entries of every operation. A C++ exception never crosses V8's frames: it is caught
// here and becomes the operation's error (thrown, or the promise rejected).
void call_sync(const Info& info) {
  const auto* decl = static_cast<const OpDecl*>(info.Data().As<v8::External>()->Value());
  Runtime& runtime = Runtime::of(info.GetIsolate());
  OpScope scope(runtime, info);
  try {
    decl->sync(scope);
  } catch (const std::exception& fault) {
    throw_js(info.GetIsolate(), JsErrorClass::error, operation_fault(decl->name, fault));
  }
}

void call_async(const Info& info) {
  v8::Isolate* isolate = info.GetIsolate();
  const auto* decl = static_cast<const OpDecl*>(info.Data().As<v8::External>()->Value());
  Runtime& runtime = Runtime::of(isolate);
  auto context = runtime.context();
  v8::Local<v8::Promise::Resolver> resolver;
  if (!v8::Promise::Resolver::New(context).ToLocal(&resolver)) return;
  // Set before the body runs, so the script gets the same promise whether the body succeeds,
  // refuses its arguments or throws a C++ exception.
  info.GetReturnValue().Set(resolver->GetPromise());
  OpScope scope(runtime, info);
  // Has to stand before the body runs: it holds back the JavaScript exceptions raised there, which
  // would otherwise be thrown at the caller instead of rejecting the promise.
  v8::TryCatch caught(isolate);
  Completion done = runtime.begin_async(resolver);
  // Read now, because `done` is moved into the body and forget needs the id after a throw.
  const std::uint64_t id = done.id();
  try {
    decl->async(scope, std::move(done));
  } catch (const std::exception& fault) {
    // Whatever the body kept of its completion no longer settles this promise.
    runtime.forget(id);
    // When a JavaScript exception is pending as well, it takes precedence and is dealt with below.
    if (!caught.HasCaught()) {
      settled(resolver->Reject(
          context, js_error(isolate, JsErrorClass::error, operation_fault(decl->name, fault))));
      return;
    }
  }
  if (caught.HasCaught()) {
    // Termination is no ordinary exception and must not become a rejection; rethrowing lets V8 go
    // on unwinding the script.
    if (caught.HasTerminated()) {
      caught.ReThrow();
      return;
    }
    // A body that refused its arguments: the caller sees a rejected promise, as from any
    // asynchronous function.
    settled(resolver->Reject(context, caught.Exception()));
  }
}

}  // namespace

v8::Local<v8::Private> Runtime::timer_key(v8::Isolate* isolate) {
  return of(isolate).timer_key_.Get(isolate);
}

void Runtime::bind_ops(v8::Local<v8::Object> ops) {
  auto context = this->context();
  for (const auto& extension : extensions_) {
    for (const auto& decl : extension.ops) {
      // Each function keeps the address of its OpDecl, so extensions_ and its ops must not be
      // resized or replaced once bound. The const_cast only satisfies External's void*; both
      // entries read the pointer back as const.
      auto data = v8::External::New(isolate_, const_cast<OpDecl*>(&decl));
      set_function(context, ops, decl.name, decl.kind == OpKind::sync ? &call_sync : &call_async,
                   data);
    }
  }
}

void Runtime::install_core() {
  auto context = this->context();
  auto global = context->Global();

  auto core = v8::Object::New(isolate_);
  auto ops = v8::Object::New(isolate_);
  bind_ops(ops);
  settled(core->Set(context, js_text(isolate_, "ops"), ops));
  set_function(context, core, "print", &print);
  set_function(context, core, "encode", &encode);
  set_function(context, core, "decode", &decode);
  set_function(context, core, "structuredClone", &clone);
  set_function(context, core, "createTimer", &core_create_timer);
  set_function(context, core, "cancelTimer", &core_cancel_timer);
  set_function(context, core, "createCancelHandle", &create_cancel_handle);
  set_function(context, core, "tryClose", &try_close);

  auto holder = v8::Object::New(isolate_);
  settled(holder->Set(context, js_text(isolate_, "core"), core));
  define_hidden(context, global, "__tgHelper", holder);

  auto console = v8::Object::New(isolate_);
  for (const char* name : {"log", "info", "debug"})
    set_function(context, console, name, &console_out);
  for (const char* name : {"warn", "error"}) set_function(context, console, name, &console_err);
  define_hidden(context, global, "console", console);

  // Not made by set_function, whose Set would leave an enumerable property on the global.
  auto queue =
      v8::FunctionTemplate::New(isolate_, &queue_microtask)->GetFunction(context).ToLocalChecked();
  queue->SetName(js_text(isolate_, "queueMicrotask"));
  define_hidden(context, global, "queueMicrotask", queue);

  // WebAssembly memory is reserved by V8 outside the ArrayBuffer allocator, past the ceiling
  // that keeps every other buffer of a script in bounds, and nothing the host runs needs it.
  settled(global->Delete(context, js_text(isolate_, "WebAssembly")));
}

}  // namespace tg::helper
