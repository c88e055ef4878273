/*
 * Carries text and errors between C++ and V8 and turns a thrown value into the text a failed run
 * reports. Conversions here give a fallback instead of failing: empty text, or a fixed phrase for
 * an exception that cannot be shown. render_caught builds on render_exception and adds a source
 * position when the text has no frame of its own.
 */
#include "helper/runtime/js_values.h"

namespace tg::helper {

v8::Local<v8::String> js_text(v8::Isolate* isolate, std::string_view text) {
  v8::Local<v8::String> out;
  // The length is checked before the cast to int, so an oversized text never reaches NewFromUtf8
  // with a wrapped size.
  if (text.size() <= static_cast<std::size_t>(v8::String::kMaxLength) &&
      v8::String::NewFromUtf8(isolate, text.data(), v8::NewStringType::kNormal,
                              static_cast<int>(text.size()))
          .ToLocal(&out)) {
    return out;
  }
  return v8::String::Empty(isolate);
}

std::string utf8_of(v8::Isolate* isolate, v8::Local<v8::Value> value) {
  v8::String::Utf8Value utf8(isolate, value);
  if (*utf8 == nullptr) return {};
  return std::string(*utf8, static_cast<std::size_t>(utf8.length()));
}

v8::Local<v8::Value> js_error(v8::Isolate* isolate, JsErrorClass cls, std::string_view message) {
  auto text = js_text(isolate, message);
  switch (cls) {
    case JsErrorClass::typeError:
      return v8::Exception::TypeError(text);
    case JsErrorClass::rangeError:
      return v8::Exception::RangeError(text);
    case JsErrorClass::error:
      break;
  }
  return v8::Exception::Error(text);
}

void throw_js(v8::Isolate* isolate, JsErrorClass cls, std::string_view message) {
  isolate->ThrowException(js_error(isolate, cls, message));
}

std::string render_exception(v8::Isolate* isolate, v8::Local<v8::Context> context,
                             v8::Local<v8::Value> exception) {
  // Reading a property can run a getter that throws again: that must not escape.
  v8::TryCatch guard(isolate);
  // A thrown primitive, such as `throw 5`, has no stack and goes straight to the detail string. A
  // `stack` that is not a string, or is empty, falls through the same way.
  if (exception->IsObject()) {
    auto object = exception.As<v8::Object>();
    v8::Local<v8::Value> stack;
    if (object->Get(context, js_text(isolate, "stack")).ToLocal(&stack) && stack->IsString()) {
      std::string text = utf8_of(isolate, stack);
      if (!text.empty()) return text;
    }
  }
  v8::Local<v8::String> detail;
  if (exception->ToDetailString(context).ToLocal(&detail)) return utf8_of(isolate, detail);
  return "an exception that could not be shown";
}

std::string render_caught(v8::Isolate* isolate, v8::Local<v8::Context> context,
                          const v8::TryCatch& caught) {
  std::string text = render_exception(isolate, context, caught.Exception());
  v8::Local<v8::Message> message = caught.Message();
  if (message.IsEmpty() || text.find("\n    at ") != std::string::npos ||
      !message->GetScriptResourceName()->IsString()) {
    return text;
  }
  // Compile errors carry no frames; the message still knows where the parser stopped.
  const int line = message->GetLineNumber(context).FromMaybe(0);
  const int column = message->GetStartColumn(context).FromMaybe(0) + 1;
  return text + "\n    at " + utf8_of(isolate, message->GetScriptResourceName()) + ":" +
         std::to_string(line) + ":" + std::to_string(column);
}

}  // namespace tg::helper
