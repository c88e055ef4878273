// The platform script and the platform operations, as scripts see them: one expression a
// row, evaluated in a fresh runtime, and the text it gives (or "throws Class: message").
#include <gtest/gtest.h>

#include "helper_test_ops.h"

namespace {

using tg::helper::testing::run_module;

// One row of the table. The expected text is compared whole, whether it is a value turned into a
// string or a "throws" line.
struct Case {
  std::string expression;
  std::string expected;
};

// GoogleTest finds this by argument-dependent lookup and shows the expression when a row fails.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.expression;
}

const std::vector<Case> kCases = {
    // TextEncoder
    {"JSON.stringify(new TextEncoder().encodeInto('a\\u{1F600}', new Uint8Array(3)))",
     R"({"read":1,"written":1})"},
    {"(() => { const d = new Uint8Array(8); const r = new TextEncoder().encodeInto('a\\u{1F600}', "
     "d); "
     "return [r.read, r.written, ...d.slice(0, 6)].join(); })()",
     "3,5,97,240,159,152,128,0"},
    {"(() => { const d = new Uint8Array(4); const r = new TextEncoder().encodeInto('\\ud800', d); "
     "return [r.read, r.written, ...d].join(); })()",
     "1,3,239,191,189,0"},
    {"(() => { const d = new Uint8Array([7, 7, 7, 7, 7]); const r = new TextEncoder().encodeInto("
     "'ab', d.subarray(2)); return [r.read, r.written, ...d].join(); })()",
     "2,2,7,7,97,98,7"},
    {"new TextEncoder().encodeInto('a', [0])",
     "throws TypeError: encodeInto: destination is not a Uint8Array"},
    {"new TextEncoder().encode().length + ' ' + new TextEncoder().encode(12).join() + ' ' + "
     "new TextEncoder().encoding",
     "0 49,50 utf-8"},
    // TextDecoder
    {"new TextDecoder('utf-8', { fatal: true }).decode(new Uint8Array([0xC0, 0x80]))",
     "throws TypeError: The encoded data was not valid for encoding utf-8"},
    {"[...new TextDecoder().decode(new Uint8Array([0xC0, 0x80]))].map((c) => "
     "c.codePointAt(0).toString(16)).join()",
     "fffd,fffd"},
    {"new TextDecoder().decode(new Uint8Array([0xEF, 0xBB, 0xBF, 0x61]))", "a"},
    {"(() => { const t = new TextDecoder('utf8', { ignoreBOM: 1 }).decode(new Uint8Array([0xEF, "
     "0xBB, 0xBF, 0x61])); return t.charCodeAt(0).toString(16) + t.slice(1); })()",
     "feffa"},
    {"new TextDecoder('latin1')", "throws RangeError: TextDecoder: only utf-8 (latin1)"},
    {"(() => { const d = new TextDecoder(' Unicode-1-1-UTF-8 '); return [d.encoding, d.fatal, "
     "d.ignoreBOM].join(); })()",
     "utf-8,false,false"},
    {"new TextDecoder().decode(new Uint8Array([97]), { stream: true })",
     "throws TypeError: TextDecoder: stream is not supported by this host"},
    {"JSON.stringify(new TextDecoder().decode())", R"("")"},
    {"new TextDecoder().decode(new DataView(new Uint8Array([0, 104, 105, 0]).buffer, 1, 2)) + "
     "new TextDecoder().decode(new Uint8Array([33]).buffer) + new TextDecoder().decode([63])",
     "hi!?"},
    // crypto
    {"crypto.getRandomValues(new Uint8Array(65537))",
     "throws Error: getRandomValues: QuotaExceededError"},
    {"(() => { const v = new Uint8Array(65536); return crypto.getRandomValues(v) === v && "
     "v.some((b) => b !== 0); })()",
     "true"},
    {"(() => { const v = new Uint32Array(8); const s = v.subarray(2, 4); "
     "crypto.getRandomValues(s); "
     "return v[0] === 0 && v[7] === 0 && (v[2] !== 0 || v[3] !== 0); })()",
     "true"},
    {"crypto.getRandomValues(new Float64Array(2))",
     "throws TypeError: getRandomValues: an integer typed array"},
    {"crypto.getRandomValues(new DataView(new ArrayBuffer(2)))",
     "throws TypeError: getRandomValues: an integer typed array"},
    {"Array.from({ length: 64 }, () => crypto.randomUUID()).every((u) => "
     "/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/.test(u))",
     "true"},
    {"Object.isFrozen(crypto) + ' ' + Object.keys(crypto).join()",
     "true getRandomValues,randomUUID"},
    // timers and globals
    {"setTimeout('record(1)', 1)", "throws TypeError: a timer's callback is not a function"},
    {"String(clearTimeout(42)) + String(clearInterval(null))", "undefinedundefined"},
    {"await new Promise((resolve) => setTimeout(resolve, 0, 'handed'))", "handed"},
    {"['setTimeout', 'setInterval', 'clearTimeout', 'clearInterval', 'TextEncoder', "
     "'TextDecoder', 'crypto', 'structuredClone', 'console', 'queueMicrotask', '__tgHelper'].map("
     "(n) => { const d = Object.getOwnPropertyDescriptor(globalThis, n); return d.writable && "
     "d.configurable && !d.enumerable; }).join()",
     "true,true,true,true,true,true,true,true,true,true,true"},
    {"structuredClone(new Map([[1, { a: 2 }]])).get(1).a", "2"},
    // operations and their refusals
    {"ops.op_helper_encode_into(1, new Uint8Array(1), new Uint32Array(2))",
     "throws TypeError: expected String"},
    {"ops.op_helper_random_fill([1])", "throws TypeError: expected typed ArrayBufferView"},
    {"ops.op_helper_encode_into('a', new Uint8Array(1), new Uint8Array(2))",
     "throws TypeError: expected typed ArrayBufferView"},
    {"ops.op_helper_utf8_valid(new Uint8Array([0xED, 0xA0, 0x80])) + ' ' + "
     "ops.op_helper_utf8_valid(new Uint8Array([0xF0, 0x9F, 0x98, 0x80]))",
     "false true"},
    {"JSON.stringify(ops.op_helper_url_parse('/p', null))", "null"},
    {"JSON.stringify(ops.op_helper_url_parse('/p?', 'https://api.example.com/x'))",
     R"({"href":"https://api.example.com/p?","origin":"https://api.example.com","protocol":"https:",)"
     R"("username":"","password":"","host":"api.example.com","hostname":"api.example.com","port":"",)"
     R"("pathname":"/p","search":"","hash":""})"},
    {"JSON.stringify(ops.op_helper_url_parse('x', 'not a base'))", "null"},
    {"ops.op_helper_url_parse(1, null)", "throws TypeError: expected String"},
    {"(() => { let last = ops.op_helper_now(); for (let i = 0; i < 1000; ++i) { const n = "
     "ops.op_helper_now(); if (n < last) return false; last = n; } return last > 0; })()",
     "true"},
    {"String(ops.op_helper_net_env()) + ' ' + JSON.stringify(__TG_HELPER_ENV__)",
     R"(null {"DEV":false,"PROD":true,"SSR":false,"MODE":"production","BASE_URL":"/"})"},
};

// Adds no state; it only carries the row as the test's parameter.
class Platform : public ::testing::TestWithParam<Case> {};

TEST_P(Platform, Evaluates) {
  const Case& c = GetParam();
  // The parentheses make the text an expression, and the async arrow lets a row use await.
  // Awaiting the arrow sends a direct throw and a rejection to the same catch. String() is applied
  // to the result, so a row giving the number 2 expects "2".
  auto got = run_module("try { record(String(await (async () => (" + c.expression +
                        "))())); } catch (e) { record('throws ' + e.name + ': ' + e.message); }");
  // Holds for the "throws" rows too, because the wrapper catches their error. A failure here means
  // the run itself broke.
  ASSERT_TRUE(got.ok) << got.error;
  // Exactly one line, checked before indexing. It also catches an expression that records
  // something by itself.
  ASSERT_EQ(got.lines.size(), 1u);
  EXPECT_EQ(got.lines[0], c.expected);
}

// kCases has to stand above this in the same file, since namespace-scope objects are initialized
// in order of definition. With no name generator the tests are numbered by row, so a row inserted
// in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Table, Platform, ::testing::ValuesIn(kCases));

// The counterpart of the table's last row, where a run without a network record gets null from the
// operation and no VITE_ names in the environment.
TEST(NetworkRecord, TheEnvironmentNamesTheRecordsOrigins) {
  auto net = tg::net::net_from_hosts();
  // The three texts are taken before the record is moved into the run, after which net must not be
  // read.
  const std::string api = tg::net::origin_text(net.api);
  const std::string ws = tg::net::origin_text(net.ws);
  const std::string files = tg::net::origin_text(net.files);
  // One line comes from the operation and one from the global built for scripts, so a disagreement
  // between the two shows up.
  auto got = run_module(
      "const env = ops.op_helper_net_env();\n"
      "record([env.api, env.ws, env.files].join(' '));\n"
      "record([__TG_HELPER_ENV__.VITE_API_URL, __TG_HELPER_ENV__.VITE_WS_URL, "
      "__TG_HELPER_ENV__.VITE_FILES_URL].join(' '));",
      {}, std::move(net));
  ASSERT_TRUE(got.ok) << got.error;
  const std::string all = api + " " + ws + " " + files;
  // The same text twice: both sources must name api, ws and files in that order.
  EXPECT_EQ(got.lines, (std::vector<std::string>{all, all}));
}

}  // namespace
