// The two self-test runners: a fresh work folder per run, the helper host with the runner's
// two operations, the result cell, and the folder removed after a pass or kept after a
// failure.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <system_error>

#include "base/utf8.h"
#include "helper/runtime/runtime.h"
#include "helper/selftest/bundles.h"
#include "helper/selftest/runner_core.h"

namespace tg::helper {
namespace {

namespace fs = std::filesystem;

// Filled by the script's result operation; the runner empties it after the run.
using ResultCell = std::shared_ptr<std::optional<std::string>>;

// The operation state holds a copy of this record, while the runner keeps its own pointer to the
// same cell. A sentence written through the copy is therefore still readable after the run has
// ended.
struct OfflineRun {
  std::string dir;
  ResultCell result;
};

// Owns its strings and accounts, since it is filled from a view and a pointer that belong to the
// caller. An empty sign_in reaches the script as null.
struct ServiceRun {
  std::string dir;
  std::string shelf;
  std::optional<SignInAccounts> sign_in;
  ResultCell result;
};

// What one runner says in its texts.
struct Flavour {
  std::string_view prefix;       // "helper selftest: "
  std::string_view folder_stem;  // "selftest-"
  std::string_view kept;         // "replica kept in " or "replicas kept in "
  std::string_view script_name;  // "selftest.js"
};

constexpr Flavour kOffline{"helper selftest: ", "selftest-", "replica kept in ", "selftest.js"};
// The folder stem here also begins with the offline one, so a pattern such as "selftest-*" matches
// the folders of both runners.
constexpr Flavour kService{"helper selftest-sync: ", "selftest-sync-", "replicas kept in ",
                           "selftestSync.js"};

// Takes an errno value and gives its text through the generic category, whose codes are the POSIX
// ones.
std::string cause_of(int error) {
  return std::generic_category().message(error);
}

// The sentence as JavaScript's String conversion gives it.
std::optional<std::string> sentence_of(OpScope& call) {
  // String is looked up on the global object at call time, so a script that has replaced it gets
  // its own version called. A lookup or call that throws, or a String that is no function, gives
  // an empty answer.
  auto context = call.context();
  v8::Local<v8::Value> string_fn;
  if (!context->Global()->Get(context, js_text(call.isolate(), "String")).ToLocal(&string_fn) ||
      !string_fn->IsFunction()) {
    return std::nullopt;
  }
  v8::Local<v8::Value> argv[] = {call.arg(0)};
  v8::Local<v8::Value> text;
  if (!string_fn.As<v8::Function>()
           ->Call(context, v8::Undefined(call.isolate()), 1, argv)
           .ToLocal(&text)) {
    return std::nullopt;
  }
  return utf8_of(call.isolate(), text);
}

void offline_dir(OpScope& call) {
  call.answer(js_text(call.isolate(), call.state().borrow<OfflineRun>().dir));
}

// The cell is written only when the conversion succeeded. Otherwise it keeps what it held, and if
// that is nothing, conclude reports a script that ended without passing. A second successful call
// replaces the first sentence.
void offline_passed(OpScope& call) {
  if (auto sentence = sentence_of(call)) *call.state().borrow<OfflineRun>().result = *sentence;
}

// A missing recovery code leaves the property out altogether, so a script testing with "in" sees
// no recoveryCode rather than an undefined one.
v8::Local<v8::Value> account_object(OpScope& call, const SelftestAccount& account) {
  auto isolate = call.isolate();
  auto object = v8::Object::New(isolate);
  settled(object->CreateDataProperty(call.context(), js_text(isolate, "email"),
                                     js_text(isolate, account.email)));
  if (account.recovery_code) {
    settled(object->CreateDataProperty(call.context(), js_text(isolate, "recoveryCode"),
                                       js_text(isolate, *account.recovery_code)));
  }
  return object;
}

// Builds one object with dir, shelf and signIn. The signIn property is always set, so the script
// can tell "no accounts" by comparing it with null.
void service_args(OpScope& call) {
  auto isolate = call.isolate();
  auto context = call.context();
  const ServiceRun& run = call.state().borrow<ServiceRun>();
  auto args = v8::Object::New(isolate);
  settled(args->CreateDataProperty(context, js_text(isolate, "dir"), js_text(isolate, run.dir)));
  settled(
      args->CreateDataProperty(context, js_text(isolate, "shelf"), js_text(isolate, run.shelf)));
  v8::Local<v8::Value> sign_in = v8::Null(isolate);
  if (run.sign_in) {
    auto object = v8::Object::New(isolate);
    settled(object->CreateDataProperty(context, js_text(isolate, "password"),
                                       js_text(isolate, run.sign_in->password)));
    settled(object->CreateDataProperty(context, js_text(isolate, "plain"),
                                       account_object(call, run.sign_in->plain)));
    settled(object->CreateDataProperty(context, js_text(isolate, "owner"),
                                       account_object(call, run.sign_in->owner)));
    sign_in = object;
  }
  settled(args->CreateDataProperty(context, js_text(isolate, "signIn"), sign_in));
  call.answer(args);
}

// Unlike the offline operation, this one converts nothing: a number or an object is refused with a
// TypeError and the cell stays as it was.
void service_passed(OpScope& call) {
  if (!call.arg(0)->IsString()) return call.fail(JsErrorClass::typeError, "expected String");
  *call.state().borrow<ServiceRun>().result = utf8_of(call.isolate(), call.arg(0));
}

// Steps 1 to 5: the work folder, made fresh, as its canonical UTF-8 path.
Result<std::string> make_work_folder(const fs::path& folder, const Flavour& flavour) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) {
    return Error{std::string(flavour.prefix) + "cannot make " + folder.string() + ": " +
                 error.message()};
  }
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives a negative count, which is raised to 0 so the name keeps its
  // plain "stem, pid, dash, digits" form. Process 4242 at 1700000000 seconds makes
  // "selftest-4242-1700000000000000000" for the offline run.
  const auto nanos = std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
  const fs::path work = folder / (std::string(flavour.folder_stem) + std::to_string(::getpid()) +
                                  "-" + std::to_string(nanos));
  // The folder itself, not its parents; one that exists already is a clash with another run.
  if (::mkdir(work.c_str(), 0700) != 0) {
    return Error{std::string(flavour.prefix) + "cannot make " + work.string() + ": " +
                 cause_of(errno)};
  }
  // Must follow mkdir, because canonical fails on a path that does not exist. The result is
  // absolute and free of symbolic links, so the removal in conclude does not depend on the working
  // directory.
  const fs::path canonical = fs::canonical(work, error);
  if (error) return Error{std::string(flavour.prefix) + work.string() + ": " + error.message()};
  std::string dir = canonical.string();
  // The path goes to the script as JavaScript text, and bytes that are not UTF-8 could not be
  // carried there unchanged.
  if (!is_valid_utf8(dir)) return Error{std::string(flavour.prefix) + dir + " is not UTF-8"};
  return dir;
}

// The line under a failed run's text that names the folder left behind.
std::string kept_note(const Flavour& flavour, const std::string& dir) {
  return "(" + std::string(flavour.kept) + dir + ")";
}

// Steps 8 and 9: the answer from the run's outcome and the result cell.
Result<std::string> conclude(const Flavour& flavour, const std::string& dir, Result<void> ran,
                             const ResultCell& cell) {
  // Moving from an optional leaves it engaged with a moved-from string, so the reset is what
  // really empties the shared cell.
  std::optional<std::string> sentence = std::move(*cell);
  cell->reset();
  // The run's own failure is tested before the sentence: a script that reports its pass and then
  // fails still counts as failed, and its folder is kept.
  if (!ran) return Error{ran.error() + "\n" + kept_note(flavour, dir)};
  if (!sentence) {
    return Error{std::string(flavour.prefix) + "the script ended without passing its checks (" +
                 std::string(flavour.kept) + dir + ")"};
  }
  std::error_code error;
  // Reached only after a clean run with a sentence. A folder that cannot be removed turns the pass
  // into an error, and the sentence is dropped.
  fs::remove_all(dir, error);
  if (error) {
    return Error{std::string(flavour.prefix) + "passed, but " + dir +
                 " could not be removed: " + error.message()};
  }
  return std::move(*sentence);
}

}  // namespace

// The cell is made before the run and read after it, so conclude sees whatever the script reported
// last. If the work folder cannot be made, no script is started.
Result<std::string> run_selftest_bundle(const fs::path& folder, std::string_view bundle) {
  auto dir = make_work_folder(folder, kOffline);
  if (!dir) return Error{dir.error()};
  auto cell = std::make_shared<std::optional<std::string>>();
  ScriptRun run;
  run.name = kOffline.script_name;
  run.code = bundle;
  run.caller.name = "tg_helper_caller";
  run.caller.ops = {
      {"op_helper_selftest_dir", OpKind::sync, false, &offline_dir, nullptr},
      {"op_helper_selftest_passed", OpKind::sync, true, &offline_passed, nullptr},
  };
  // The lambda's record is const when called, so the state receives a copy; the shared pointer
  // inside still leads to the cell that conclude reads.
  run.caller.state = [record = OfflineRun{*dir, cell}](OpState& state) { state.put(record); };
  run.fatal_note = kept_note(kOffline, *dir);
  auto ran = run_helper_script(std::move(run));
  return conclude(kOffline, *dir, std::move(ran), cell);
}

// Follows the same course as the offline runner, with a network and a record of arguments added. A
// null sign_in means no accounts; otherwise they are copied, and the caller's object is not
// referred to by the record.
Result<std::string> run_selftest_sync_bundle(const fs::path& folder, net::Net net,
                                             std::string_view shelf, const SignInAccounts* sign_in,
                                             std::string_view bundle) {
  auto dir = make_work_folder(folder, kService);
  if (!dir) return Error{dir.error()};
  auto cell = std::make_shared<std::optional<std::string>>();
  ServiceRun record{*dir, std::string(shelf), std::nullopt, cell};
  if (sign_in != nullptr) record.sign_in = *sign_in;
  ScriptRun run;
  run.name = kService.script_name;
  run.code = bundle;
  run.caller.name = "tg_helper_caller";
  run.caller.ops = {
      {"op_helper_selftest_sync_args", OpKind::sync, false, &service_args, nullptr},
      {"op_helper_selftest_sync_passed", OpKind::sync, true, &service_passed, nullptr},
  };
  run.caller.state = [record = std::move(record)](OpState& state) { state.put(record); };
  run.net = std::move(net);
  run.fatal_note = kept_note(kService, *dir);
  auto ran = run_helper_script(std::move(run));
  return conclude(kService, *dir, std::move(ran), cell);
}

Result<std::string> run_selftest(const fs::path& folder) {
  return run_selftest_bundle(folder, selftest_bundle());
}

Result<std::string> run_selftest_sync(const fs::path& folder, net::Net net, std::string_view shelf,
                                      const SignInAccounts* sign_in) {
  return run_selftest_sync_bundle(folder, std::move(net), shelf, sign_in, selftest_sync_bundle());
}

}  // namespace tg::helper
