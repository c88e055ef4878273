// The network script inside the real host: the web pieces' table that Vitest also runs over
// Node's own classes, the globals' shape, and the build environment of an offline run.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "helper_test_ops.h"
#include "loopback_tls_server.h"
#include "loopback_ws_server.h"

namespace tg::helper::testing {
// Returns a view, not a string of its own, so the test copies the text into a std::string before
// handing it to run_module.
std::string_view net_script_in_host_script() noexcept;
}

namespace {

using tg::helper::testing::run_module;
using tg::testing::http_answer;
using tg::testing::LoopbackTlsServer;
using tg::testing::Reply;
using tg::testing::SeenRequest;

// Directory prefix from a build-time macro. Callers append "/leaf.pem" or "/leaf.key", so the
// slash belongs to them.
const std::string kCerts = TG_NET_CERTS;

// Finds the first header with exactly this name and gives its value. The match is case-sensitive,
// so callers use the spelling found on the wire: the script sets "X-Mine", the test asks for
// "x-mine". An absent header gives "(none)", which a failed comparison then shows plainly.
std::string header_of(const SeenRequest& request, const std::string& name) {
  auto at = request.head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "(none)";
  // The 4 covers the CRLF before the name and the ": " after it: for "x-mine" the position moves 6
  // + 4 = 10 characters and lands on the value.
  at += name.size() + 4;
  // Without a closing CRLF the length comes out larger than what is left, and substr then stops at
  // the end of the head.
  return request.head.substr(at, request.head.find("\r\n", at) - at);
}

// The script records one line a case, then "cases: N", then three lines about the globals. The
// count line is the divider, and each of the two halves is checked in its own way.
TEST(NetScriptInHost, WebPiecesTableMatches) {
  auto got = run_module(std::string(tg::helper::testing::net_script_in_host_script()));
  ASSERT_TRUE(got.ok) << got.error;
  const auto count = std::find_if(got.lines.begin(), got.lines.end(), [](const std::string& line) {
    return line.rfind("cases: ", 0) == 0;
  });
  ASSERT_NE(count, got.lines.end());
  // Skips the 7 characters of "cases: ". Text that is no number makes stoul throw, which fails the
  // test.
  const auto cases = static_cast<std::size_t>(std::stoul(count->substr(7)));
  // A floor on the table's size, so that an empty or mostly skipped table cannot pass.
  ASSERT_GT(cases, 40u);
  // The script's own count must equal the lines before it, which catches a case that recorded
  // nothing or recorded twice.
  ASSERT_EQ(static_cast<std::size_t>(count - got.lines.begin()), cases);
  for (auto line = got.lines.begin(); line != count; ++line) {
    // The size check comes first: it demands some name before ": ok" and keeps size() - 4 from
    // wrapping on a short line.
    EXPECT_TRUE(line->size() > 4 && line->compare(line->size() - 4, 4, ": ok") == 0) << *line;
  }
  // count + 1 is valid because the test has already ended if no count line was found. The whole
  // remainder is compared, so an extra line at the end fails too.
  const std::vector<std::string> rest(count + 1, got.lines.end());
  EXPECT_EQ(
      rest,
      (std::vector<std::string>{
          "globals defined, writable, configurable, hidden: true",
          "absent: none present",
          R"(env: {"DEV":false,"PROD":true,"SSR":false,"MODE":"production","BASE_URL":"/"} frozen true)",
      }));
}

// The script's fetch over the real operation: what goes on the wire, what comes back as a
// Response, an abort mid-answer read as the caller's reason, and a refusal passed on.
TEST(NetScriptInHost, FetchOverTheRealOperation) {
  // The script aborts its stalled request once "/seen" is answered, which happens only once the
  // server holds that request: an abort on a timer could come before the request went out.
  std::mutex stall_mutex;
  std::condition_variable stall_seen;
  // Guarded by stall_mutex. The flag, the mutex and the condition variable are declared before the
  // server, so they outlive it: its handler holds them by reference.
  bool stalled = false;
  LoopbackTlsServer api(
      kCerts + "/leaf.pem", kCerts + "/leaf.key", [&](const SeenRequest& request) {
        if (request.head.starts_with("GET /stall")) {
          {
            // The inner block releases the lock before the notify, so the woken "/seen" handler
            // does not run straight into a held mutex.
            std::lock_guard lock(stall_mutex);
            stalled = true;
          }
          stall_seen.notify_all();
          // The head promises 100 bytes but only the 4 of "part" follow, so the client cannot take
          // the answer as complete and the fetch is still pending when the script aborts it.
          return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart", false,
                       std::chrono::milliseconds(5000)};
        }
        if (request.head.starts_with("GET /seen")) {
          std::unique_lock lock(stall_mutex);
          // The predicate covers a notify that came before this wait began. The 30 seconds bound a
          // stall request that never arrives: the answer is then "not seen" and the line
          // comparison fails instead of hanging.
          stall_seen.wait_for(lock, std::chrono::seconds(30), [&] { return stalled; });
          return Reply{http_answer(200, stalled ? "seen" : "not seen", "")};
        }
        // The request body comes back in the answer: "echo " is 5 bytes, "h" 1 and "é" 2, hence
        // the content-length of 8 expected below. Set-Cookie is sent here but must be missing from
        // the headers the script lists.
        return Reply{http_answer(201, "echo " + request.body,
                                 "Content-Type: text/plain\r\nSet-Cookie: a=b\r\nX-B: 2\r\n")};
      });
  tg::net::Net net = tg::net::net_from_hosts();
  net.api = {"https", "127.0.0.1", api.port()};
  net.ws = {"wss", "127.0.0.1", api.port()};
  // Files and uploads get ports of their own, so neither shares the origin of the test server.
  net.files = {"https", "127.0.0.1", 1};
  net.uploads = {{"https", "127.0.0.1", 2}};
  const std::string base = "https://127.0.0.1:" + std::to_string(api.port());
  auto got = run_module(R"(
const base = )" + tg::helper::testing::json_text(base) +
                            R"(;
const r = await fetch(base + "/api/echo", { method: "post", body: "h\u00e9", headers: { "X-Mine": "1" } });
record([r.status, r.statusText, r.ok, r.url === base + "/api/echo", JSON.stringify([...r.headers]), await r.text()].join(" | "));
const c = new AbortController();
const stalled = fetch(base + "/stall", { signal: c.signal });
record("the server " + await (await fetch(base + "/seen")).text() + " the stalled request");
c.abort();
try { await stalled; record("answered"); }
catch (e) { record(e.name + ": " + e.message + " " + (e === c.signal.reason)); }
try { await fetch("https://evil.example/"); } catch (e) { record(e.constructor.name + ": " + e.message); }
try { await fetch(base + "/x", { body: "a" }); } catch (e) { record(e.message); }
)",
                        {}, std::move(net));
  ASSERT_TRUE(got.ok) << got.error;
  // The "true" after the abort message is an identity check: the error caught is the very object
  // in signal.reason, not a copy with the same text.
  EXPECT_EQ(
      got.lines,
      (std::vector<std::string>{
          R"(201 | Created | true | true | [["content-length","8"],["content-type","text/plain"],["x-b","2"]] | echo hé)",
          "the server seen the stalled request",
          "AbortError: This operation was aborted true",
          "TypeError: fetch: https://evil.example is not a host the helper reaches (only " + base +
              ")",
          "fetch: a GET or HEAD request has no body",
      }));
  auto seen = api.requests();
  // The echo, the stalled request and "/seen". The GET with a body targets this same server, so a
  // fourth entry would mean it was sent before being refused. The assertion also protects the
  // indexing below.
  ASSERT_EQ(seen.size(), 3u);
  // The script wrote the method as "post"; it has to reach the wire in upper case.
  EXPECT_TRUE(seen[0].head.starts_with("POST /api/echo HTTP/1.1\r\n")) << seen[0].head;
  // The script set no content type: this one is filled in because the body is a string.
  EXPECT_EQ(header_of(seen[0], "content-type"), "text/plain;charset=UTF-8");
  EXPECT_EQ(header_of(seen[0], "x-mine"), "1");
  // Not among the headers the script gave, so it is added on the way out.
  EXPECT_EQ(header_of(seen[0], "x-session-transport"), "bearer");
  EXPECT_EQ(seen[0].body, "h\xc3\xa9");
  // The stalled request and the one answered once the server held it, in either order.
  std::vector<std::string> lines{seen[1].head.substr(0, seen[1].head.find('\r')),
                                 seen[2].head.substr(0, seen[2].head.find('\r'))};
  // Sorting makes the comparison independent of arrival order: "GET /seen" sorts before "GET
  // /stall".
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"GET /seen HTTP/1.1", "GET /stall HTTP/1.1"}));
}

namespace op = tg::testing::ws_opcode;
using tg::testing::LoopbackWsServer;
using tg::testing::WsFrame;
using tg::testing::WsPeer;
using tg::testing::WsServerOptions;

// Plain settings with the test certificate. Tests change their own copy to get a server that
// refuses or stays silent.
WsServerOptions ws_options() {
  WsServerOptions options;
  options.cert = kCerts + "/leaf.pem";
  options.key = kCerts + "/leaf.key";
  return options;
}

// Points both api and ws at one port, so a record reaches a single loopback server and each server
// under test needs its own. The session test uses it too, with the TLS server's port.
tg::net::Net ws_net(std::uint16_t port) {
  tg::net::Net net = tg::net::net_from_hosts();
  net.api = {"https", "127.0.0.1", port};
  net.ws = {"wss", "127.0.0.1", port};
  net.files = {"https", "127.0.0.1", 1};
  net.uploads = {{"https", "127.0.0.1", 2}};
  return net;
}

// A socket's events as one line, until its close; `drive` runs at its open.
const std::string kSocket = R"(
const events = (url, drive = () => {}, before = () => {}) => new Promise((resolve) => {
  const seen = [];
  const ws = new WebSocket(url);
  ws.binaryType = 'arraybuffer';
  ws.onopen = () => { seen.push('open'); drive(ws, seen); };
  ws.onmessage = (e) => {
    seen.push('message ' + (typeof e.data === 'string' ? e.data : 'bytes ' + new Uint8Array(e.data).join()));
    drive(ws, seen, e.data);
  };
  ws.onerror = (e) => seen.push('error' + (e.message ? '' : ' without a message'));
  ws.onclose = (e) => { seen.push('close ' + e.code + ' ' + e.reason + ' ' + e.wasClean); resolve(seen.join(' | ')); };
  before(ws, seen);
});
)";

// The script's WebSocket over the real socket operations: messages both ways in order, the
// close handshake from either side, a connection that ends or breaks its bound, a refused
// handshake, and a close while connecting told at once and only once.
TEST(NetScriptInHost, WebSocketOverTheRealOperations) {
  // Guards server_saw, which the server's handler fills while the test body may read it. Both are
  // declared before the server and so outlive it.
  std::mutex mutex;
  std::vector<std::string> server_saw;
  // The path selects the behaviour, so one server plays the echoing, closing, cut and oversized
  // peer.
  LoopbackWsServer server(ws_options(), [&](WsPeer& peer) {
    const std::string path = peer.target();
    if (path == "/echo") {
      WsFrame frame;
      while (peer.read_message(frame)) {
        {
          std::lock_guard lock(mutex);
          // Opcode and payload size only: the text "one" is noted as "/echo 1 3".
          server_saw.push_back(path + " " + std::to_string(frame.opcode) + " " +
                               std::to_string(frame.payload.size()));
        }
        if (frame.opcode == op::close) {
          // Sending the client's own payload back completes the handshake, so the script sees its
          // code 4000 and reason "done" with wasClean true.
          peer.write_frame(op::close, frame.payload);
          break;
        }
        peer.write_frame(frame.opcode, frame.payload);
      }
    } else if (path == "/bye") {
      peer.write_frame(op::text, "first");
      peer.write_frame(op::close, WsPeer::close_payload(4001, "bye"));
    } else if (path == "/cut") {
      // The connection ends with no close frame, which the script must see as code 1006 and an
      // unclean close, without an error event.
      peer.drop();
    } else if (path == "/big") {
      // One byte over 1 MiB (1048577 bytes). The message must not be delivered: the script sees an
      // error and then 1006.
      peer.write_frame(op::text, std::string((1u << 20) + 1, 'x'));
    }
    peer.wait_for_end();
  });
  WsServerOptions refusing = ws_options();
  refusing.refuse = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
  LoopbackWsServer refused(refusing, [](WsPeer&) {});
  WsServerOptions silent = ws_options();
  silent.silent = true;
  LoopbackWsServer waiting(silent, [](WsPeer&) {});

  const auto url = [](const LoopbackWsServer& s, const std::string& path) {
    return tg::helper::testing::json_text("wss://127.0.0.1:" + std::to_string(s.port()) + path);
  };
  // The sockets run one after another, since events() settles only at a close. For "/echo", drive
  // runs first without data and sends both messages. After the open and two echoes seen has 3
  // entries, and only then does it close, so both messages are back before the handshake starts.
  auto net = ws_net(server.port());
  // The refusing and silent servers stand on other ports: each run gets its own record.
  auto got = run_module(kSocket + "record(await events(" + url(server, "/echo") +
                            R"(, (ws, seen, data) => {
  if (data === undefined) { ws.send('one'); ws.send(new Uint8Array([1, 2, 3]).subarray(1)); return; }
  if (seen.length === 3) ws.close(4000, 'done');
}));
record(await events()" + url(server, "/bye") +
                            R"());
record(await events()" + url(server, "/cut") +
                            R"());
record(await events()" + url(server, "/big") +
                            R"());
)",
                        {}, std::move(net));
  ASSERT_TRUE(got.ok) << got.error;
  // The double space after 1006 is the empty reason between the code and wasClean. A bare "error"
  // means the event carried a message; otherwise the line would say so.
  EXPECT_EQ(got.lines, (std::vector<std::string>{
                           "open | message one | message bytes 2,3 | close 4000 done true",
                           "open | message first | close 4001 bye true",
                           "open | close 1006  false",
                           "open | error | close 1006  false",
                       }));
  {
    std::lock_guard lock(mutex);
    // The binary message has 2 bytes because subarray(1) of three was sent, not its whole buffer.
    // The close frame has 6: a 2-byte code and the 4 letters of "done".
    EXPECT_EQ(server_saw, (std::vector<std::string>{"/echo 1 3", "/echo 2 2", "/echo 8 6"}));
  }

  auto refusal = run_module(kSocket + "record(await events(" + url(refused, "/s") + "));", {},
                            ws_net(refused.port()));
  ASSERT_TRUE(refusal.ok) << refusal.error;
  // No "open" comes first: a refused handshake gives an error and a close only.
  EXPECT_EQ(refusal.lines, std::vector<std::string>{"error | close 1006  false"});

  // Closed while the handshake waits: told at once; the abandoned open adds nothing after.
  auto early = run_module(kSocket + "record(await events(" + url(waiting, "/s") + R"(, () => {},
  (ws, seen) => setTimeout(() => { ws.close(); seen.push('after close: ' + ws.readyState); }, 20)));
)",
                          {}, ws_net(waiting.port()));
  ASSERT_TRUE(early.ok) << early.error;
  // The script pushes "after close" right after ws.close() returns, yet the line lacks it. So the
  // close event has to fire inside the close() call, before that push.
  EXPECT_EQ(early.lines, std::vector<std::string>{"close 1006  false"});
}

// The session object over the real doors and fetch: each change of the held session told once,
// after the call that made it and before its caller goes on; a refused sign-in tells nothing.
TEST(NetScriptInHost, SessionChangesAreToldOnce) {
  LoopbackTlsServer api(kCerts + "/leaf.pem", kCerts + "/leaf.key", [](const SeenRequest& request) {
    // Matching on the request line with its trailing space makes the path exact: "/api/login2"
    // would not match.
    const std::string line = request.head.substr(0, request.head.find("\r\n"));
    if (line.starts_with("POST /api/login ")) {
      // The quotes are part of the search, so only the whole JSON string "wrong" selects the
      // refusal.
      if (request.body.find("\"wrong\"") != std::string::npos) {
        return Reply{http_answer(401, R"({"error":"invalid_credentials"})")};
      }
      // The token must not reach the script: the body expected below holds the account alone. The
      // part before the dot is what the state reports as the person.
      return Reply{http_answer(200, R"({"account":{"id":"q"},"sessionToken":"q.S2"})")};
    }
    if (line.starts_with("GET /api/renew ")) {
      // An ordinary answer, not a sign-in, that carries a new token: it has to replace the held
      // session too.
      return Reply{http_answer(200, R"({"ok":true,"sessionToken":"q.S3"})")};
    }
    if (line.starts_with("POST /api/logout ")) return Reply{http_answer(200, R"({"ok":true})")};
    // "/api/gone" lands here. This 401 ends the held session, while the login's 401 with its other
    // body changes nothing.
    return Reply{http_answer(401, R"({"code":"session"})")};
  });
  tg::net::Net net = ws_net(api.port());
  // Held before the run starts, so the script begins signed in as "p" with seq 1 and has been told
  // of no change.
  net.keep_session("p.S1");
  const std::string base = "https://127.0.0.1:" + std::to_string(api.port());
  // line() records the state and the count straight after each awaited call, so a change event
  // that came late would show up as a count one too low.
  auto got = run_module(R"(
const base = )" + tg::helper::testing::json_text(base) +
                            R"(;
const s = tgHelperSession;
let told = 0;
s.addEventListener('change', () => { told += 1; });
const line = (what) => record(what + ' ' + JSON.stringify(s.state()) + ' told ' + told);
line('start');
await fetch(base + '/api/gone');
line('after a 401');
record('wrong: ' + JSON.stringify(await s.signIn('a@b.example', 'wrong')));
line('after a refused sign-in');
record('right: ' + JSON.stringify(await s.signIn('a@b.example', 'right')));
line('after a sign-in');
record('renew: ' + await (await fetch(base + '/api/renew')).text());
line('after a session in an answer');
record('out: ' + JSON.stringify(await s.signOut()));
line('after sign-out');
)",
                        {}, std::move(net));
  ASSERT_TRUE(got.ok) << got.error;
  // Each change raises both numbers by one, so told stays at seq - 1 from start (1 and 0) to
  // sign-out (5 and 4). The refused sign-in leaves both at 2 and 1.
  EXPECT_EQ(got.lines,
            (std::vector<std::string>{
                R"(start {"state":"signedIn","seq":1,"person":"p"} told 0)",
                R"(after a 401 {"state":"ended","seq":2} told 1)",
                R"(wrong: {"status":401,"body":{"error":"invalid_credentials"}})",
                R"(after a refused sign-in {"state":"ended","seq":2} told 1)",
                R"(right: {"status":200,"body":{"account":{"id":"q"}}})",
                R"(after a sign-in {"state":"signedIn","seq":3,"person":"q"} told 2)",
                R"(renew: {"ok":true})",
                R"(after a session in an answer {"state":"signedIn","seq":4,"person":"q"} told 3)",
                R"(out: {"status":200,"body":{"ok":true}})",
                R"(after sign-out {"state":"signedOut","seq":5} told 4)",
            }));
}

}  // namespace
