// The held session and the sign-in doors end to end: scripts in a real runtime against a door
// server of the test's own on a loopback HTTPS port, which checks each verifier against the
// challenge it was given. Also the session taken out of compressed (wire) answers, and a run
// through every failure path that must leave a session id nowhere a script, the output or the
// work folder could hold it.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "helper_test_ops.h"
#include "loopback_tls_server.h"
#include "wire_zip.h"

namespace {

namespace fs = std::filesystem;
using tg::helper::Extension;
using tg::helper::JsErrorClass;
using tg::helper::OpKind;
using tg::helper::OpScope;
using tg::helper::OpState;
using tg::helper::ScriptRun;
using tg::helper::testing::json_text;
using tg::helper::testing::kPreamble;
using tg::helper::testing::test_extension;
using tg::testing::http_answer;
using tg::testing::LoopbackTlsServer;
using tg::testing::Reply;
using tg::testing::SeenRequest;
using tg::testing::wire_zip;
using namespace std::chrono_literals;

// The folder of the loopback server's certificate and key, leaf.pem and leaf.key. The build passes
// its path in as a macro, so the tests do not depend on the directory they are started from.
const std::string kCerts = TG_NET_CERTS;

// The test's hand on the record's clock: milliseconds past the run's start.
struct ClockHand {
  // Shared, because the hand is copied twice: one copy goes into the runtime's state for the op,
  // the other into the network record's clock. Both must point at one counter, or setting the time
  // from the script would not move the clock. It is atomic so that a read from another thread
  // stays well defined.
  std::shared_ptr<std::atomic<long long>> ms = std::make_shared<std::atomic<long long>>(0);
};

// Sets the time outright and does not add to it: op_test_clock(600000) followed by
// op_test_clock(1201000) leaves the clock at 1201 s past the start, which is 601 s after the first
// setting. A conversion that fails counts as 0.
void set_clock_op(OpScope& call) {
  const double ms = call.arg(0)->NumberValue(call.context()).FromMaybe(0);
  call.state().borrow<ClockHand>().ms->store(static_cast<long long>(ms));
}

// What a test checks of a finished run. `error` is empty when `ok` is true. `lines` holds what the
// script recorded, also for a run that failed part of the way, so tests assert `ok` before they
// compare lines.
struct Run {
  bool ok = false;
  std::string error;
  std::vector<std::string> lines;
};

// Runs `code` with the network record `net`, whose clock the script sets with
// ops.op_test_clock(ms).
Run run_doors(const std::string& code, std::optional<tg::net::Net> net) {
  // Shared with the extension, which appends to it as the script records, and read here once the
  // run is over.
  auto lines = std::make_shared<std::vector<std::string>>();
  Extension extension = test_extension(lines);
  ClockHand hand;
  extension.ops.push_back({"op_test_clock", OpKind::sync, false, &set_clock_op, nullptr});
  // The extension already has a state set-up of its own, so that one is copied into the lambda and
  // run first; the clock is added after it. Replacing it outright would leave the extension's
  // other ops without their state. The copy is taken before the assignment overwrites the member.
  extension.state = [inner = extension.state, hand](OpState& state) {
    inner(state);
    state.put(hand);
  };
  // Without a network there is no clock to replace. The op still works in such a run but moves
  // nothing that anyone reads.
  if (net) {
    // Time stands still between the script's clock calls, since `start` is fixed once and real
    // time is not added. That is what lets a test stand exactly on the 600 s limit, or 1 s past
    // it, without waiting and without depending on the machine's speed.
    net->now = [start = std::chrono::steady_clock::now(), ms = hand.ms] {
      return start + std::chrono::milliseconds(ms->load());
    };
  }
  const std::string source = kPreamble + code;  // the run reads it in place
  // `source` is a local of this function and must stay alive until run_helper_script returns,
  // because the run does not take a copy of it.
  ScriptRun run{"t.js", source, std::move(extension), std::move(net), {}};
  auto outcome = tg::helper::run_helper_script(std::move(run), {});
  return {outcome.ok(), outcome.ok() ? "" : outcome.error(), *lines};
}

// Script helpers: `st()` reads the session's state as "state seq person"; `door(f)` answers
// "status body" for a door's answer, the text itself for a nonce, or "throws Class: message".
const std::string kDoorHelpers = R"(
const st = () => { const s = ops.op_helper_session_state();
  return s === null ? 'null' : s.state + ' ' + s.seq + ' ' + (s.person ?? '-'); };
const door = async (f) => {
  try { const a = await f();
        return typeof a === 'string' ? a : a.status + ' ' + JSON.stringify(a.body); }
  catch (e) { return 'throws ' + e.constructor.name + ': ' + e.message; }
};
)";

// Points the API and its socket at the test's server. The file and upload origins get ports 1 and
// 2, different from the API's and from each other, so the record is complete while those origins
// stay distinct from the service's. A given `session` must have a session id's shape, because the
// result is unwrapped without a check.
tg::net::Net net_on(std::uint16_t port, std::optional<std::string> session = std::nullopt) {
  tg::net::Net net = tg::net::net_from_hosts();
  net.api = {"https", "127.0.0.1", port};
  net.ws = {"wss", "127.0.0.1", port};
  net.files = {"https", "127.0.0.1", 1};
  net.uploads = {{"https", "127.0.0.1", 2}};
  if (session) net = std::move(tg::net::net_with_session(std::move(net), *session)).value();
  return net;
}

// Takes what stands between the first two spaces of the request line: for "POST /api/login
// HTTP/1.1" the first space is at 4, so `start` is 5 and the result is "/api/login". A query
// string would be part of the result.
std::string path_of(const SeenRequest& request) {
  const auto start = request.head.find(' ') + 1;
  return request.head.substr(start, request.head.find(' ', start) - start);
}

// The search includes the line break before the name, so a name matches only at the start of a
// header line and not inside a value or a longer name. The comparison is exact in case, so callers
// write names in lower case, as the client sends them. "(none)" marks a header that is absent,
// which differs from one that is empty.
std::string header_of(const SeenRequest& request, const std::string& name) {
  auto at = request.head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "(none)";
  // Skips the line break, the name, the colon and the space: for "content-type", 12 characters
  // long, the value starts 16 past the match.
  at += name.size() + 4;
  return request.head.substr(at, request.head.find("\r\n", at) - at);
}

// The S256 challenge of a verifier, made here with OpenSSL's own base-64 coder, not the helper's.
std::string s256(const std::string& verifier) {
  // A SHA-256 digest is 32 bytes, which base-64 turns into 44 characters with one "=" at the end.
  // The 64-byte buffer therefore has room for the text and the NUL that EVP_EncodeBlock adds, and
  // 43 characters remain once the padding is cut.
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  unsigned char coded[64] = {};
  const int n = EVP_EncodeBlock(coded, digest, sizeof digest);
  std::string out(reinterpret_cast<char*>(coded), static_cast<std::size_t>(n));
  // Turns the standard alphabet into the URL one: "+" becomes "-" and "/" becomes "_". The padding
  // is dropped next, as S256 challenges are written without it.
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (out.ends_with('=')) out.pop_back();
  return out;
}

// The service's doors as the tests need them.
class DoorServer {
 public:
  // The handler holds `this`, so the object must stay where it was built for as long as the server
  // runs. Tests create it as a local and take its port only after construction.
  DoorServer()
      : server_(kCerts + "/leaf.pem", kCerts + "/leaf.key",
                [this](const SeenRequest& request) { return answer(request); }) {}

  [[nodiscard]] std::uint16_t port() const { return server_.port(); }
  [[nodiscard]] std::vector<SeenRequest> requests() const { return server_.requests(); }
  // The same scheme, host and port that net_on gives the API, so a script's fetch to this origin
  // counts as one to the service.
  [[nodiscard]] std::string origin() const { return "https://127.0.0.1:" + std::to_string(port()); }

 private:
  // Picks the answer by path, then by the members of the JSON body. Several answers carry a
  // sessionToken on purpose where none may be kept, such as a 401 or the nonce door. The tests
  // then check that the script sees the body without it and that the held session does not change.
  Reply answer(const SeenRequest& request) {
    const std::string path = path_of(request);
    // Parsing with exceptions off gives a discarded value for a body that is not JSON. `text` then
    // finds no object and answers "(absent)", which matches none of the expected values, so a
    // malformed request takes a refusal branch and does not throw in the handler.
    const auto body = nlohmann::json::parse(request.body, nullptr, false);
    const auto text = [&](const char* name) -> std::string {
      return body.is_object() && body.contains(name) && body[name].is_string()
                 ? body[name].get<std::string>()
                 : "(absent)";
    };
    if (path == "/api/login") {
      // The order of the checks matters. slow@x and fast@x are answered before the password is
      // looked at; the other addresses must send "right" first, so a@x with a wrong password gets
      // the 401.
      const std::string email = text("email");
      if (email == "slow@x") {
        // Answers only once the script has seen a later sign-in's answer.
        std::unique_lock lock(mutex_);
        // Waiting releases the mutex, which lets the /api/seen request take it and set the flag.
        // If the flag is already set, this returns at once. The 10 s limit means that a script
        // which never gets to /api/seen still receives an answer, and the test fails on its lines
        // and does not hang.
        answered_.wait_for(lock, 10s, [&] { return fast_seen_; });
        return {http_answer(200, R"({"sessionToken":"p6.LATE"})")};
      }
      if (email == "fast@x") return {http_answer(200, R"({"sessionToken":"p1.S1"})")};
      if (text("password") != "right") {
        return {http_answer(401, R"({"error":"invalid_credentials","sessionToken":"p9.L401"})")};
      }
      if (email == "2fa@x")
        return {http_answer(200, R"({"twoFactorRequired":true,"challenge":"C1"})")};
      if (email == "bad@x") return {http_answer(200, R"({"sessionToken":"p9.not a shape"})")};
      if (email == "num@x") return {http_answer(200, R"({"sessionToken":5})")};
      return {http_answer(200, R"({"account":{"id":"p1"},"sessionToken":"p1.S1"})")};
    }
    if (path == "/api/login/two-factor") {
      if (text("challenge") != "C1" || text("code") != "123456") {
        return {http_answer(401, R"({"error":"invalid_code"})")};
      }
      return {http_answer(200, R"({"account":{"id":"p2"},"sessionToken":"p2.S2"})")};
    }
    if (path == "/api/oauth/redeem") {
      // The script hands the challenge over as the code, as the sign-in window would.
      if (s256(text("verifier")) != text("code")) {
        return {http_answer(400, R"({"error":"verifier"})")};
      }
      return {http_answer(200, R"({"account":{"id":"p3"},"sessionToken":"p3.S3"})")};
    }
    if (path == "/api/oauth/apple/nonce") {
      // The answer depends on how often the door was asked in this server's life. Calls 1 and 2
      // give whole flows (F1/ST1/N1, then F2/ST2/N2), call 3 leaves out the nonce, and later calls
      // answer 503. A test that adds a begin shifts all that follow it.
      const int n = ++nonces_;
      if (n <= 2) {
        const std::string k = std::to_string(n);
        return {http_answer(200, R"({"flow":"F)" + k + R"(","state":"ST)" + k + R"(","nonce":"N)" +
                                     k + R"(","sessionToken":"p8.NONCE"})")};
      }
      if (n == 3) return {http_answer(200, R"({"flow":"F3","state":"ST3"})")};
      return {http_answer(503, "{}")};
    }
    if (path == "/api/oauth/apple/token") {
      // Accepts the first flow alone. The body is known to be an object past this check, because
      // `text` found both members in it, so reading the name with a default below cannot throw.
      // The name is echoed back to show what was sent.
      if (text("flow") != "F1" || text("state") != "ST1") {
        return {http_answer(400, R"({"error":"flow"})")};
      }
      return {http_answer(200, R"({"name":)" + body.value("name", nlohmann::json()).dump() +
                                   R"(,"sessionToken":"p4.S4"})")};
    }
    if (path == "/api/seen") {
      std::lock_guard lock(mutex_);
      // Set under the mutex that the waiting sign-in holds while it tests the flag, so the wake-up
      // cannot fall between its test and its wait.
      fast_seen_ = true;
      answered_.notify_all();
      return {http_answer(204, "")};
    }
    // The sign-out's answer names a session too. Taking it up would sign the user in again as p7,
    // so the tests expect "signedOut" after this door.
    if (path == "/api/logout") return {http_answer(200, R"({"ok":true,"sessionToken":"p7.OUT"})")};
    return {http_answer(404, "{}")};
  }

  // Atomic because it is counted without the mutex, while the flag below is read and written under
  // it.
  std::atomic<int> nonces_{0};
  std::mutex mutex_;
  std::condition_variable answered_;
  bool fast_seen_ = false;
  // Declared last, so it is built after the counter, mutex, condition and flag that the handler
  // uses, and destroyed before them. Moved higher up, a request could reach `answer` while those
  // members do not exist.
  LoopbackTlsServer server_;
};

// Follows one user through every step. The sequence number grows when the held session changes and
// not with each door call: the refused password and the first half of the two-factor sign-in leave
// it at 0, then it goes to 1 on sign-in, 2 on sign-out and 3 on the next sign-in.
TEST(SessionDoors, PasswordSignInSecondFactorAndSignOut) {
  DoorServer doors;
  auto run = run_doors(kDoorHelpers + R"(
record(st());
record(await door(() => ops.op_helper_sign_in('a@x', 'wrong', null)));
record(st());
record(await door(() => ops.op_helper_sign_in('2fa@x', 'right', null)));
record(st());
record(await door(() => ops.op_helper_second_factor('C1', '123456')));
record(st());
record(await door(() => ops.op_helper_sign_in('a@x', 'right', null)));
record(await door(() => ops.op_helper_provider_begin()));
record(await door(() => ops.op_helper_sign_out()));
record(st());
record(await door(() => ops.op_helper_sign_in('a@x', 'right', 'CH')));
record(st());
)",
                       net_on(doors.port()));
  // Checked first in these tests, because a script that stopped early leaves fewer lines, and its
  // error says more than the difference between two lists.
  ASSERT_TRUE(run.ok) << run.error;
  const std::string held =
      "throws TypeError: helper: a session is held; sign out before signing in again";
  EXPECT_EQ(run.lines, (std::vector<std::string>{
                           "signedOut 0 -",
                           R"(401 {"error":"invalid_credentials"})",
                           "signedOut 0 -",
                           R"(200 {"twoFactorRequired":true,"challenge":"C1"})",
                           "signedOut 0 -",
                           R"(200 {"account":{"id":"p2"}})",
                           "signedIn 1 p2",
                           held,
                           held,
                           R"(200 {"ok":true})",
                           "signedOut 2 -",
                           R"(200 {"account":{"id":"p1"}})",
                           "signedIn 3 p1",
                       }));
  // In order: the wrong password, the two-factor sign-in, its code, the sign-out, and the last
  // sign-in. The first and last bodies show that a null third argument leaves the challenge member
  // out, while 'CH' is sent as given.
  auto seen = doors.requests();
  ASSERT_EQ(seen.size(), 5u);  // the gate refused two without a request
  EXPECT_EQ(seen[0].body, R"({"email":"a@x","password":"wrong"})");
  EXPECT_EQ(header_of(seen[0], "content-type"), "application/json");
  EXPECT_EQ(header_of(seen[0], "x-session-transport"), "bearer");
  EXPECT_EQ(header_of(seen[0], "authorization"), "(none)");
  EXPECT_EQ(seen[2].body, R"({"challenge":"C1","code":"123456"})");
  EXPECT_EQ(path_of(seen[3]), "/api/logout");
  EXPECT_EQ(seen[3].body, "{}");
  // The person is p2 at this point, and the request must still carry that session even though the
  // helper holds none afterwards: the server needs it to know which session to end.
  EXPECT_EQ(header_of(seen[3], "authorization"), "Bearer p2.S2");
  EXPECT_EQ(seen[4].body, R"({"email":"a@x","password":"right","challenge":"CH"})");
}

// Both pass the gate, which runs at their start; the later answer's session is the one held.
TEST(SessionDoors, TwoSignInsAtOnceLeaveTheLaterAnswersSessionHeld) {
  DoorServer doors;
  // The 50 ms pause lets the slow sign-in pass the gate before the fast one is answered; started
  // after that answer, it would be refused because a session is held. The fetch to /api/seen comes
  // after p1 has been recorded, and frees the slow answer, which then replaces p1 with p6 and
  // raises the sequence number to 2.
  auto run = run_doors("const ORIGIN = " + json_text(doors.origin()) + ";\n" + kDoorHelpers + R"(
const slow = door(() => ops.op_helper_sign_in('slow@x', 'right', null));
await new Promise((r) => setTimeout(r, 50));
record(await door(() => ops.op_helper_sign_in('fast@x', 'right', null)));
record(st());
await ops.op_helper_fetch({ method: 'GET', url: ORIGIN + '/api/seen', headers: [], hasBody: false },
                          new Uint8Array(0), core.createCancelHandle());
record(await slow);
record(st());
)",
                       net_on(doors.port()));
  ASSERT_TRUE(run.ok) << run.error;
  // The bodies are "{}" because sessionToken was their sole member and is taken out before the
  // script sees them.
  EXPECT_EQ(run.lines,
            (std::vector<std::string>{"200 {}", "signedIn 1 p1", "200 {}", "signedIn 2 p6"}));
}

// Both answers are a 200, yet the sign-in fails, because a success whose session cannot be held
// would leave the script believing it is signed in. One value is text of the wrong shape, the
// other a number, and each has its own message. The state stays at sequence 0.
TEST(SessionDoors, AnUnusableAnsweredSessionFailsWithItsReason) {
  DoorServer doors;
  auto run = run_doors(kDoorHelpers + R"(
record(await door(() => ops.op_helper_sign_in('bad@x', 'right', null)));
record(await door(() => ops.op_helper_sign_in('num@x', 'right', null)));
record(st());
)",
                       net_on(doors.port()));
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(run.lines, (std::vector<std::string>{
                           "throws TypeError: helper: the session id is not a session id's shape",
                           "throws TypeError: helper: the answered session is not text",
                           "signedOut 0 -",
                       }));
}

TEST(SessionDoors, TheProviderFlowSendsTheVerifierOfItsChallengeWithinSixHundredSeconds) {
  DoorServer doors;
  // The clock in numbers: the first begin is at 0 and its redeem at 600000 ms, exactly 600 s
  // later, which still counts. The second begin is at 600000 and its redeem at 1201000, 601 s
  // later, which does not. The last two begins share one time, so the refusals after them come
  // from replacement and spending and not from age.
  auto run = run_doors(kDoorHelpers + R"(
record(await door(() => ops.op_helper_provider_redeem('x')));
const c = ops.op_helper_provider_begin();
record(c.length + ' ' + /^[A-Za-z0-9_-]+$/.test(c));
ops.op_test_clock(600000);
record(await door(() => ops.op_helper_provider_redeem(c)));
record(st());
await ops.op_helper_sign_out();
record(await door(() => ops.op_helper_provider_redeem(c)));
const late = ops.op_helper_provider_begin();
ops.op_test_clock(1201000);
record(await door(() => ops.op_helper_provider_redeem(late)));
const first = ops.op_helper_provider_begin();
const second = ops.op_helper_provider_begin();
record(await door(() => ops.op_helper_provider_redeem(first)));
record(await door(() => ops.op_helper_provider_redeem(second)));
record(st());
)",
                       net_on(doors.port()));
  ASSERT_TRUE(run.ok) << run.error;
  const std::string none = "throws TypeError: sign-in: no Google or Apple sign-in is under way";
  EXPECT_EQ(run.lines, (std::vector<std::string>{
                           none,
                           "43 true",
                           R"(200 {"account":{"id":"p3"}})",  // 600 s after its begin
                           "signedIn 1 p3",
                           none,                           // the answer spent it
                           none,                           // 601 s after its begin
                           R"(400 {"error":"verifier"})",  // a newer begin replaced it
                           none,                           // an answered try spends it
                           "signedOut 2 -",
                       }));
  auto seen = doors.requests();
  // The redeem that worked, the sign-out and the redeem with the replaced challenge. The four
  // refused redeems sent nothing, so a flow that is missing, spent or too old is caught before the
  // network.
  ASSERT_EQ(seen.size(), 3u);
  const auto sent = nlohmann::json::parse(seen[0].body);
  // The verifier is random, so the body cannot be compared with a fixed text. The first nine
  // characters show that the code comes first, and the size shows a verifier of 43 characters, as
  // 32 bytes give in unpadded base-64. That it belongs to the challenge was checked by the server,
  // which answered 200.
  EXPECT_EQ(seen[0].body.substr(0, 9), R"({"code":")");
  EXPECT_EQ(sent["verifier"].get<std::string>().size(), 43u);
  EXPECT_EQ(header_of(seen[0], "authorization"), "(none)");
}

TEST(SessionDoors, SignInWithAppleTakesItsFlowFromTheNonceDoor) {
  DoorServer doors;
  // Uses the same limits as the provider flow: begun at 0 and finished at 600 s works, begun at
  // 600 s and finished at 1201 s does not. The last two begins meet the answer without a nonce and
  // the 503. Both must throw, since a script given no nonce has nothing to start the sign-in with.
  auto run = run_doors(kDoorHelpers + R"(
record(await door(() => ops.op_helper_apple_token('i', 'c', null)));
record(await door(() => ops.op_helper_apple_begin()));
record(st());
ops.op_test_clock(600000);
record(await door(() => ops.op_helper_apple_token('idT', 'codeA', 'Ann')));
record(st());
await ops.op_helper_sign_out();
record(await door(() => ops.op_helper_apple_token('idT', 'codeA', null)));
record(await door(() => ops.op_helper_apple_begin()));
ops.op_test_clock(1201000);
record(await door(() => ops.op_helper_apple_token('idT', 'codeA', null)));
record(await door(() => ops.op_helper_apple_begin()));
record(await door(() => ops.op_helper_apple_begin()));
record(st());
)",
                       net_on(doors.port()));
  ASSERT_TRUE(run.ok) << run.error;
  const std::string none = "throws TypeError: sign-in: no Sign in with Apple is under way";
  EXPECT_EQ(run.lines, (std::vector<std::string>{
                           none,
                           "N1",
                           "signedOut 0 -",  // the nonce door's session is never kept
                           R"(200 {"name":"Ann"})",
                           "signedIn 1 p4",
                           none,
                           "N2",
                           none,  // 601 s
                           "throws TypeError: sign-in: the door answered 200 to a sign-in's start",
                           "throws TypeError: sign-in: the door answered 503 to a sign-in's start",
                           "signedOut 2 -",
                       }));
  auto seen = doors.requests();
  // Four calls to the nonce door, one to the token door and one sign-out. The three refused token
  // calls made no request.
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0].body, "{}");
  // The script passed the token, the code and the name; flow and state were added by the helper
  // from the nonce door's first answer.
  EXPECT_EQ(seen[1].body,
            R"({"flow":"F1","state":"ST1","idToken":"idT","code":"codeA","name":"Ann"})");
}

TEST(SessionDoors, SignOutForgetsTheSessionEvenWithTheServerGone) {
  // Starting a server and stopping it yields a port that was just in use and on which nothing
  // listens any more, so connecting fails at once and needs no time-out.
  std::uint16_t port = 0;
  {
    DoorServer gone;
    port = gone.port();
  }
  auto run = run_doors(kDoorHelpers + R"(
record(st());
record(await door(() => ops.op_helper_sign_out()));
record(st());
record(await door(() => ops.op_helper_sign_in('a@x', 'right', null)));
const c = ops.op_helper_provider_begin();
record(await door(() => ops.op_helper_provider_redeem(c)));
record(await door(() => ops.op_helper_provider_redeem(c)));
)",
                       net_on(port, "p5.GONE"));
  ASSERT_TRUE(run.ok) << run.error;
  // The lines are read by index below, so their number has to be right before that. They are
  // compared by prefix, because the text after the port is the system's own reason and differs
  // between platforms.
  ASSERT_EQ(run.lines.size(), 6u);
  const std::string unreachable =
      "no answer: could not connect to https://127.0.0.1:" + std::to_string(port) + ": ";
  // A session present from the start has sequence 0, as does a run without one; the numbers count
  // changes within the run. The failed sign-out still counts as a change, hence 1 afterwards.
  EXPECT_EQ(run.lines[0], "signedIn 0 p5");
  EXPECT_TRUE(run.lines[1].starts_with("throws TypeError: logout: " + unreachable)) << run.lines[1];
  EXPECT_TRUE(run.lines[1].ends_with(
      "; the session was deleted from this device, and may still be live on the server"));
  EXPECT_EQ(run.lines[2], "signedOut 1 -");
  EXPECT_TRUE(run.lines[3].starts_with("throws TypeError: sign-in: " + unreachable))
      << run.lines[3];
  // A redeem that had no answer keeps its flow for another try.
  EXPECT_TRUE(run.lines[4].starts_with("throws TypeError: sign-in: " + unreachable))
      << run.lines[4];
  // The same network error twice. Had the first try spent the flow, the second would say that no
  // sign-in is under way.
  EXPECT_EQ(run.lines[5], run.lines[4]);
}

// The state is null here and not "signedOut", which lets a script tell a runtime without a network
// from one in which nobody is signed in. The other doors throw before they look at their arguments
// or at a flow.
TEST(SessionDoors, WithoutANetworkOnlyTheStateAnswers) {
  auto run = run_doors(kDoorHelpers + R"(
record(st());
record(await door(() => ops.op_helper_sign_in('a', 'b', null)));
record(await door(() => ops.op_helper_sign_out()));
record(await door(() => ops.op_helper_provider_begin()));
record(await door(() => ops.op_helper_apple_begin()));
)",
                       std::nullopt);
  ASSERT_TRUE(run.ok) << run.error;
  const std::string none = "throws TypeError: helper: this runtime has no network";
  EXPECT_EQ(run.lines, (std::vector<std::string>{"null", none, none, none, none}));
}

// --- the session in compressed answers

const std::string kFetch = R"(
const seen = async (method, url) => {
  const h = core.createCancelHandle();
  try {
    const a = await ops.op_helper_fetch({ method, url, headers: [], hasBody: false },
                                        new Uint8Array(0), h);
    const type = a.headers.find(([n]) => n === 'content-type');
    const text = type && type[1] === 'application/json' ? core.decode(a.body) : a.body.length;
    return a.status + ' ' + (type ? type[1] : '-') + ' ' + text;
  } catch (e) { return 'throws ' + e.constructor.name + ': ' + e.message; }
  finally { core.tryClose(h); }
};
)";

TEST(FetchSession, WireAnswersAreInflatedForTheScanAndRewrittenOnlyWhenTheyCarryOne) {
  // 64 MiB, or 67108864 bytes, counted on the inflated text. The bodies on either side of the
  // limit are runs of spaces that compress to a small fraction of that, so the size on the wire
  // cannot be what refuses the larger one.
  constexpr std::size_t kBound = std::size_t{64} << 20;
  const std::string wire = "Content-Type: application/x-tg-wire\r\n";
  const auto zipped = [](const std::string& text) {
    auto bytes = wire_zip(text);
    return std::string(bytes.begin(), bytes.end());
  };
  const std::string plain = zipped(R"({"n":1,"entries":[]})");
  const std::string exact = zipped(std::string(kBound, ' '));
  const std::string over = zipped(std::string(kBound + 1, ' '));
  const std::string with_session = zipped(R"({"rows":[],"sessionToken":"p.W"})");
  const std::string refused = zipped(R"({"error":"gone","sessionToken":"p.X"})");
  // The handler refers to the bodies above by reference. They are declared before the server and
  // so outlive it.
  auto api =
      LoopbackTlsServer(kCerts + "/leaf.pem", kCerts + "/leaf.key", [&](const SeenRequest& r) {
        const std::string path = path_of(r);
        if (path == "/api/plain") return Reply{http_answer(200, plain, wire)};
        if (path == "/api/exact") return Reply{http_answer(200, exact, wire)};
        if (path == "/api/over") return Reply{http_answer(200, over, wire)};
        // The first byte, 0xff, has its three lowest bits set: a last block of type 3, which
        // deflate reserves. That yields the "invalid block type" in the expected message.
        if (path == "/api/broken") return Reply{http_answer(200, "\xff\xfe not deflate", wire)};
        if (path == "/api/session") return Reply{http_answer(200, with_session, wire)};
        if (path == "/api/refused") return Reply{http_answer(401, refused, wire)};
        return Reply{http_answer(204, "")};
      });
  const std::string a = "https://127.0.0.1:" + std::to_string(api.port());
  std::string script = kFetch;
  // The order is part of the test. The session taken from the fifth answer must show up on the
  // sixth request, and the 401 given to that one must leave the seventh without a bearer.
  for (const char* path : {"plain", "exact", "over", "broken", "session", "refused", "after"}) {
    script += "record(await seen('GET', '" + a + "/api/" + path + "'));\n";
  }
  auto run = run_doors(script, net_on(api.port(), "p.OLD"));
  ASSERT_TRUE(run.ok) << run.error;
  // The first two answers come through as they were sent, still compressed, with the body length
  // equal to the zipped size. The two that carried a session arrive as plain JSON without it,
  // since the member can only be removed from the inflated text.
  EXPECT_EQ(run.lines,
            (std::vector<std::string>{
                "200 application/x-tg-wire " + std::to_string(plain.size()),
                "200 application/x-tg-wire " + std::to_string(exact.size()),
                "throws TypeError: fetch: the answer is larger than 64 MiB",
                "throws TypeError: fetch failed reading the answer: the wire answer does not "
                "inflate: invalid block type",
                R"(200 application/json {"rows":[]})",
                R"(401 application/json {"error":"gone"})",
                "204 application/json ",
            }));
  auto requests = api.requests();
  ASSERT_EQ(requests.size(), 7u);
  // The answers that were too large or did not inflate came before this request, and the old
  // session is still sent: a failed read does not end it.
  EXPECT_EQ(header_of(requests[4], "authorization"), "Bearer p.OLD");
  EXPECT_EQ(header_of(requests[5], "authorization"), "Bearer p.W");  // kept from the 200
  EXPECT_EQ(header_of(requests[6], "authorization"), "(none)");      // the 401 ended it
}

// Answers the helper cannot read for a session never reach the script with one: a body that
// names the member but is no JSON object is withheld (a 2xx fails, any other status comes
// with an empty body), an encoded answer is refused, and so is a wire body with bytes after
// its compressed stream.
TEST(FetchSession, AnswersThatCannotBeReadForASessionAreWithheldOrRefused) {
  const std::string wire = "Content-Type: application/x-tg-wire\r\n";
  const auto text_of = [](const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
  };
  auto api =
      LoopbackTlsServer(kCerts + "/leaf.pem", kCerts + "/leaf.key", [&](const SeenRequest& r) {
        const std::string path = path_of(r);
        if (path == "/api/array") return Reply{http_answer(200, R"([{"sessionToken":"p.ARR"}])")};
        if (path == "/api/array500") {
          return Reply{http_answer(500, R"([{"sessionToken":"p.ARR5"}])")};
        }
        if (path == "/api/page") {
          return Reply{http_answer(200, R"(<p>"sessionToken": "p.PAGE"</p>)",
                                   "Content-Type: text/html\r\n")};
        }
        if (path == "/api/gzip") {
          // Encoded answers are refused as a whole. Passed on unread, this body would hand the
          // script a session id that it could unpack itself.
          return Reply{http_answer(200,
                                   text_of(tg::testing::gzip_bytes(R"({"sessionToken":"p.GZ"})")),
                                   "Content-Type: application/json\r\nContent-Encoding: gzip\r\n")};
        }
        // The identity coding means that the body is not encoded at all, so this answer must be
        // read like any other; refusing whatever has a Content-Encoding header would break it.
        if (path == "/api/identity") {
          return Reply{
              http_answer(200, R"({"ok":1})",
                          "Content-Type: application/json\r\nContent-Encoding: identity\r\n")};
        }
        // Two whole compressed streams, one after the other. The first inflates to harmless JSON,
        // so a scan that stopped at its end would pass the body on with the session still inside
        // the second.
        if (path == "/api/wiretail") {
          return Reply{http_answer(200,
                                   text_of(wire_zip(R"({"rows":[]})")) +
                                       text_of(wire_zip(R"({"sessionToken":"p.TAIL"})")),
                                   wire)};
        }
        return Reply{http_answer(204, "")};
      });
  const std::string a = "https://127.0.0.1:" + std::to_string(api.port());
  std::string script = kFetch;
  for (const char* path : {"array", "array500", "page", "gzip", "identity", "wiretail", "after"}) {
    script += "record(await seen('GET', '" + a + "/api/" + path + "'));\n";
  }
  auto run = run_doors(script, net_on(api.port(), "p.OLD"));
  ASSERT_TRUE(run.ok) << run.error;
  const std::string withheld =
      "throws TypeError: fetch: helper: the answer names a session but is not a JSON object";
  // "500 - 0" is the error case: the status gets through, but with no content type and an empty
  // body. The 200s throw instead, because an empty success could be taken for a real answer.
  EXPECT_EQ(run.lines,
            (std::vector<std::string>{
                withheld,
                "500 - 0",
                withheld,
                "throws TypeError: fetch failed reading the answer: the answer is encoded as gzip, "
                "and the helper reads only unencoded answers from the service",
                R"(200 application/json {"ok":1})",
                "throws TypeError: fetch failed reading the answer: the wire answer does not "
                "inflate: the compressed answer has bytes after its end",
                "204 application/json ",
            }));
  // None of the refused answers changed the held session.
  auto requests = api.requests();
  // The seventh request comes after all the others, so its bearer shows what is held in the end:
  // none of p.ARR, p.GZ, p.TAIL and the rest took the place of p.OLD.
  ASSERT_EQ(requests.size(), 7u);
  EXPECT_EQ(header_of(requests[6], "authorization"), "Bearer p.OLD");
}

// --- no path lets a session id out

// Every id the run holds or is answered, and the part of each that must never show (the
// person before the "." may).
const std::vector<std::string> kSecrets = {
    "HELD-SECRET-0", "K200-SECRET", "E500-SECRET", "BAD SHAPE-SECRET", "ARR-SECRET",  "W200-SECRET",
    "WB-SECRET",     "CUT-SECRET",  "HUGE-SECRET", "STALL-SECRET",     "E401-SECRET", "L401-SECRET",
    "LBAD-SECRET",   "LOK-SECRET",  "OUT-SECRET",  "NONCE-SECRET",     "A500-SECRET", "R-SECRET",
    "GONE-SECRET",   "LIST-SECRET", "PAGE-SECRET"};

// Read as binary, since the work folder holds a database whose bytes must be searched as they are.
// A file that cannot be opened gives an empty string.
std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The script sees everything it can of each answer and failure, prints it and keeps it in an
// SQLite file of its work folder.
const std::string kWitness = R"(
const h = ops.op_helper_sql_open(WORK + '/seen.db');
ops.op_helper_sql_exec(h, 'CREATE TABLE seen(line TEXT)');
const keep = (line) => {
  record(line); console.log(line); console.error(line);
  ops.op_helper_sql_run(h, 'INSERT INTO seen(line) VALUES(?)', [line]);
};
const state = () => keep(JSON.stringify(ops.op_helper_session_state()));
const fetchAll = async (path, abortAfter = -1) => {
  const handle = core.createCancelHandle();
  if (abortAfter >= 0) setTimeout(() => core.tryClose(handle), abortAfter);
  try {
    const a = await ops.op_helper_fetch({ method: 'GET', url: API + path, headers: [], hasBody: false },
                                        new Uint8Array(0), handle);
    keep(JSON.stringify([a.status, a.statusText, a.url, a.headers]) + ' ' + core.decode(a.body));
  } catch (e) { keep(String(e) + ' ' + e.stack); }
  finally { core.tryClose(handle); }
  state();
};
const doorAll = async (f) => {
  try { keep(JSON.stringify(await f())); } catch (e) { keep(String(e) + ' ' + e.stack); }
  state();
};
)";

// Every answer below carries an id of its own, so a leak names the path it came through. The
// script records, prints and stores all it is given, and the test then searches those four places
// for each id. A new failure path needs an answer here, a call in the script and its id in
// kSecrets.
TEST(SessionSecrecy, NoPathLetsAnIdOut) {
  const std::string wire = "Content-Type: application/x-tg-wire\r\n";
  const auto zipped = [](const std::string& text) {
    auto bytes = wire_zip(text);
    return std::string(bytes.begin(), bytes.end());
  };
  std::atomic<int> nonces{0};
  auto api =
      LoopbackTlsServer(kCerts + "/leaf.pem", kCerts + "/leaf.key", [&](const SeenRequest& r) {
        const std::string path = path_of(r);
        // Makes the member alone, without braces, so that it can be set in an object, an array, a
        // page or a body that breaks off after it.
        const auto token = [](const std::string& id) { return R"("sessionToken":")" + id + "\""; };
        if (path == "/api/ok200")
          return Reply{http_answer(200, "{" + token("p1.K200-SECRET") + "}")};
        if (path == "/api/e500")
          return Reply{http_answer(500, "{" + token("p1.E500-SECRET") + "}")};
        if (path == "/api/badshape") {
          return Reply{http_answer(200, "{" + token("p1.BAD SHAPE-SECRET") + "}")};
        }
        if (path == "/api/notext") {
          return Reply{http_answer(200, R"({"sessionToken":["p1.ARR-SECRET"]})")};
        }
        if (path == "/api/list") {
          return Reply{http_answer(500, "[{" + token("p1.LIST-SECRET") + "}]")};
        }
        if (path == "/api/page") {
          return Reply{http_answer(200, "<p>{" + token("p1.PAGE-SECRET") + "}</p>",
                                   "Content-Type: text/html\r\n")};
        }
        if (path == "/api/wire200") {
          return Reply{http_answer(200, zipped("{" + token("p1.W200-SECRET") + "}"), wire)};
        }
        if (path == "/api/wirebroken") {
          // The id stands uncompressed in a body that does not inflate, so an error message
          // quoting the bytes it failed on would show it.
          return Reply{http_answer(200, "\xff{" + token("p1.WB-SECRET") + "}", wire)};
        }
        if (path == "/api/cut") {
          // Declares 1000 bytes and sends far fewer, so the id has arrived when the read fails.
          return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{" + token("p1.CUT-SECRET"),
                       true};
        }
        if (path == "/api/huge") {
          // Declares 67108865 bytes, one more than 64 MiB, to meet the size limit with an id
          // already in the first bytes.
          return Reply{
              "HTTP/1.1 200 OK\r\nContent-Length: 67108865\r\n\r\n{" + token("p1.HUGE-SECRET"),
              true};
        }
        if (path == "/api/stall") {
          // The script closes its cancel handle after 100 ms, well inside the 2 s given here, so
          // the fetch is cancelled while part of the answer, with the id, has been received.
          return Reply{
              "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{" + token("p1.STALL-SECRET"), false,
              2s};
        }
        if (path == "/api/e401")
          return Reply{http_answer(401, "{" + token("p1.E401-SECRET") + "}")};
        if (path == "/api/login") {
          const auto body = nlohmann::json::parse(r.body, nullptr, false);
          const std::string email = body.value("email", "");
          if (email == "wrong@x") {
            return Reply{http_answer(401, "{" + token("p2.L401-SECRET") + "}")};
          }
          if (email == "bad@x")
            return Reply{http_answer(200, "{" + token("p2.LBAD-SECRET!") + "}")};
          return Reply{http_answer(200, "{" + token("p2.LOK-SECRET") + "}")};
        }
        if (path == "/api/logout")
          return Reply{http_answer(200, "{" + token("p2.OUT-SECRET") + "}")};
        if (path == "/api/oauth/apple/nonce") {
          ++nonces;
          return Reply{http_answer(
              200, R"({"flow":"F","state":"S","nonce":"N",)" + token("p2.NONCE-SECRET") + "}")};
        }
        if (path == "/api/oauth/apple/token") {
          return Reply{http_answer(500, "{" + token("p2.A500-SECRET") + "}")};
        }
        if (path == "/api/oauth/redeem")
          return Reply{http_answer(200, "{" + token("p2.R-SECRET") + "}")};
        return Reply{http_answer(204, "")};
      });
  std::uint16_t gone_port = 0;
  {
    DoorServer gone;
    gone_port = gone.port();
  }
  // An array and not a literal, because mkdtemp writes the name it chose over the X's.
  char pattern[] = "/tmp/tg-secrecy-XXXXXX";
  const fs::path work = ::mkdtemp(pattern);
  const std::string api_origin = "https://127.0.0.1:" + std::to_string(api.port());
  const std::string gone_origin = "https://127.0.0.1:" + std::to_string(gone_port);
  const std::string head = "const WORK = " + json_text(work.string()) + ";\n";

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // The order keeps the gate open where it has to be. Fetches run first, with the starting session
  // and then the ones from ok200 and wire200; e401 ends the session, so the sign-ins after it
  // reach their doors. Output is captured around both runs, because the script also prints each
  // line.
  auto run = run_doors(head + "const API = " + json_text(api_origin) + ";\n" + kWitness + R"(
state();
for (const p of ['/api/e500', '/api/badshape', '/api/notext', '/api/list', '/api/page',
                 '/api/wirebroken', '/api/cut',
                 '/api/huge', '/api/ok200', '/api/wire200']) await fetchAll(p);
await fetchAll('/api/stall', 100);
await fetchAll('/api/e401');
await doorAll(() => ops.op_helper_sign_in('wrong@x', 'p', null));
await doorAll(() => ops.op_helper_sign_in('bad@x', 'p', null));
await doorAll(() => ops.op_helper_apple_begin());
await doorAll(() => ops.op_helper_apple_token('i', 'c', null));
await doorAll(() => ops.op_helper_sign_in('ok@x', 'p', null));
await fetchAll('/api/after');
await doorAll(() => ops.op_helper_sign_out());
await doorAll(() => ops.op_helper_provider_redeem('no flow'));
await doorAll(() => ops.op_helper_provider_redeem(ops.op_helper_provider_begin()));
await doorAll(() => ops.op_helper_sign_out());
ops.op_helper_sql_close(h);
)",
                       net_on(api.port(), "p0.HELD-SECRET-0"));
  // The sign-out that finds no server, for its error text. The part of kWitness before "const h ="
  // is just its opening line break, so this run opens no database and defines its own shorter
  // `keep` and `state`. It records two lines: the failure and the state after it.
  auto gone =
      run_doors(head + "const API = " + json_text(gone_origin) + ";\n" +
                    kWitness.substr(0, kWitness.find("const h =")) +
                    "const keep = (line) => { record(line); console.log(line); };\n"
                    "const state = () => keep(JSON.stringify(ops.op_helper_session_state()));\n"
                    "try { await ops.op_helper_sign_out(); } catch (e) { keep(String(e)); }\n"
                    "state();\n",
                net_on(gone_port, "p0.GONE-SECRET"));
  // Capture ends before the first assertion, so that a failure message goes to the real output and
  // not into the captured text.
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(run.ok) << run.error;
  ASSERT_TRUE(gone.ok) << gone.error;
  // A floor, not the exact number: a full run keeps 45 lines, one at the start and two for each of
  // its 13 fetches and 9 door calls. Without such a check, a script that recorded almost nothing
  // would pass the search below.
  ASSERT_GE(run.lines.size(), 30u);
  ASSERT_EQ(gone.lines.size(), 2u);

  std::string files;
  // Walks the whole folder and not just seen.db, so side files that SQLite may leave next to the
  // database are searched as well.
  for (const auto& entry : fs::recursive_directory_iterator(work)) {
    if (entry.is_regular_file()) files += read_whole(entry.path());
  }
  EXPECT_NE(files.find("signedIn"), std::string::npos);  // the witness did write
  std::string seen;
  for (const auto& line : run.lines) seen += line + "\n";
  for (const auto& line : gone.lines) seen += line + "\n";
  for (const std::string& secret : kSecrets) {
    EXPECT_EQ(seen.find(secret), std::string::npos) << secret << " reached the script:\n" << seen;
    EXPECT_EQ(out.find(secret), std::string::npos) << secret << " reached standard output";
    EXPECT_EQ(err.find(secret), std::string::npos) << secret << " reached standard error";
    EXPECT_EQ(files.find(secret), std::string::npos) << secret << " reached the work folder";
  }
  // The ids did travel where they belong: to the API, as the bearer.
  auto requests = api.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(header_of(requests[0], "authorization"), "Bearer p0.HELD-SECRET-0");
  // The id from the compressed 200 was the last one kept before the stalled and the 401 fetch, so
  // it must be on at least one request. This proves that the ids were really taken up, and that
  // their absence above is not due to the helper ignoring them.
  bool sent_kept = false;
  for (const auto& request : requests) {
    sent_kept = sent_kept || header_of(request, "authorization") == "Bearer p1.W200-SECRET";
  }
  EXPECT_TRUE(sent_kept);
  fs::remove_all(work);
}

// A run that ends while a door is under way lets the request go before the loop it belongs to
// (ASan watches the order).
TEST(SessionDoors, ARuntimeDroppedWithADoorUnderWayLetsItGo) {
  // Promises 40 bytes and sends the start of a member, so both requests are still waiting for the
  // rest when the script ends.
  auto api = LoopbackTlsServer(kCerts + "/leaf.pem", kCerts + "/leaf.key", [](const SeenRequest&) {
    return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n{\"sessionToken\":", false, 1s};
  });
  // Neither door is awaited, so the error thrown after 100 ms ends the run with both under way.
  // The test expects exactly that error: the open requests must neither hide it nor keep the run
  // from ending.
  auto run = run_doors(R"(
const c = ops.op_helper_provider_begin();
ops.op_helper_provider_redeem(c);
ops.op_helper_apple_begin();
await new Promise((r) => setTimeout(r, 100));
throw new Error('ends here');
)",
                       net_on(api.port()));
  EXPECT_FALSE(run.ok);
  EXPECT_NE(run.error.find("ends here"), std::string::npos) << run.error;
}

}  // namespace
