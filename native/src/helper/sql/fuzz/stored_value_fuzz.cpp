// The disk value codec's reader of stored values, in V8 as the helper host runs it: a database
// file is the person's, so any bytes can come back as a value's type and data. The first input
// byte is the stored type, the rest its data (read as UTF-8, as a text column reaches a script).
// Whatever the data, decoding answers a value or throws the codec's own Error ("disk codec: ..."),
// never a TypeError, RangeError or SyntaxError of the engine.
//
// V8 is not built with coverage counters, so the engine's paths are invisible to the fuzzer: the
// target counts, in libFuzzer's extra counters, the shape of each value read and the kind of each
// fault (its text without the input's own parts), so that new shapes and faults count as new
// ground and are kept.

#include <libplatform/libplatform.h>
#include <v8.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tg::helper::fuzzing {
std::string_view stored_value_script() noexcept;
}

// V8 keeps what it set up for the life of the process (the platform, the isolate's heap).
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libnode.so\n";
}

namespace {

__attribute__((section("__libfuzzer_extra_counters"))) std::uint8_t behaviour[1 << 12];

void count(std::string_view what) {
  std::uint32_t h = 2166136261u;
  for (const char c : what) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  behaviour[h % sizeof behaviour] = 1;
}

// A fault's kind: its words up to the first part taken from the input (a tag's or a class's name,
// a number, a quoted text), at most eight.
std::string_view fault_kind(std::string_view message) {
  for (const std::string_view named : {"unknown tag", "known class"}) {
    if (const std::size_t at = message.find(named); at != std::string_view::npos) {
      return message.substr(0, at + named.size());
    }
  }
  std::size_t end = 0;
  int words = 0;
  while (end < message.size()) {
    const char c = message[end];
    if (c == ' ' && ++words == 8) break;
    if (!(c == ' ' || c == ':' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) break;
    ++end;
  }
  return message.substr(0, end);
}

struct Engine {
  Engine() {
    platform = v8::platform::NewDefaultPlatform();
    v8::V8::InitializePlatform(platform.get());
    v8::V8::Initialize();
    allocator.reset(v8::ArrayBuffer::Allocator::NewDefaultAllocator());
    v8::Isolate::CreateParams params;
    params.array_buffer_allocator = allocator.get();
    isolate = v8::Isolate::New(params);
    v8::Isolate::Scope isolate_scope(isolate);
    v8::HandleScope handles(isolate);
    v8::Local<v8::Context> made = v8::Context::New(isolate);
    context.Reset(isolate, made);
    v8::Context::Scope context_scope(made);
    const std::string_view text = tg::helper::fuzzing::stored_value_script();
    v8::Local<v8::String> source =
        v8::String::NewFromUtf8(isolate, text.data(), v8::NewStringType::kNormal,
                                static_cast<int>(text.size()))
            .ToLocalChecked();
    v8::TryCatch caught(isolate);
    v8::Local<v8::Script> script;
    if (!v8::Script::Compile(made, source).ToLocal(&script) || script->Run(made).IsEmpty()) {
      std::fprintf(stderr, "the codec bundle did not run\n");
      std::abort();
    }
    v8::Local<v8::Value> found =
        made->Global()
            ->Get(made, v8::String::NewFromUtf8Literal(isolate, "tgDecodeShape"))
            .ToLocalChecked();
    if (!found->IsFunction()) std::abort();
    decode.Reset(isolate, found.As<v8::Function>());
  }

  std::unique_ptr<v8::Platform> platform;
  std::unique_ptr<v8::ArrayBuffer::Allocator> allocator;
  v8::Isolate* isolate = nullptr;
  v8::Global<v8::Context> context;
  v8::Global<v8::Function> decode;
};

Engine& engine() {
  static Engine* const made = new Engine;  // V8 cannot be set up twice in a process
  return *made;
}

// The codec's own failure: an Error (not a subclass) whose message begins "disk codec: ".
bool codecs_own(v8::Isolate* isolate, v8::Local<v8::Context> context, v8::Local<v8::Value> thrown) {
  if (!thrown->IsNativeError()) return false;
  v8::Local<v8::Object> error = thrown.As<v8::Object>();
  v8::Local<v8::Value> name;
  v8::Local<v8::Value> message;
  if (!error->Get(context, v8::String::NewFromUtf8Literal(isolate, "name")).ToLocal(&name) ||
      !error->Get(context, v8::String::NewFromUtf8Literal(isolate, "message")).ToLocal(&message) ||
      !name->IsString() || !message->IsString()) {
    return false;
  }
  const v8::String::Utf8Value name_text(isolate, name);
  const v8::String::Utf8Value message_text(isolate, message);
  count(fault_kind(std::string_view(*message_text)));
  return std::string_view(*name_text) == "Error" &&
         std::string_view(*message_text).starts_with("disk codec: ");
}

}  // namespace

// V8's heap grows and shrinks on its own, so an input's allocations never balance: libFuzzer's
// per-input leak hunt would stop the process for a leak check after almost every input. Leaks
// are still looked for once, at exit (with V8's own kept aside above).
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static std::vector<char*> args;
  args.assign(*argv, *argv + *argc);
  static char no_leak_hunt[] = "-detect_leaks=0";
  args.push_back(no_leak_hunt);
  args.push_back(nullptr);
  *argc = static_cast<int>(args.size()) - 1;
  *argv = args.data();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > (1u << 20)) return 0;
  Engine& e = engine();
  v8::Isolate* isolate = e.isolate;
  v8::Isolate::Scope isolate_scope(isolate);
  v8::HandleScope handles(isolate);
  v8::Local<v8::Context> context = e.context.Get(isolate);
  v8::Context::Scope context_scope(context);
  // Types 0 to 3 are the codec's; a few more bytes stand for the unknown ones and for no data.
  const int type = data[0] % 8;
  v8::Local<v8::Value> args[2];
  args[0] = v8::Integer::New(isolate, type == 7 ? -1 : (type == 6 ? 3 : type));
  if (type == 5) {
    args[1] = v8::Null(isolate);
  } else {
    args[1] = v8::String::NewFromUtf8(isolate, reinterpret_cast<const char*>(data + 1),
                                      v8::NewStringType::kNormal, static_cast<int>(size - 1))
                  .ToLocalChecked();
  }
  v8::TryCatch caught(isolate);
  v8::Local<v8::Value> result;
  if (!e.decode.Get(isolate)->Call(context, v8::Undefined(isolate), 2, args).ToLocal(&result)) {
    if (!caught.HasCaught() || !codecs_own(isolate, context, caught.Exception())) {
      const v8::String::Utf8Value text(isolate, caught.Exception());
      std::fprintf(stderr, "decoding threw what is not the codec's own: %s\n",
                   *text ? *text : "(nothing)");
      std::abort();
    }
    return 0;
  }
  // Each kind met and the depth count on their own: their combinations would be too many.
  const v8::String::Utf8Value shape(isolate, result);
  std::string_view rest = *shape != nullptr ? std::string_view(*shape) : std::string_view();
  while (!rest.empty()) {
    const std::size_t cut = rest.find_first_of(",/");
    count(rest.substr(0, cut));
    rest.remove_prefix(cut == std::string_view::npos ? rest.size() : cut + 1);
  }
  return 0;
}
