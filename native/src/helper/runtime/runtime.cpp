/*
 * Runs one script as the main module of a fresh V8 isolate and returns success or the text of its
 * failure. run_helper_script sets up the loop, the fatal words and the Runtime, loads the platform
 * and network scripts, then evaluates the module and drives the event loop before judging its
 * promise. Operations in flight live in pending_ under a number; a Completion carries that number
 * and settles the promise later. Failures that surface between turns are kept in failure_ or
 * heap_stopped_ and end the run.
 */
#include "helper/runtime/runtime.h"

#include <boost/asio/post.hpp>
#include <exception>

#include "helper/runtime/fatal_end.h"
#include "helper/runtime/runtime_impl.h"
#include "helper/runtime/v8_glue.h"
#include "url/url.h"

namespace tg::helper {
namespace {

constexpr std::string_view kStillWaiting =
    "the main module is still waiting, but no timer, operation or task is left to settle it";

// V8 calls this for a static import while the main module is instantiated. The empty result with a
// pending TypeError makes InstantiateModule fail, and run_main_module reports that error.
v8::MaybeLocal<v8::Module> refuse_import(v8::Local<v8::Context> context,
                                         v8::Local<v8::String> specifier, v8::Local<v8::FixedArray>,
                                         v8::Local<v8::Module>) {
  v8::Isolate* isolate = context->GetIsolate();
  throw_js(isolate, JsErrorClass::typeError,
           "the helper host loads no other module (" + utf8_of(isolate, specifier) + ")");
  return {};
}

// The run's text when the heap callback stopped it (the number is the real ceiling's, whatever
// a test lowered it to).
std::string heap_stop_text(const std::string& name) {
  return "helper: " + name + " reached the V8 heap's ceiling (" +
         std::to_string(kHeapCeilingBytes >> 20) + " MB) and was stopped";
}

}  // namespace

std::string operation_fault(std::string_view op, const std::exception& fault) {
  std::string text = "helper: ";
  text += op.empty() ? std::string_view("an operation") : op;
  text += " failed inside: ";
  text += fault.what();
  return text;
}

// --- OpScope and Completion

v8::Local<v8::Context> OpScope::context() const {
  return runtime_.context();
}
OpState& OpScope::state() const {
  return runtime_.state();
}
ResourceTable& OpScope::resources() const {
  return runtime_.resources();
}
boost::asio::io_context& OpScope::io() const {
  return runtime_.io();
}

// The operation this object held is forgotten before the other's is taken over. The source is left
// null so that its destructor does not forget the one just moved.
Completion& Completion::operator=(Completion&& other) noexcept {
  if (this != &other) {
    if (runtime_ != nullptr) runtime_->forget(id_);
    runtime_ = other.runtime_;
    id_ = other.id_;
    other.runtime_ = nullptr;
  }
  return *this;
}

Completion::~Completion() {
  if (runtime_ != nullptr) runtime_->forget(id_);
}

// runtime_ is cleared before settling, so a second resolve or reject, or the destructor, finds
// nothing left to do. reject works the same way, with a build step that makes the error inside the
// runtime's scopes.
void Completion::resolve(Build build) {
  if (runtime_ == nullptr) return;
  Runtime* runtime = std::exchange(runtime_, nullptr);
  runtime->settle(id_, true, build);
}

void Completion::reject(JsErrorClass cls, std::string message) {
  if (runtime_ == nullptr) return;
  Runtime* runtime = std::exchange(runtime_, nullptr);
  runtime->settle(
      id_, false,
      [cls, message = std::move(message)](v8::Isolate* isolate, v8::Local<v8::Context>) {
        return js_error(isolate, cls, message);
      });
}

// --- the runtime's life

Runtime::Runtime(const RuntimeOptions& options, std::vector<Extension> extensions,
                 std::unique_ptr<boost::asio::io_context> io)
    : options_(options), extensions_(std::move(extensions)), io_(std::move(io)) {
  init_v8();
  // Typed arrays live outside the V8 heap; the same ceiling keeps them from growing unseen.
  allocator_ = capped_allocator(options_.heap_max_bytes);
  v8::Isolate::CreateParams params;
  // The isolate keeps this raw pointer, so allocator_ has to live until dispose_isolate has run in
  // the destructor.
  params.array_buffer_allocator = allocator_.get();
  params.constraints.ConfigureDefaultsFromHeapSize(0, options_.heap_max_bytes);
  isolate_ = v8::Isolate::New(params);
  isolate_->Enter();
  isolate_->SetData(0, this);
  // Promise reactions wait for an explicit checkpoint, so failures are judged at known points and
  // not in the middle of an operation.
  isolate_->SetMicrotasksPolicy(v8::MicrotasksPolicy::kExplicit);
  isolate_->SetPromiseRejectCallback(&Runtime::on_promise_reject);
  isolate_->AddMessageListenerWithErrorLevel(&Runtime::on_message, v8::Isolate::kMessageError);
  isolate_->AddNearHeapLimitCallback(&Runtime::near_heap_limit, this);
  install_fatal_handlers(isolate_);
  // V8 posts from its worker threads: the news reaches the loop as one empty I/O handler.
  watch_v8(isolate_, [this] {
    // Many posts share one wake-up: just the thread that flips the flag from false posts a
    // handler, and the handler clears the flag on the loop so that later news posts again.
    if (!wake_posted_.exchange(true)) {
      boost::asio::post(*io_, [this] { wake_posted_.store(false); });
    }
  });

  for (auto& extension : extensions_) {
    if (extension.state) extension.state(state_);
  }
  v8::HandleScope scope(isolate_);
  auto context = v8::Context::New(isolate_);
  context_.Reset(isolate_, context);
  context->Enter();
  timer_key_.Reset(isolate_, v8::Private::New(isolate_, js_text(isolate_, "tg.timer")));
  install_core();
}

Runtime::~Runtime() {
  // Resources may own I/O objects of the loop: they go first, then the loop with every
  // handler still queued (their completions forget themselves), then the V8 handles.
  unwatch_v8(isolate_);
  resources_.clear();
  // The network record keeps idle connections on the loop: they go before the loop does.
  if (auto* net = state_.try_borrow<std::shared_ptr<net::Net>>(); net != nullptr && *net) {
    (*net)->drop_network();
  }
  io_.reset();
  dropping_ = true;
  timers_.clear();
  timer_queue_.clear();
  pending_.clear();
  unhandled_.clear();
  main_evaluation_.Reset();
  timer_key_.Reset();
  {
    v8::HandleScope scope(isolate_);
    context()->Exit();
  }
  context_.Reset();
  isolate_->RemoveNearHeapLimitCallback(&Runtime::near_heap_limit, 0);
  isolate_->Exit();
  dispose_isolate(isolate_);
}

std::size_t Runtime::near_heap_limit(void* data, std::size_t current, std::size_t) {
  // Runs inside V8's memory management: only the flag and the thread-safe termination.
  auto* runtime = static_cast<Runtime*>(data);
  runtime->heap_stopped_.store(true);
  runtime->isolate_->TerminateExecution();
  return current + kHeapGraceBytes;  // room in which the terminated script unwinds
}

// Keeps the list of rejections that still lack a handler. V8 reports a rejection at once, but a
// handler may follow in the same turn, as in `const p = Promise.reject(1); p.catch(f)`; the second
// event then takes the entry out before checkpoint judges the list.
void Runtime::on_promise_reject(v8::PromiseRejectMessage message) {
  auto promise = message.GetPromise();
  v8::Isolate* isolate = promise->GetIsolate();
  Runtime& runtime = of(isolate);
  switch (message.GetEvent()) {
    case v8::kPromiseRejectWithNoHandler:
      runtime.unhandled_.emplace_back(v8::Global<v8::Promise>(isolate, promise),
                                      v8::Global<v8::Value>(isolate, message.GetValue()));
      break;
    case v8::kPromiseHandlerAddedAfterReject:
      std::erase_if(runtime.unhandled_, [&](const auto& entry) { return entry.first == promise; });
      break;
    default:
      break;
  }
}

void Runtime::on_message(v8::Local<v8::Message>, v8::Local<v8::Value> error) {
  // Reached only by exceptions no TryCatch of ours saw: those of queued microtask callbacks.
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  Runtime& runtime = of(isolate);
  if (runtime.heap_stopped() || isolate->IsExecutionTerminating()) return;
  runtime.fail("Uncaught " + render_exception(isolate, runtime.context(), error));
}

// --- scripts

Result<void> Runtime::run_classic(std::string_view name, std::string_view code) {
  v8::HandleScope scope(isolate_);
  auto context = this->context();
  v8::TryCatch caught(isolate_);
  v8::ScriptOrigin origin(isolate_, js_text(isolate_, name));
  v8::Local<v8::Script> script;
  if (!v8::Script::Compile(context, js_text(isolate_, code), &origin).ToLocal(&script)) {
    return Error{render_caught(isolate_, context, caught)};
  }
  if (script->Run(context).IsEmpty()) {
    if (caught.HasTerminated() || heap_stopped()) return Error{"the script was terminated"};
    return Error{render_caught(isolate_, context, caught)};
  }
  // Microtasks the script queued run here, so a rejection it left unhandled fails the load. A heap
  // stop ends the checkpoint without setting failure_, hence the fallback text.
  if (!checkpoint()) return Error{failure_.value_or("the script was terminated")};
  return {};
}

Result<void> Runtime::run_main_module(std::string_view specifier, std::string_view code) {
  v8::HandleScope scope(isolate_);
  auto context = this->context();
  v8::Local<v8::Promise> evaluation;
  {
    // Errors caught by an open TryCatch do not reach on_message, so this one is closed before the
    // event loop starts.
    v8::TryCatch caught(isolate_);
    v8::ScriptOrigin origin(isolate_, js_text(isolate_, specifier), 0, 0, false, -1,
                            v8::Local<v8::Value>(), false, false, true);
    v8::ScriptCompiler::Source source(js_text(isolate_, code), origin);
    v8::Local<v8::Module> module;
    if (!v8::ScriptCompiler::CompileModule(isolate_, &source).ToLocal(&module) ||
        !module->InstantiateModule(context, &refuse_import).FromMaybe(false)) {
      return Error{"Uncaught " + render_caught(isolate_, context, caught)};
    }
    v8::Local<v8::Value> result;
    if (!module->Evaluate(context).ToLocal(&result)) {
      if (caught.HasTerminated() || heap_stopped()) return Error{"the script was terminated"};
      return Error{"Uncaught " + render_caught(isolate_, context, caught)};
    }
    evaluation = result.As<v8::Promise>();
    // Stored before the first checkpoint, so judge_rejections can recognise a rejection raised
    // during Evaluate as the module's own. Evaluate answers a rejected promise when the module
    // throws, so that case does not show in the TryCatch.
    main_evaluation_.Reset(isolate_, evaluation);
  }
  event_loop();
  // The order matters: after a failure or a heap stop the promise may still be pending, and
  // judging it first would report a module that is merely waiting.
  if (failure_) return Error{*failure_};
  if (heap_stopped()) return Error{"the script was terminated"};
  switch (evaluation->State()) {
    case v8::Promise::kPending:
      return Error{std::string(kStillWaiting)};
    case v8::Promise::kRejected:
      return Error{"Uncaught " + render_exception(isolate_, context, evaluation->Result())};
    case v8::Promise::kFulfilled:
      break;
  }
  return {};
}

// --- judgement

bool Runtime::checkpoint() {
  // Answers whether the run may go on. Microtasks are drained before judging, so a handler
  // attached in one of them still saves a rejected promise. A heap stop returns early because
  // rendering an error may need to run script.
  if (ended()) return false;
  isolate_->PerformMicrotaskCheckpoint();
  if (heap_stopped()) return false;
  if (isolate_->IsExecutionTerminating()) {
    fail("the script was terminated");
    return false;
  }
  judge_rejections();
  judge_main_module();
  return !ended();
}

void Runtime::judge_rejections() {
  if (unhandled_.empty()) return;
  v8::HandleScope scope(isolate_);
  // The list is taken over first: rendering a reason may run a script's getter, and a rejection
  // there appends to unhandled_. Just the first rejection that is not the main module's is
  // reported; the rest go with the local list.
  auto rejections = std::move(unhandled_);
  unhandled_.clear();
  for (auto& [promise, reason] : rejections) {
    // The main module's own rejection is judged as its outcome, with its own words.
    if (!main_evaluation_.IsEmpty() && promise == main_evaluation_) continue;
    fail("Uncaught (in promise) " + render_exception(isolate_, context(), reason.Get(isolate_)));
    return;
  }
}

void Runtime::judge_main_module() {
  if (main_evaluation_.IsEmpty()) return;
  v8::HandleScope scope(isolate_);
  auto evaluation = main_evaluation_.Get(isolate_);
  if (evaluation->State() == v8::Promise::kRejected) {
    fail("Uncaught " + render_exception(isolate_, context(), evaluation->Result()));
  }
}

void Runtime::fail_uncaught(const v8::TryCatch& caught) {
  if (caught.HasTerminated() || heap_stopped()) return;
  fail("Uncaught " + render_caught(isolate_, context(), caught));
}

// --- asynchronous operations

Completion Runtime::begin_async(v8::Local<v8::Promise::Resolver> resolver) {
  // The Global keeps the resolver alive after the caller's HandleScope has closed. Numbers count
  // up and are not reused, so a late settle cannot hit another operation.
  const std::uint64_t id = next_op_++;
  pending_.emplace(id, v8::Global<v8::Promise::Resolver>(isolate_, resolver));
  return Completion(this, id);
}

void Runtime::settle(std::uint64_t id, bool fulfil, const Completion::Build& build) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  // Taken out of pending_ before build runs, so a nested or second settle of this number finds
  // nothing. When the run has ended, the promise is left unsettled.
  v8::Global<v8::Promise::Resolver> held = std::move(it->second);
  pending_.erase(it);
  if (ended()) return;
  v8::HandleScope scope(isolate_);
  auto context = this->context();
  auto resolver = held.Get(isolate_);
  v8::TryCatch caught(isolate_);
  v8::Local<v8::Value> value;
  try {
    value = build(isolate_, context);
  } catch (const std::exception& fault) {
    // A C++ failure while making the answer is the operation's error, never V8's problem.
    value = js_error(isolate_, JsErrorClass::error, operation_fault({}, fault));
    fulfil = false;
  }
  // A JavaScript exception thrown while building becomes the rejection reason. A termination is
  // nothing a script could handle, so the promise stays pending then.
  if (caught.HasCaught()) {
    if (caught.HasTerminated()) return;
    fulfil = false;
    value = caught.Exception();
    caught.Reset();
  }
  if (value.IsEmpty()) value = v8::Undefined(isolate_);
  // The reactions run when the loop next runs microtasks, never inside a script's call.
  settled((fulfil ? resolver->Resolve(context, value) : resolver->Reject(context, value)));
}

// --- the one entry

Result<void> run_helper_script(ScriptRun run, const RuntimeOptions& options) {
  std::unique_ptr<boost::asio::io_context> io;
  try {
    // The hint 1 says that one thread runs the loop; V8's worker threads may still post to it.
    io = std::make_unique<boost::asio::io_context>(1);
  } catch (const std::exception& cause) {
    return Error{std::string("helper: no asynchronous runtime: ") + cause.what()};
  }

  // Should V8 end the process itself, it ends it as this run's heap stop would.
  std::string words = heap_stop_text(run.name);
  if (!run.fatal_note.empty()) words += "\n" + run.fatal_note;
  // Declared before the runtime and so destroyed after it: the words also cover a fatal end while
  // the isolate is created or torn down.
  FatalWords fatal_words(std::move(words));

  std::vector<Extension> extensions;
  extensions.push_back(platform_extension(std::move(run.net)));
  extensions.push_back(std::move(run.caller));
  Runtime runtime(options, std::move(extensions), std::move(io));

  if (auto loaded = runtime.run_classic("tg:helper/platform.js",
                                        options.platform_script.value_or(platform_script()));
      !loaded) {
    return Error{"helper: the platform did not load: " + loaded.error()};
  }
  if (auto loaded =
          runtime.run_classic("tg:helper/net.js", options.net_script.value_or(net_script()));
      !loaded) {
    return Error{"helper: the network did not load: " + loaded.error()};
  }
  auto specifier = parse_url("tg-helper:///" + run.name);
  if (!specifier) return Error{"helper: " + specifier.error()};

  auto outcome = runtime.run_main_module(specifier->href(), run.code);
  // Checked before the outcome, because a heap stop also shows up there as a plain termination and
  // would lose its own wording.
  if (runtime.heap_stopped()) {
    return Error{heap_stop_text(run.name)};
  }
  if (!outcome) return Error{"helper: " + run.name + ": " + outcome.error()};
  return {};
}

}  // namespace tg::helper
