// Small modules through the real runtime: the outcome texts, timers, operations, bytes,
// cancellation and the heap stop.
#include <gtest/gtest.h>

#include "helper_test_ops.h"

namespace {

using tg::helper::RuntimeOptions;
using tg::helper::testing::run_module;
using Lines = std::vector<std::string>;

// One small module and its whole outcome. The lines are compared for failing runs too, so a row
// can show what was recorded before the error.
struct Case {
  std::string name;
  std::string code;
  std::string error;  // exact; empty when the run must succeed
  Lines lines;
};

// Makes GoogleTest print the row's name instead of the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

std::vector<Case> cases() {
  // Several rows turn on order. Timers t0a and t0b are due together and run as created, after the
  // synchronous code and the microtasks. An operation settled within its own call still waits its
  // turn: the caller's code comes first, then the microtask queued earlier, then the result. In
  // core.createTimer the last two arguments choose repeating and keeping the loop alive, so "true,
  // false" is an interval that does not hold the run open.
  return {
      {"a module that ends succeeds", "record('ran');", "", {"ran"}},
      {"a top-level throw is the run's error",
       "throw new Error('boom');",
       "helper: t.js: Uncaught Error: boom\n    at tg-helper:///t.js:2:7",
       {}},
      {"a rejected top-level await carries the async frames",
       "async function main() { await null; throw new TypeError('late'); }\nawait main();",
       "helper: t.js: Uncaught TypeError: late\n    at main (tg-helper:///t.js:2:43)\n"
       "    at async tg-helper:///t.js:3:1",
       {}},
      {"an unhandled rejection fails the run even after a pass was recorded",
       "record('passed'); await null; Promise.reject(new Error('nobody listens'));",
       "helper: t.js: Uncaught (in promise) Error: nobody listens\n    at tg-helper:///t.js:2:46",
       {"passed"}},
      {"a rejection handled before the turn ends is not unhandled",
       "const p = Promise.reject(new Error('x')); await null; p.catch(() => record('caught'));",
       "",
       {"caught"}},
      {"a main module still waiting with no work left fails",
       "record('before'); await new Promise(() => {}); record('never');",
       "helper: t.js: the main module is still waiting, but no timer, operation or task is left "
       "to settle it",
       {"before"}},
      // The delays are far apart so that a slow machine (a sanitizer build under load) cannot
      // let one statement's time reorder timers whose due times differ.
      {"timers run by due time, then by creation; microtasks first",
       "setTimeout(() => record('t400'), 400); setTimeout(() => record('t0a'), 0);\n"
       "const gone = setTimeout(() => record('cleared'), 100); "
       "setTimeout(() => record('t200'), 200);\n"
       "setTimeout(() => record('t0b')); clearTimeout(gone);\n"
       "setTimeout((a, b) => record(a + b), 600, 'args', '!');\n"
       "queueMicrotask(() => record('micro')); record('sync');",
       "",
       {"sync", "micro", "t0a", "t0b", "t200", "t400", "args!"}},
      {"an interval repeats until cleared; an unrefed timer keeps nothing alive",
       // The unrefed timer is far off: a near one could come due between the ticks on a
       // loaded machine.
       "let n = 0; const every = setInterval(() => { record('tick ' + ++n); if (n === 3) "
       "clearInterval(every); }, 1);\n"
       "core.createTimer(() => record('unrefed'), 60000, undefined, false, false);",
       "",
       {"tick 1", "tick 2", "tick 3"}},
      {"an asynchronous operation resolves from the loop",
       "record(await ops.op_test_sleep(5, null)); record('after');",
       "",
       {"slept 5", "after"}},
      {"an operation settled inside its call resolves after the caller's code",
       "queueMicrotask(() => record('queued before'));\n"
       "const settled = ops.op_test_sleep(-1, null).then((v) => record(v)); record('caller');\n"
       "await settled;",
       "",
       {"caller", "queued before", "at once"}},
      {"a promise an operation keeps in its state is dropped with the runtime",
       "ops.op_test_hold().then(() => record('never')); record('left pending');",
       "",
       {"left pending"}},
      {"closing a cancel handle cancels what waits on it",
       "const handle = core.createCancelHandle();\n"
       "const sleeping = ops.op_test_sleep(60000, handle);\n"
       "setTimeout(() => core.tryClose(handle), 1);\n"
       "try { await sleeping; } catch (e) { record(String(e)); }\n"
       "core.tryClose(handle); core.tryClose(4242); core.tryClose('x'); record('closed twice');",
       "",
       {"Error: op_test_sleep: cancelled", "closed twice"}},
      {"an operation left pending does not hold a failed run",
       "ops.op_test_sleep(60000, null); setTimeout(() => { throw new RangeError('in a timer'); });",
       "helper: t.js: Uncaught RangeError: in a timer\n    at tg-helper:///t.js:2:58",
       {}},
      {"a throwing microtask callback fails the run",
       "queueMicrotask(() => { throw new Error('in a microtask'); });",
       "helper: t.js: Uncaught Error: in a microtask\n    at tg-helper:///t.js:2:30",
       {}},
      {"byte arrays pass both ways, views by their own range",
       "record(ops.op_test_reverse(new Uint8Array([1, 2, 3, 250])).join());\n"
       "const view = new Uint8Array([9, 1, 2, 9]).subarray(1, 3);\n"
       "const back = ops.op_test_reverse(view); record(back.join() + ' ' + (back instanceof "
       "Uint8Array));\n"
       "record(core.decode(core.encode('é😀\\ud800')) === 'é😀\\ufffd');",
       "",
       {"250,3,2,1", "2,1 true", "true"}},
      {"settling from inside tryClose waits until the script is back in the loop",
       "const handle = core.createCancelHandle();\n"
       "const waiting = ops.op_test_until_closed(handle).catch((e) => record('rejected: ' + "
       "e.message));\n"
       "queueMicrotask(() => record('microtask queued before tryClose'));\n"
       "core.tryClose(handle); record('statement after tryClose');\n"
       "await waiting;",
       "",
       {"statement after tryClose", "microtask queued before tryClose", "rejected: closed"}},
      {"a C++ exception of an operation is the operation's error",
       "try { ops.op_test_fault(); } catch (e) { record(e.name + ': ' + e.message); }\n"
       "await ops.op_test_fault_async(false).catch((e) => record(e.message));\n"
       "await ops.op_test_fault_async(true).catch((e) => record(e.message));\n"
       "record('still running');",
       "",
       {"Error: helper: op_test_fault failed inside: fault in the body",
        "helper: op_test_fault_async failed inside: fault in the body",
        "helper: an operation failed inside: fault while answering", "still running"}},
      {"Atomics.waitAsync ends by its timeout and by a notify",
       "const cells = new Int32Array(new SharedArrayBuffer(8));\n"
       "record(await Atomics.waitAsync(cells, 0, 0, 20).value);\n"
       "const woken = Atomics.waitAsync(cells, 1, 0);\n"
       "setTimeout(() => Atomics.notify(cells, 1), 5); record(await woken.value);",
       "",
       {"timed-out", "ok"}},
      {"a pending operation with nothing behind it and an unrefed interval end the run",
       "const held = ops.op_test_hold();\n"
       "core.createTimer(() => {}, 1, undefined, true, false);\n"
       "record('waiting'); await held;",
       "helper: t.js: the main module is still waiting, but no timer, operation or task is left "
       "to settle it",
       {"waiting"}},
      {"an unrefed interval runs while real I/O keeps the loop alive",
       // The operation ends only once the interval has ticked a few times (never after a
       // while: a loaded machine may run the loop only now and then).
       "const handle = core.createCancelHandle(); let ticks = 0;\n"
       "const every = core.createTimer(() => { if (++ticks === 4) core.tryClose(handle); }, 1,\n"
       "  undefined, true, false);\n"
       "record(await ops.op_test_sleep(60000, handle).catch((e) => e.message));\n"
       "core.cancelTimer(every); record(ticks >= 4);",
       "",
       {"op_test_sleep: cancelled", "true"}},
      {"an import is refused",
       "import './other.js';",
       "helper: t.js: Uncaught TypeError: the helper host loads no other module (./other.js)",
       {}},
      {"a syntax error in the bundle names its place",
       "const x = {;",
       "helper: t.js: Uncaught SyntaxError: Unexpected token ';'\n    at tg-helper:///t.js:2:12",
       {}},
      {"structured clones are deep copies",
       "const a = { n: [1, { m: new Map([[1, 'x']]) }], d: new Date(0) };\n"
       "const b = core.structuredClone(a); b.n[0] = 2;\n"
       "record([a.n[0], b.n[1].m.get(1), b.d.getTime(), b !== a].join());\n"
       "try { core.structuredClone(() => 1); } catch (e) { record(e.name); }",
       "",
       {"1,x,0,true", "DataCloneError"}},
  };
}

// Holds no state of its own; each row gets its own call of run_module.
class Outcomes : public ::testing::TestWithParam<Case> {};

// All three checks are EXPECT, so a failing row reports its error text and its lines together.
TEST_P(Outcomes, TextAndLines) {
  const Case& c = GetParam();
  auto got = run_module(c.code);
  // A run is meant to succeed exactly when the row names no error.
  EXPECT_EQ(got.ok, c.error.empty()) << got.error;
  EXPECT_EQ(got.error, c.error);
  EXPECT_EQ(got.lines, c.lines);
}

// The third argument names the tests after their rows instead of by index. GoogleTest needs these
// names to be unique, so two rows must not differ in punctuation alone.
INSTANTIATE_TEST_SUITE_P(Table, Outcomes, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           // Test names may hold only letters, digits and underscores, so each
                           // other character becomes "_": "an import is refused" turns into
                           // "an_import_is_refused".
                           std::string name;
                           for (char ch : info.param.name) {
                             // The cast matters because std::isalnum is undefined for negative
                             // values, which a plain char can hold.
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           }
                           return name;
                         });

// The ceiling is lowered for speed; the text always names the real one.
TEST(HeapStop, ARunawayAllocationEndsTheRunAndTheProcessGoesOn) {
  RuntimeOptions small;
  // 64 MiB, reached far sooner than the 1024 MB in the message.
  small.heap_max_bytes = 64u << 20;
  // The array keeps each object and string reachable, so collecting garbage cannot help and the
  // heap has to hit its ceiling. The loop has no exit of its own: only the stop ends it.
  auto got = run_module(
      "record('start'); const hoard = []; for (;;) hoard.push({ n: hoard.length, s: 'x' + "
      "hoard.length });",
      small);
  EXPECT_EQ(got.error, "helper: t.js reached the V8 heap's ceiling (1024 MB) and was stopped");
  // What was recorded before the stop is kept.
  EXPECT_EQ(got.lines, Lines{"start"});

  // A second run in the same process with default options: the stop must have ended the first
  // runtime only, leaving nothing behind that harms a later one.
  auto again = run_module("record('still here');");
  EXPECT_TRUE(again.ok) << again.error;
  EXPECT_EQ(again.lines, Lines{"still here"});
}

TEST(HeapStop, TypedArraysCannotTakeMoreThanTheCeiling) {
  RuntimeOptions small;
  small.heap_max_bytes = 64u << 20;
  // Each array takes 8 MiB, so 64 MiB holds eight and the ninth is refused. Unlike the heap stop
  // this is an ordinary exception: the script catches it and the run succeeds. The bound of 100
  // ends the loop even if nothing is refused.
  auto got = run_module(
      "const held = []; try { for (let i = 0; i < 100; ++i) held.push(new Uint8Array(8 << 20)); "
      "} catch (e) { record(e.name + ' after ' + held.length); }",
      small);
  EXPECT_TRUE(got.ok) << got.error;
  EXPECT_EQ(got.lines, Lines{"RangeError after 8"});
}

// WebAssembly memory is reserved outside the ArrayBuffer allocator, where no ceiling would see
// it: the host has no WebAssembly at all, so no script can take memory that way.
TEST(HeapStop, WebAssemblyMemoryCannotPassTheCeiling) {
  RuntimeOptions small;
  small.heap_max_bytes = 64u << 20;
  // Both typeof and "in" are tested, since a global set to undefined would satisfy the first
  // alone. Were the memory available, growing 1 page by 4095 would make 4096 pages of 64 KiB, or
  // 256 MiB, four times the ceiling, and "took" would be recorded.
  auto got = run_module(
      "record(typeof WebAssembly + ' ' + ('WebAssembly' in globalThis));\n"
      "try {\n"
      "  const memory = new WebAssembly.Memory({ initial: 1, maximum: 16384 });\n"
      "  memory.grow(4095); record('took ' + memory.buffer.byteLength);\n"
      "} catch (e) { record(e.name); }",
      small);
  EXPECT_TRUE(got.ok) << got.error;
  // ReferenceError shows that the name itself is missing, not that a constructor refused the size.
  EXPECT_EQ(got.lines, (Lines{"undefined false", "ReferenceError"}));
}

// Every buffer a native function hands over is refused like the script's own once the
// allocator is full: a RangeError, and the run goes on.
TEST(HeapStop, BuffersMadeForScriptsAreRefusedAtTheCeiling) {
  RuntimeOptions small;
  small.heap_max_bytes = 64u << 20;
  // Order matters here. kept is made first, while there is room, because reverse and clone need a
  // source. The 1 MiB arrays then fill the space and the 1 KiB ones use up what is left, so that
  // even the 19 bytes of "some text to encode" are refused. Emptying held drops the references,
  // and the last encode must succeed once that memory can be reclaimed.
  auto got = run_module(
      "const held = []; const kept = new Uint8Array(4 << 20);\n"
      "try { for (;;) held.push(new Uint8Array(1 << 20)); } catch (e) {}\n"
      "try { for (;;) held.push(new Uint8Array(1024)); } catch (e) { record(e.name); }\n"
      "const attempts = { encoder: () => new TextEncoder().encode('some text to encode'),\n"
      "  encode: () => core.encode('x'.repeat(4096)), reverse: () => ops.op_test_reverse(kept),\n"
      "  clone: () => core.structuredClone(kept) };\n"
      "for (const [name, attempt] of Object.entries(attempts)) {\n"
      "  try { attempt(); record(name + ' made a buffer'); } catch (e) { record(name + ': ' + "
      "e.name); }\n"
      "}\n"
      "held.length = 0; record(new TextEncoder().encode('room again').length);",
      small);
  EXPECT_TRUE(got.ok) << got.error;
  // The clone's refusal carries the name Error, the other three RangeError. The closing "10" is
  // the length of "room again", proof that the allocator gives space again after being full.
  EXPECT_EQ(got.lines, (Lines{"RangeError", "encoder: RangeError", "encode: RangeError",
                              "reverse: RangeError", "clone: Error", "10"}));
}

// V8 ends the process itself when an allocation it must not fail is refused (here an operation
// that skips new_buffer): the process still ends as a failed run, with the run's words.
TEST(FatalEnd, AnAllocationV8MustNotFailEndsTheProcessAsAFailedRun) {
  // In this style the child process starts the test binary anew and runs just this test, instead
  // of going on from a fork of a process that may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  RuntimeOptions small;
  small.heap_max_bytes = 64u << 20;
  // 128 MiB is asked for under a 64 MiB ceiling. The pattern is matched against the child's
  // stderr, so "before" on stdout plays no part. The parentheses are escaped because the text is a
  // regular expression, and the final $ demands that nothing follows the last line. If run_module
  // returned normally, the child would not exit and the test would fail.
  EXPECT_EXIT(
      {
        std::fputs("before\n", stdout);
        (void)run_module("ops.op_test_raw_buffer(128 << 20);", small, std::nullopt,
                         "(kept in a folder)");
      },
      ::testing::ExitedWithCode(1),
      "helper: t.js reached the V8 heap's ceiling \\(1024 MB\\) and was stopped\n\\(kept in a "
      "folder\\)\n$");
}

TEST(ClassicScripts, LoadFailuresSayWhichScriptAndTheBundleNeverStarts) {
  RuntimeOptions broken_net;
  // The text cannot be parsed, so the failure comes before any of it runs.
  broken_net.net_script = "const x = {;";
  auto got = run_module("record('started');", broken_net);
  // The position is 1:12, while the same text as a module gives 2:12: these scripts are compiled
  // with no line before them.
  EXPECT_EQ(got.error,
            "helper: the network did not load: SyntaxError: Unexpected token ';'\n"
            "    at tg:helper/net.js:1:12");
  // An empty record is the proof that the module did not start, as its only statement is the
  // record call.
  EXPECT_TRUE(got.lines.empty());

  RuntimeOptions throwing_platform;
  // This one parses and then throws as it runs, the other way a script can fail to load. Column 7
  // is again where "new" starts.
  throwing_platform.platform_script = "throw new Error('no platform')";
  got = run_module("record('started');", throwing_platform);
  EXPECT_EQ(got.error,
            "helper: the platform did not load: Error: no platform\n"
            "    at tg:helper/platform.js:1:7");
  EXPECT_TRUE(got.lines.empty());
}

TEST(Console, WritesLinesToTheTwoStreams) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // console.log joins its arguments with spaces, writes the object as JSON and ends the line.
  // core.print writes its text as it is, and a true second argument sends it to stderr.
  auto got = run_module(
      "console.log('a', 1, { b: [2] }, null); console.error(new Error('e').message);\n"
      "core.print('raw'); core.print('to err', true);");
  // The captured text is read back from where the streams were redirected, so anything still in
  // the C buffers has to be pushed out first.
  std::fflush(stdout);
  std::fflush(stderr);
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Checked only after both captures have ended, so a failure message reaches the real output
  // instead of the captured one.
  EXPECT_TRUE(got.ok) << got.error;
  // "raw" has no newline after it, which tells core.print apart from console.log.
  EXPECT_EQ(out, "a 1 {\"b\":[2]} null\nraw");
  EXPECT_EQ(err, "e\nto err");
}

}  // namespace
