// The framework's web-process extension: it lets the app's own top-level page reach the
// shared buffers of the fast road. WebKit loads it into every web process of the app's web
// contexts. For a document of the app's origin in a main frame, and for no other frame, window
// or origin, it defines `__TG_SHARED_ROAD__` with three functions:
//
//   open(done)                      asks the shell for the generation's buffers (memfds handed
//                                   over with the reply) and maps them; done(error, generation,
//                                   caps)
//   ring(g, slot, body, id, method, done)
//                                   copies the request into the slot and rings the shell;
//                                   done(error, len, total) once the answer lies in the slot
//   read(g, slot, offset, length, into?)
//                                   copies answer bytes out of the slot into `into` (from its
//                                   start) or into a new Uint8Array, and answers that array
//
// The shell decides everything else: the generation, its token (which never reaches the page)
// and who may ring. JavaScript cannot wrap memory it does not own, so one copy each way is the
// floor; the page may hand in a buffer of its own to keep that copy free of page faults.
#include <gio/gunixfdlist.h>
#include <jsc/jsc.h>
#include <sys/mman.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr const char* kGlobalName = "__TG_SHARED_ROAD__";
constexpr std::size_t kSlots = 6;

std::string g_app_origin;  // "tg-app://localhost/", from the app

// One mapped slot; unmapped when the generation is replaced.
struct Mapping {
  void* memory = MAP_FAILED;
  std::size_t size = 0;
  Mapping() = default;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() {
    if (memory != MAP_FAILED) ::munmap(memory, size);
  }
};

// The buffers of one web page's current generation.
struct PageSlots {
  std::uint64_t generation = 0;
  std::string token;
  std::array<std::unique_ptr<Mapping>, kSlots> slots;
};

std::map<guint64, std::shared_ptr<PageSlots>>& page_slots() {
  static std::map<guint64, std::shared_ptr<PageSlots>> slots;
  return slots;
}

// What a function of the object knows: its page.
struct Binding {
  WebKitWebPage* page;  // not owned; the page outlives its documents
  guint64 page_id;
};

JSCValue* arg(GPtrArray* args, guint index) {
  return index < args->len ? static_cast<JSCValue*>(g_ptr_array_index(args, index)) : nullptr;
}

bool as_count(JSCValue* value, std::uint64_t& out) {
  if (!value || !jsc_value_is_number(value)) return false;
  const double number = jsc_value_to_double(value);
  if (!(number >= 0) || number > 9007199254740991.0 ||
      number != static_cast<double>(static_cast<std::uint64_t>(number))) {
    return false;
  }
  out = static_cast<std::uint64_t>(number);
  return true;
}

void throw_type_error(JSCContext* context, const char* text) {
  jsc_context_throw_with_name(context, "TypeError", text);
}

// Calls `done` with an error text (or null) and numbers.
void call_done(JSCValue* done, const char* error, std::initializer_list<std::uint64_t> numbers,
               JSCValue* extra = nullptr) {
  JSCContext* context = jsc_value_get_context(done);
  std::vector<JSCValue*> values;
  values.push_back(error ? jsc_value_new_string(context, error) : jsc_value_new_null(context));
  for (std::uint64_t n : numbers)
    values.push_back(jsc_value_new_number(context, static_cast<double>(n)));
  if (extra) values.push_back(JSC_VALUE(g_object_ref(extra)));
  JSCValue* result = jsc_value_function_callv(done, values.size(), values.data());
  if (result) g_object_unref(result);
  for (JSCValue* value : values) g_object_unref(value);
}

GVariant* numbers_and_text(const std::vector<std::uint64_t>& numbers, const std::string& text) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("at"));
  for (std::uint64_t n : numbers) g_variant_builder_add(&list, "t", n);
  return g_variant_new("(ats)", &list, text.c_str());
}

// Reads "(ats)" answers.
bool read_answer(WebKitUserMessage* reply, std::vector<std::uint64_t>& numbers, std::string& text) {
  GVariant* params = webkit_user_message_get_parameters(reply);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ats)"))) return false;
  GVariant* list = g_variant_get_child_value(params, 0);
  gsize count = 0;
  const auto* values =
      static_cast<const guint64*>(g_variant_get_fixed_array(list, &count, sizeof(guint64)));
  numbers.assign(values, values + count);
  g_variant_unref(list);
  const char* got = nullptr;
  g_variant_get_child(params, 1, "&s", &got);
  text = got ? got : "";
  return true;
}

struct Pending {
  guint64 page_id;
  JSCValue* done;
  ~Pending() { g_object_unref(done); }
};

void on_opened(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  WebKitUserMessage* reply =
      webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, nullptr);
  std::vector<std::uint64_t> numbers;
  std::string text;
  if (!reply || !read_answer(reply, numbers, text)) {
    if (reply) g_object_unref(reply);
    return call_done(pending->done, "the shell did not answer the road's open", {});
  }
  GUnixFDList* fds = webkit_user_message_get_fd_list(reply);
  if (numbers.size() != 1 + kSlots || !fds || g_unix_fd_list_get_length(fds) != kSlots) {
    g_object_unref(reply);
    return call_done(pending->done, text.empty() ? "the shell gave no buffers" : text.c_str(), {});
  }
  auto slots = std::make_shared<PageSlots>();
  slots->generation = numbers[0];
  slots->token = text;
  for (std::size_t i = 0; i < kSlots; ++i) {
    const int fd = g_unix_fd_list_get(fds, static_cast<gint>(i), nullptr);
    auto mapping = std::make_unique<Mapping>();
    mapping->size = numbers[1 + i];
    if (fd >= 0) {
      mapping->memory = ::mmap(nullptr, mapping->size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      ::close(fd);
    }
    if (mapping->memory == MAP_FAILED) {
      g_object_unref(reply);
      return call_done(pending->done, "the road's buffers could not be mapped", {});
    }
    slots->slots[i] = std::move(mapping);
  }
  g_object_unref(reply);
  page_slots()[pending->page_id] = slots;
  JSCContext* context = jsc_value_get_context(pending->done);
  std::vector<JSCValue*> caps;
  for (std::size_t i = 0; i < kSlots; ++i)
    caps.push_back(jsc_value_new_number(context, static_cast<double>(numbers[1 + i])));
  GPtrArray* array = g_ptr_array_new();
  for (JSCValue* cap : caps) g_ptr_array_add(array, cap);
  JSCValue* list = jsc_value_new_array_from_garray(context, array);
  g_ptr_array_unref(array);
  for (JSCValue* cap : caps) g_object_unref(cap);
  call_done(pending->done, nullptr, {slots->generation}, list);
  g_object_unref(list);
}

void open_road(GPtrArray* args, Binding* binding) {
  JSCValue* done = arg(args, 0);
  if (!done || !jsc_value_is_function(done)) {
    return throw_type_error(jsc_context_get_current(), "open takes a function");
  }
  WebKitUserMessage* message = webkit_user_message_new("tg-road-open", numbers_and_text({}, ""));
  webkit_web_page_send_message_to_view(
      binding->page, message, nullptr, on_opened,
      new Pending{binding->page_id, JSC_VALUE(g_object_ref(done))});
}

void on_rung(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  WebKitUserMessage* reply =
      webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, nullptr);
  std::vector<std::uint64_t> numbers;
  std::string text;
  const bool read = reply && read_answer(reply, numbers, text);
  if (reply) g_object_unref(reply);
  if (!read) return call_done(pending->done, "the shell dropped the request: its page is gone", {});
  if (numbers.size() != 2)
    return call_done(pending->done, text.empty() ? "failed" : text.c_str(), {});
  call_done(pending->done, nullptr, {numbers[0], numbers[1]});
}

std::shared_ptr<PageSlots> slots_of(guint64 page_id, std::uint64_t generation) {
  auto it = page_slots().find(page_id);
  if (it == page_slots().end() || it->second->generation != generation) return nullptr;
  return it->second;
}

void ring(GPtrArray* args, Binding* binding) {
  JSCContext* context = jsc_context_get_current();
  std::uint64_t generation = 0, slot = 0, id = 0, method = 0;
  JSCValue* body = arg(args, 2);
  JSCValue* done = arg(args, 5);
  if (!as_count(arg(args, 0), generation) || !as_count(arg(args, 1), slot) || !body ||
      !jsc_value_is_typed_array(body) ||
      jsc_value_typed_array_get_type(body) != JSC_TYPED_ARRAY_UINT8 ||
      !as_count(arg(args, 3), id) || !as_count(arg(args, 4), method) || !done ||
      !jsc_value_is_function(done)) {
    return throw_type_error(
        context, "ring takes a generation, a slot, a Uint8Array, an id, a method and a function");
  }
  auto slots = slots_of(binding->page_id, generation);
  if (!slots) return call_done(done, "E_ACCESSDENIED", {});
  if (slot >= kSlots) return call_done(done, "E_INVALIDARG", {});
  gsize length = 0;
  const void* bytes = jsc_value_typed_array_get_data(body, &length);
  Mapping& mapping = *slots->slots[slot];
  if (length > mapping.size) return call_done(done, "E_INVALIDARG", {});
  if (length) std::memcpy(mapping.memory, bytes, length);
  WebKitUserMessage* message = webkit_user_message_new(
      "tg-road-ring", numbers_and_text({generation, slot, length, id, method}, slots->token));
  webkit_web_page_send_message_to_view(
      binding->page, message, nullptr, on_rung,
      new Pending{binding->page_id, JSC_VALUE(g_object_ref(done))});
}

JSCValue* read(GPtrArray* args, Binding* binding) {
  JSCContext* context = jsc_context_get_current();
  std::uint64_t generation = 0, slot = 0, offset = 0, length = 0;
  if (!as_count(arg(args, 0), generation) || !as_count(arg(args, 1), slot) ||
      !as_count(arg(args, 2), offset) || !as_count(arg(args, 3), length)) {
    throw_type_error(context, "read takes a generation, a slot, an offset and a length");
    return nullptr;
  }
  auto slots = slots_of(binding->page_id, generation);
  if (!slots || slot >= kSlots || offset > slots->slots[slot]->size ||
      length > slots->slots[slot]->size - offset) {
    jsc_context_throw(context, "no such bytes in the road's buffers");
    return nullptr;
  }
  JSCValue* into = arg(args, 4);
  JSCValue* target = nullptr;
  if (into && jsc_value_is_typed_array(into)) {
    if (jsc_value_typed_array_get_type(into) != JSC_TYPED_ARRAY_UINT8 ||
        jsc_value_typed_array_get_length(into) < length) {
      throw_type_error(context, "read's target is not a Uint8Array long enough");
      return nullptr;
    }
    target = JSC_VALUE(g_object_ref(into));
  } else {
    target = jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, length);
  }
  gsize room = 0;
  void* data = jsc_value_typed_array_get_data(target, &room);
  if (length)
    std::memcpy(data, static_cast<const std::uint8_t*>(slots->slots[slot]->memory) + offset,
                length);
  return target;
}

// Only a main frame showing a document of the app's own origin gets the road.
void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                              gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  const char* uri = webkit_frame_get_uri(frame);
  if (!uri || g_app_origin.empty() ||
      std::strncmp(uri, g_app_origin.c_str(), g_app_origin.size()) != 0)
    return;
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* road = jsc_value_new_object(context, nullptr, nullptr);
  auto add = [&](const char* name, GCallback callback, GType returns) {
    JSCValue* function = jsc_value_new_function_variadic(
        context, name, callback, new Binding{page, webkit_web_page_get_id(page)},
        [](gpointer b) { delete static_cast<Binding*>(b); }, returns);
    jsc_value_object_define_property_data(road, name, JSC_VALUE_PROPERTY_ENUMERABLE, function);
    g_object_unref(function);
  };
  add("open", G_CALLBACK(open_road), G_TYPE_NONE);
  add("ring", G_CALLBACK(ring), G_TYPE_NONE);
  add("read", G_CALLBACK(read), JSC_TYPE_VALUE);
  // Neither writable nor configurable: a page script cannot put another object in its place.
  JSCValue* global = jsc_context_get_global_object(context);
  jsc_value_object_define_property_data(global, kGlobalName, JSCValuePropertyFlags(0), road);
  g_object_unref(global);
  g_object_unref(road);
  g_object_unref(context);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(
    WebKitWebExtension*, const GVariant* user_data) {
  if (user_data && g_variant_is_of_type(const_cast<GVariant*>(user_data), G_VARIANT_TYPE("(s)"))) {
    const char* origin = nullptr;
    g_variant_get(const_cast<GVariant*>(user_data), "(&s)", &origin);
    g_app_origin = origin ? origin : "";
  }
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(on_window_object_cleared), nullptr);
}
