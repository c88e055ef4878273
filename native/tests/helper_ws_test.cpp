// The WebSocket operations end to end: scripts in a real runtime against a loopback socket
// server that writes its frames by hand, trusted through SSL_CERT_FILE as a release run would.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "helper_test_ops.h"
#include "loopback_ws_server.h"

namespace {

using tg::helper::testing::run_module;
using tg::testing::LoopbackWsServer;
using tg::testing::WsFrame;
using tg::testing::WsPeer;
using tg::testing::WsServerOptions;
namespace op = tg::testing::ws_opcode;
using namespace std::chrono_literals;

// The certificate folder, fixed at build time through the TG_NET_CERTS macro.
const std::string kCerts = TG_NET_CERTS;

// The key is leaf.key whatever certificate is named, so another certificate must have been made
// with that same key.
WsServerOptions tls_options(const std::string& cert = "leaf") {
  WsServerOptions options;
  options.cert = kCerts + "/" + cert + ".pem";
  options.key = kCerts + "/leaf.key";
  return options;
}

// The scheme changes the socket's origin alone. The phase limit defaults to 30 s, far beyond what
// a loopback connection needs, so that only the test of time limits, which passes its own, runs
// into it.
tg::net::Net net_for(std::uint16_t port, std::string scheme = "wss",
                     std::chrono::milliseconds phase = 30s) {
  tg::net::Net net = tg::net::net_from_hosts();
  net.api = {"https", "127.0.0.1", port};
  net.ws = {std::move(scheme), "127.0.0.1", port};
  net.files = {"https", "127.0.0.1", 1};
  net.uploads = {{"https", "127.0.0.1", 2}};
  net.times.phase = phase;
  return net;
}

// The origin without a trailing slash; callers append the path.
std::string base(std::uint16_t port, const std::string& scheme = "wss") {
  return scheme + "://127.0.0.1:" + std::to_string(port);
}

// Script helpers: open (a resource id, or "throws ..."), one event as a line, and the events
// of a socket up to its close.
const std::string kWs = R"(
const open = async (url, handle = core.createCancelHandle()) => {
  try { return await ops.op_helper_ws_open(url, handle); }
  catch (e) { return 'throws ' + e.constructor.name + ': ' + e.message; }
  finally { core.tryClose(handle); }
};
const show = (e) =>
  e.kind === 'text' ? 'text ' + (e.data.length > 64 ? e.data.length : e.data)
  : e.kind === 'binary' ? 'binary ' + e.data.length
  : e.kind === 'close' ? 'close ' + e.code + ' ' + e.reason
  : 'error' + (typeof e.message === 'string' && e.message.length > 0 ? '' : ' without a message');
const untilClose = async (id) => {
  for (;;) {
    const e = await ops.op_helper_ws_recv(id);
    record(show(e));
    if (e.kind === 'close') return;
  }
};
const settle = (p) => p.then(() => 'ok', (e) => 'throws ' + e.constructor.name + ': ' + e.message);
)";

// Puts the script helpers in front of the body, so each body can use open, show, untilClose and
// settle. A script that throws fails the test here, which is why scripts turn expected errors into
// lines first.
std::vector<std::string> run_lines(const std::string& body, tg::net::Net net) {
  auto outcome = run_module(kWs + body, {}, std::move(net));
  EXPECT_TRUE(outcome.ok) << outcome.error;
  return outcome.lines;
}

// What the server saw of the client's frames, for the test to read after the run. Each
// connection's worker adds its line on its own thread, which may still be reading the client's
// last frame when the script has finished, so the test waits for as many lines as it expects.
struct Seen {
  // Guards lines, which the server's workers and the test's thread both touch.
  std::mutex mutex;
  std::condition_variable added;
  std::vector<std::string> lines;
  void add(std::string line) {
    {
      std::lock_guard lock(mutex);
      lines.push_back(std::move(line));
    }
    // Told after the lock is released, so that a woken waiter does not at once block on the mutex
    // again.
    added.notify_all();
  }
  // Sorted because the connections' threads finish in no fixed order.
  std::vector<std::string> sorted_once(std::size_t count) {
    std::unique_lock lock(mutex);
    // The predicate covers lines added before the wait began. If they do not come within 30 s, the
    // result is simply short, and the caller's comparison shows which one is absent instead of the
    // test hanging.
    added.wait_for(lock, 30s, [&] { return lines.size() >= count; });
    // Copied while the lock is held, as a late worker may still add to the original.
    auto out = lines;
    std::sort(out.begin(), out.end());
    return out;
  }
};

std::string close_line(const WsFrame& frame) {
  if (frame.opcode != op::close) return "frame " + std::to_string(frame.opcode);
  // The code takes two bytes, so a payload of none or one carries no code.
  if (frame.payload.size() < 2) return "close without a code";
  // The code comes with its high byte first: 0x03 0xF1 is 3 * 256 + 241 = 1009. The casts matter
  // where char is signed, since 0xF1 would otherwise turn negative and set all the higher bits.
  const int code = (static_cast<unsigned char>(frame.payload[0]) << 8) |
                   static_cast<unsigned char>(frame.payload[1]);
  // What follows the two bytes of the code is the reason, counted in bytes and not in characters.
  return "close " + std::to_string(code) + " with " + std::to_string(frame.payload.size() - 2) +
         " reason bytes";
}

// The client's frames until its close frame (or the end), as lines.
void note_client_close(WsPeer& peer, Seen& seen, const std::string& path) {
  WsFrame frame;
  while (peer.read_message(frame)) {
    // Messages before the close are passed over. Each call adds exactly one line, here or after
    // the loop, and the counts given to sorted_once rest on that.
    if (frame.opcode == op::close) return seen.add(path + ": " + close_line(frame));
  }
  seen.add(path + ": ended without a close frame");
}

// Five sockets, one after another, each at a different point around the bound of 1,048,576 bytes.
// Both sides are checked: what the script is told, and what close frame the server receives.
TEST(WebSocket, MessagesUpTo1MiBPassAndLargerOnesEndTheSocketAtTheirHeader) {
  // Declared before the server, as mib is, because the workers hold references to both: locals are
  // destroyed in reverse order, so the server goes first.
  Seen seen;
  const std::string mib(1 << 20, 'a');
  LoopbackWsServer server(tls_options(), [&](WsPeer& peer) {
    const std::string path = peer.target();
    if (path == "/exact") {
      // A message of exactly the bound must arrive whole, and the text behind it shows that the
      // socket is still usable afterwards.
      peer.write_frame(op::binary, mib);
      peer.write_frame(op::text, "after");
      peer.write_frame(op::close, WsPeer::close_payload(1000, ""));
    } else if (path == "/over") {
      // One byte over, in a single frame.
      peer.write_frame(op::binary, mib + "a");
    } else if (path == "/pieces") {
      // The second frame's header takes the message past the bound: its bytes never come.
      peer.write_frame(op::binary, std::string(512 * 1024, 'b'), false);
      // Only a header is written, announcing 524,289 bytes. With the 524,288 already sent that
      // makes 1,048,577, one over the bound. A client that waited for the payload before judging
      // would wait in vain.
      peer.write_raw(WsPeer::frame_bytes(op::cont, "", true, 512 * 1024 + 1));
    } else if (path == "/huge") {
      // The largest length a frame may announce, 2^63 - 1. Adding it to a running count must not
      // overflow past the check.
      peer.write_raw(WsPeer::frame_bytes(op::binary, "", true, (std::uint64_t{1} << 63) - 1));
    } else if (path == "/huger") {
      // One more sets the top bit of the 64-bit length, which the protocol forbids. The list below
      // expects 1009 for this one as well.
      peer.write_raw(WsPeer::frame_bytes(op::binary, "", true, std::uint64_t{1} << 63));
    }
    // Runs for all five paths, so that each connection leaves one line for the count below.
    note_client_close(peer, seen, path);
  });
  const std::string b = base(server.port());
  auto lines = run_lines(
      "for (const path of ['/exact', '/over', '/pieces', '/huge', '/huger']) {\n"
      "  record(path);\n"
      "  const id = await open('" +
          b +
          "' + path);\n"
          "  await untilClose(id);\n"
          "  core.tryClose(id);\n"
          "}\n",
      net_for(server.port()));
  // The script sees an error and then 1006 for each refused message, since no close frame came
  // from the server. The 1009 is what the client itself sends, and only the server can see it.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "/exact",
                       "binary 1048576",
                       "text after",
                       "close 1000 ",  //
                       "/over",
                       "error",
                       "close 1006 ",  //
                       "/pieces",
                       "error",
                       "close 1006 ",  //
                       "/huge",
                       "error",
                       "close 1006 ",  //
                       "/huger",
                       "error",
                       "close 1006 ",
                   }));
  // One line for each path. In the sorted list "/huge:" stands before "/huger:", because a colon
  // sorts before a letter.
  auto server_saw = seen.sorted_once(5);
  // The client says why before it lets go: 1009 for a message too large, 1002 for a length no
  // frame may announce.
  EXPECT_EQ(server_saw, (std::vector<std::string>{
                            "/exact: close 1000 with 0 reason bytes",
                            "/huge: close 1009 with 0 reason bytes",
                            "/huger: close 1009 with 0 reason bytes",
                            "/over: close 1009 with 0 reason bytes",
                            "/pieces: close 1009 with 0 reason bytes",
                        }));
}

// Four ways for a socket to end: a close with a code, one without, a connection cut off, and a
// close the script asks for. After each, the operations are called once more to pin down what they
// answer on an ended socket.
TEST(WebSocket, CloseCodesFromThePeerAndFromTheScript) {
  Seen seen;
  LoopbackWsServer server(tls_options(), [&](WsPeer& peer) {
    const std::string path = peer.target();
    if (path == "/bye") {
      peer.write_frame(op::close, WsPeer::close_payload(4001, "bye"));
      note_client_close(peer, seen, path);
    } else if (path == "/bare") {
      // An empty close payload has no code, and the script is told 1005, the value the protocol
      // reserves for that case and never sends in a frame.
      peer.write_frame(op::close, "");
      note_client_close(peer, seen, path);
    } else if (path == "/cut") {
      // Gone without a close frame, which the script sees as 1006. This path adds no line to seen.
      peer.drop();
    } else if (path == "/echo") {
      WsFrame frame;
      while (peer.read_message(frame)) {
        if (frame.opcode == op::close) {
          seen.add(path + ": " + close_line(frame));
          // The payload goes back as it came, so the script can read from its own close event how
          // its reason was cut.
          peer.write_frame(op::close, frame.payload);
          break;
        }
        peer.write_frame(frame.opcode, frame.payload);
      }
    }
    peer.wait_for_end();
  });
  const std::string b = base(server.port());
  // Closing a socket that has already ended is a success, so a script need not know which side was
  // first. Once the resource is let go, a receive throws instead of repeating the close event.
  auto lines = run_lines(
      "for (const path of ['/bye', '/bare', '/cut']) {\n"
      "  const id = await open('" +
          b +
          "' + path);\n"
          "  await untilClose(id);\n"
          "  record('close on an ended socket: ' + await settle(ops.op_helper_ws_close(id, 1000, "
          "'')));\n"
          "  core.tryClose(id);\n"
          "  record('receive after the resource closed: ' + await "
          "settle(ops.op_helper_ws_recv(id)));\n"
          "}\n"
          "const id = await open('" +
          b +
          "/echo');\n"
          "await ops.op_helper_ws_send(id, 'hi');\n"
          "record(show(await ops.op_helper_ws_recv(id)));\n"
          // 100 two-byte characters: cut to 61 of them (122 bytes), never through a character.
          "record('close: ' + await settle(ops.op_helper_ws_close(id, 4000, "
          "'\\u00e9'.repeat(100))));\n"
          "const e = await ops.op_helper_ws_recv(id);\n"
          "record(e.kind + ' ' + e.code + ' ' + (e.reason === '\\u00e9'.repeat(61)));\n"
          "record('send after close: ' + await settle(ops.op_helper_ws_send(id, 'late')));\n"
          "core.tryClose(id);\n",
      net_for(server.port()));
  const std::string closed = "throws TypeError: WebSocket: the socket is closed";
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "close 4001 bye",
                       "close on an ended socket: ok",
                       "receive after the resource closed: " + closed,  //
                       "close 1005 ",
                       "close on an ended socket: ok",
                       "receive after the resource closed: " + closed,  //
                       "close 1006 ",
                       "close on an ended socket: ok",
                       "receive after the resource closed: " + closed,  //
                       "text hi",
                       "close: ok",
                       "close 4000 true",
                       "send after close: " + closed,
                   }));
  // Three lines, as the cut connection leaves none. The 122 bytes follow from the protocol's limit
  // of 125 for a close payload: two go to the code, 123 are left, and at two bytes a character 61
  // fit, while 62 would need 124.
  auto server_saw = seen.sorted_once(3);
  EXPECT_EQ(server_saw, (std::vector<std::string>{
                            // A close without a code is answered with 1000, one with a code with
                            // that code alone.
                            "/bare: close 1000 with 0 reason bytes",
                            "/bye: close 4001 with 0 reason bytes",
                            "/echo: close 4000 with 122 reason bytes",
                        }));
}

// Letting the resource go must settle each promise that waits on the socket. One left pending
// would keep the script from ever finishing.
TEST(WebSocket, ClosingTheResourceEndsWhatWaitsOnIt) {
  // The server reads nothing, so that a large send is still under way when the script lets go.
  LoopbackWsServer server(tls_options(), [&](WsPeer& peer) { peer.hold(); });
  const std::string b = base(server.port());
  // The large send is 32 << 20, or 33,554,432 bytes, and the small one is asked for while it is
  // under way. The timer lets go after 50 ms, with the receive, the running send and the queued
  // send all still open.
  auto lines = run_lines(
      "const id = await open('" + b +
          "/quiet');\n"
          "const waiting = ops.op_helper_ws_recv(id);\n"
          "const big = settle(ops.op_helper_ws_send_binary(id, new Uint8Array(32 << 20)));\n"
          "const queued = settle(ops.op_helper_ws_send(id, 'behind it'));\n"
          "setTimeout(() => core.tryClose(id), 50);\n"
          "record(show(await waiting));\n"
          "record('big send: ' + await big);\n"
          "record('queued send: ' + await queued);\n",
      net_for(server.port()));
  const std::string closed = "throws TypeError: WebSocket: the socket is closed";
  // The receive resolves with a close event, while the sends throw: a script's receive loop ends
  // in its usual way, but a message that may not have left is reported as a failure.
  EXPECT_EQ(lines, (std::vector<std::string>{"close 1006 ", "big send: " + closed,
                                             "queued send: " + closed}));

  // A peer that never answers a close: the close waits until the script lets the socket go,
  // and then answers as a success, the receive as the end.
  lines = run_lines("const id = await open('" + b +
                        "/mute');\n"
                        "const waiting = ops.op_helper_ws_recv(id);\n"
                        "const closing = settle(ops.op_helper_ws_close(id, 1000, 'bye'));\n"
                        "setTimeout(() => core.tryClose(id), 50);\n"
                        "record(show(await waiting));\n"
                        "record('close: ' + await closing);\n",
                    net_for(server.port()));
  EXPECT_EQ(lines, (std::vector<std::string>{"close 1006 ", "close: ok"}));
}

// Opening a socket passes through phases, TLS and then the WebSocket handshake, and the server
// falls silent in one of them. Each must end both by the cancel handle and by its own time limit,
// with a message that tells which phase ran out.
TEST(WebSocket, ConnectingIsCancelledOrTimedOutPhaseByPhase) {
  struct Row {
    std::string name;
    WsServerOptions options;
    std::string script;  // `url` is the socket's address
    std::string line;
    // Short enough to wait out, long enough that the phases before the silent one finish on a
    // loaded machine (a TLS handshake under ASan beside other tests).
    std::chrono::milliseconds phase = 2s;
  };
  // Here TLS completes and the upgrade request gets no answer; with silent_tls the server is
  // already mute during the TLS handshake.
  auto silent = tls_options();
  silent.silent = true;
  auto silent_tls = tls_options();
  silent_tls.silent_tls = true;
  auto refusing = tls_options();
  // Sent as it stands in place of the upgrade answer, so it has to be a complete HTTP response
  // with its blank line.
  refusing.refuse = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
  // Keeps the handle in the script, so that a timer can close it 50 ms into the open.
  const std::string cancel =
      "const handle = core.createCancelHandle();\n"
      "setTimeout(() => core.tryClose(handle), 50);\n"
      "record(await settle(ops.op_helper_ws_open(url, handle)));\n";
  const std::string plain = "record(await open(url));\n";
  // The cancelled rows raise the limit to 30 s, so that a slow machine cannot turn the cancel into
  // a timeout. The other rows keep the default of 2 s, and the two silent ones among them wait it
  // out.
  const std::vector<Row> rows = {
      {"cancelled in the handshake", silent, cancel, "throws TypeError: WebSocket: abandoned", 30s},
      {"cancelled in TLS", silent_tls, cancel, "throws TypeError: WebSocket: abandoned", 30s},
      {"silent handshake", silent, plain,
       "throws TypeError: WebSocket: the socket's handshake timed out"},
      {"silent TLS", silent_tls, plain, "throws TypeError: WebSocket: the TLS handshake timed out"},
      {"refused", refusing, plain,
       "throws TypeError: WebSocket: the socket was refused: The WebSocket handshake was declined "
       "by the remote peer (HTTP 403 Forbidden)"},
  };
  for (const auto& row : rows) {
    LoopbackWsServer server(row.options, [](WsPeer&) {});
    // The row's script finds its address in the constant url, defined in front of it.
    auto lines = run_lines("const url = '" + base(server.port()) + "/s';\n" + row.script,
                           net_for(server.port(), "wss", row.phase));
    EXPECT_EQ(lines, std::vector<std::string>{row.line}) << row.name;
  }
}

// Wrong origins, malformed addresses and bad resource ids must fail before anything is sent. The
// server runs only so that its count of connections can prove it.
TEST(WebSocket, RefusedBeforeAnyConnection) {
  LoopbackWsServer server(tls_options(), [](WsPeer&) {});
  const std::string port = std::to_string(server.port());
  // The end shared by the refusals of an origin; it names the one origin that is allowed.
  const std::string only = " is not a host the helper reaches (only wss://127.0.0.1:" + port + ")";
  struct Row {
    std::string call;
    std::string line;
  };
  // An origin has to match in scheme, host and port together: ws and https are refused even on the
  // right host and port. The last row passes an id that exists but belongs to a cancel handle, and
  // a send must treat it like a socket that is gone.
  const std::vector<Row> rows = {
      {"open('wss://evil.example/s')", "throws TypeError: WebSocket: wss://evil.example" + only},
      {"open('ws://127.0.0.1:" + port + "/s')",
       "throws TypeError: WebSocket: ws://127.0.0.1:" + port + only},
      {"open('https://127.0.0.1:" + port + "/s')",
       "throws TypeError: WebSocket: https://127.0.0.1:" + port + only},
      {"open('wss://u:p@127.0.0.1:" + port + "/s')",
       "throws TypeError: WebSocket: a URL carrying credentials is refused"},
      {"open('not a url')", "throws TypeError: WebSocket: not a URL"},
      {"settle(ops.op_helper_ws_open('wss://127.0.0.1:" + port + "/s', 9999))",
       "throws TypeError: helper: no cancel handle"},
      {"settle(ops.op_helper_ws_recv(9999))", "throws TypeError: WebSocket: the socket is closed"},
      {"settle(ops.op_helper_ws_send(core.createCancelHandle(), 'x'))",
       "throws TypeError: WebSocket: the socket is closed"},
  };
  // All the calls run in one script, each recording one line, so line i belongs to row i.
  std::string script;
  for (const auto& row : rows) script += "record(await " + row.call + ");\n";
  auto lines = run_lines(script, net_for(server.port()));
  // An ASSERT, since the loop below reads lines by the rows' index.
  ASSERT_EQ(lines.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(lines[i], rows[i].line) << rows[i].call;
  EXPECT_EQ(server.connections(), 0);

  // Without a network record the open fails for want of a network, though the address is the one
  // allowed above.
  auto offline = run_module(kWs + "record(await open('wss://127.0.0.1:" + port + "/s'));");
  ASSERT_TRUE(offline.ok) << offline.error;
  EXPECT_EQ(offline.lines,
            std::vector<std::string>{"throws TypeError: helper: this runtime has no network"});
}

// Checks the whole list of header names and not just the absence of a few, so that a header added
// later by the helper or its library makes the test fail.
TEST(WebSocket, TheHandshakeCarriesNothingButItsOwnHeaders) {
  LoopbackWsServer server(tls_options(), [](WsPeer& peer) { peer.wait_for_end(); });
  auto net = net_for(server.port());
  net.keep_session("p.SESSION");  // held, and still never sent on a socket
  auto lines = run_lines("const id = await open('" + base(server.port()) +
                             "/socket?token=T1');\nrecord(typeof id);\ncore.tryClose(id);\n",
                         std::move(net));
  EXPECT_EQ(lines, std::vector<std::string>{"number"});
  auto heads = server.heads();
  // Exactly one request head; the ASSERT guards the access that follows.
  ASSERT_EQ(heads.size(), 1u);
  std::string head = heads[0];
  EXPECT_TRUE(head.starts_with("GET /socket?token=T1 HTTP/1.1\r\n")) << head;
  // The port has to be in the Host header because it is not the default one for wss.
  EXPECT_NE(head.find("\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"),
            std::string::npos)
      << head;
  // Header names do not depend on case, so they are compared in lower case. This comes after the
  // checks above, which need the request line and the Host header as they were sent.
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Every header, by name: the handshake's own and nothing else.
  std::vector<std::string> names;
  // Each step stands on the line break before a header. The head ends with two line breaks, so at
  // the last header's own break at + 4 equals the size and the loop stops before the blank line.
  for (std::size_t at = head.find("\r\n"); at + 4 < head.size(); at = head.find("\r\n", at + 2)) {
    // The name begins two characters after at, past the line break, and runs up to the colon.
    names.push_back(head.substr(at + 2, head.find(':', at) - at - 2));
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"connection", "host", "sec-websocket-key",
                                             "sec-websocket-version", "upgrade"}));
}

// Fifty text sends are started without waiting for one another, then a binary one, and the echo
// shows the order in which they left.
TEST(WebSocket, SendsLeaveInTheOrderAskedWithTheBytesOfTheirCall) {
  LoopbackWsServer server(tls_options(), [](WsPeer& peer) {
    WsFrame frame;
    while (peer.read_message(frame) && frame.opcode != op::close) {
      peer.write_frame(frame.opcode, frame.payload);
    }
  });
  // Each message begins with its own number, so a swapped pair shows. The sizes run from a few
  // bytes to 200,000 and mix the frame header's short and long length forms; 65,536 is the first
  // length that needs the 64-bit one. padEnd never shortens: message 14, with size 1, stays "14".
  // The array is overwritten with 9 right after the call, before the send is awaited.
  auto lines =
      run_lines("const id = await open('" + base(server.port()) +
                    "/echo');\n"
                    "const sizes = [1, 70000, 3, 200000, 5, 65536, 7];\n"
                    "const sends = [];\n"
                    "for (let i = 0; i < 50; ++i) sends.push(ops.op_helper_ws_send(id, "
                    "String(i).padEnd(sizes[i % 7], '.')));\n"
                    "const bytes = new Uint8Array([1, 2, 3]);\n"
                    "sends.push(ops.op_helper_ws_send_binary(id, bytes));\n"
                    "bytes.fill(9);\n"
                    "await Promise.all(sends);\n"
                    "let inOrder = true;\n"
                    "for (let i = 0; i < 50; ++i) {\n"
                    "  const e = await ops.op_helper_ws_recv(id);\n"
                    "  if (e.kind !== 'text' || e.data !== String(i).padEnd(sizes[i % 7], '.')) "
                    "inOrder = false;\n"
                    "}\n"
                    "const b = await ops.op_helper_ws_recv(id);\n"
                    "record(inOrder + ' ' + b.kind + ' ' + Array.from(b.data).join(','));\n"
                    "core.tryClose(id);\n",
                net_for(server.port()));
  // The bytes 1,2,3 and not 9,9,9 show that the send took its content when it was called.
  EXPECT_EQ(lines, std::vector<std::string>{"true binary 1,2,3"});
}

// The plain scheme works when the record's own socket origin has it. The refusals above show the
// other side, plain ws against a record that says wss.
TEST(WebSocket, PlainSocketsOnALoopbackRecordOnly) {
  WsServerOptions options;
  // No certificate or key is set, as this server speaks without TLS.
  options.tls = false;
  LoopbackWsServer server(options, [](WsPeer& peer) {
    WsFrame frame;
    // The added "!" shows that the text came back from the server.
    if (peer.read_message(frame)) peer.write_frame(frame.opcode, frame.payload + "!");
    peer.write_frame(op::close, WsPeer::close_payload(1000, "done"));
    peer.wait_for_end();
  });
  auto lines = run_lines("const id = await open('" + base(server.port(), "ws") +
                             "/s');\n"
                             "await ops.op_helper_ws_send(id, 'plain');\n"
                             "await untilClose(id);\n"
                             "core.tryClose(id);\n",
                         net_for(server.port(), "ws"));
  EXPECT_EQ(lines, (std::vector<std::string>{"text plain!", "close 1000 done"}));
}

// JavaScript lists string keys in the order they were added, so this pins the order as well as the
// set. A new operation has to be entered here at the same place as in the table.
TEST(WebSocket, TheOperationsStandInThePlatformTablesOrder) {
  auto outcome = run_module(
      "record(Object.keys(ops).filter((name) => name.startsWith('op_helper_')).join(' '));");
  ASSERT_TRUE(outcome.ok) << outcome.error;
  EXPECT_EQ(outcome.lines,
            std::vector<std::string>{
                "op_helper_random_fill op_helper_encode_into op_helper_utf8_valid "
                "op_helper_sql_open op_helper_sql_exists op_helper_sql_remove op_helper_sql_list "
                "op_helper_sql_size op_helper_sql_exec op_helper_sql_run op_helper_sql_all "
                "op_helper_sql_in_transaction op_helper_sql_close op_helper_net_env op_helper_now "
                "op_helper_url_parse op_helper_fetch op_helper_sign_in op_helper_second_factor "
                "op_helper_sign_out op_helper_provider_begin op_helper_provider_redeem "
                "op_helper_apple_begin op_helper_apple_token op_helper_session_state "
                "op_helper_ws_open op_helper_ws_recv op_helper_ws_send op_helper_ws_send_binary "
                "op_helper_ws_close"});
}

// The network script's WebSocket over these operations, in the real host: the events a page's
// socket would tell, in their order.
TEST(WebSocket, TheNetworkScriptsSocketOverTheRealOperations) {
  LoopbackWsServer server(tls_options(), [](WsPeer& peer) {
    const std::string path = peer.target();
    if (path == "/too-large") {
      // One byte over the bound of 1 MiB.
      peer.write_frame(op::binary, std::string((1 << 20) + 1, 'z'));
    } else if (path == "/mute") {
      peer.hold();  // never answers, not even a close
      return;
    } else if (path == "/gone") {
      // The loop below then reads the client's answering close, so this path also ends in an
      // orderly way.
      peer.write_frame(op::close, WsPeer::close_payload(4001, "gone"));
    }
    WsFrame frame;
    while (peer.read_message(frame)) {
      if (frame.opcode == op::close) {
        peer.write_frame(op::close, frame.payload);
        break;
      }
      peer.write_frame(frame.opcode, frame.payload);
    }
    peer.wait_for_end();
  });
  const std::string b = base(server.port());
  // tell collects a socket's events and resolves at its close event, so a socket that never told
  // its end would leave the run hanging. It closes at the third line, which for /echo is after the
  // open and both echoed messages. The /mute run measures the time, because the class must give up
  // on its own when the peer does not answer a close, but not before about five seconds.
  const std::string script = R"(
const tell = (path, act) => new Promise((resolve) => {
  const lines = [];
  const ws = new WebSocket(path.startsWith('wss:') ? path : ')" +
                             b + R"(' + path);
  ws.binaryType = 'arraybuffer';
  ws.onopen = () => { lines.push('open ' + ws.readyState); act(ws); };
  ws.onmessage = (e) => {
    lines.push('message ' + (typeof e.data === 'string' ? e.data : new Uint8Array(e.data).join(',')));
    if (lines.length === 3) ws.close(4000, 'bye');
  };
  ws.onerror = (e) => lines.push('error' + (e.message.includes('not a host the helper reaches') ? ' (foreign)' : ''));
  ws.onclose = (e) => {
    lines.push('close ' + e.code + ' ' + e.reason + ' ' + e.wasClean + ' ' + ws.readyState);
    resolve(lines.join('; '));
  };
});
record(await tell('/echo', (ws) => { ws.send('one'); ws.send(new Uint8Array([1, 2])); }));
record(await tell('/gone', () => {}));
record(await tell('/too-large', () => {}));
record(await tell('wss://evil.example/s', () => {}));
const t0 = Date.now();
record(await tell('/mute', (ws) => ws.close()));
record(Date.now() - t0 >= 4900 ? 'let go after the close wait' : 'let go early');
)";
  auto lines = run_lines(script, net_for(server.port()));
  // The two blanks after 1006 enclose an empty reason. The final digit is readyState, 3 for
  // closed, and 1 after "open" means open. The foreign address never opens but still tells an
  // error and then a close, as a failed connection would.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "open 1; message one; message 1,2; close 4000 bye true 3",
                       "open 1; close 4001 gone true 3",
                       "open 1; error; close 1006  false 3",
                       "error (foreign); close 1006  false 3",
                       "open 1; close 1006  false 3",
                       "let go after the close wait",
                   }));
}

// Under ASan this shows the sockets' I/O objects going before the loop they belong to.
TEST(WebSocket, ARuntimeDroppedWithSocketsUnderWay) {
  // The first server answers the handshakes; the second, silent one keeps a connection in its
  // opening phase for the other half of the test.
  LoopbackWsServer server(tls_options(), [](WsPeer& peer) { peer.wait_for_end(); });
  auto silent_options = tls_options();
  silent_options.silent = true;
  LoopbackWsServer silent(silent_options, [](WsPeer&) {});
  const std::string b = base(server.port());
  // None of these promises is awaited, so the throw leaves a receive, a send of 16 MiB, a queued
  // send, a close and a second open to be dropped with the runtime. The 100 ms before it give them
  // time to start. run_module is called directly because run_lines would count the failed run as
  // an error.
  auto outcome = run_module(kWs + "const id = await open('" + b +
                                "/quiet');\n"
                                "ops.op_helper_ws_recv(id);\n"
                                "ops.op_helper_ws_send_binary(id, new Uint8Array(16 << 20));\n"
                                "ops.op_helper_ws_send(id, 'queued');\n"
                                "ops.op_helper_ws_close(id, 1000, '');\n"
                                "ops.op_helper_ws_open('" +
                                b +
                                "/second', core.createCancelHandle());\n"
                                "await new Promise((r) => setTimeout(r, 100));\n"
                                "throw new Error('stopped with sockets under way');\n",
                            {}, net_for(server.port()));
  EXPECT_FALSE(outcome.ok);
  // The error has to be the script's own, which shows that the run got as far as the throw and did
  // not fail earlier.
  EXPECT_NE(outcome.error.find("stopped with sockets under way"), std::string::npos)
      << outcome.error;
  // A socket still connecting, dropped with its runtime.
  auto connecting = run_module(kWs + "ops.op_helper_ws_open('" + base(silent.port()) +
                                   "/s', core.createCancelHandle());\n"
                                   "await new Promise((r) => setTimeout(r, 100));\n"
                                   "throw new Error('stopped while connecting');\n",
                               {}, net_for(silent.port()));
  EXPECT_FALSE(connecting.ok);
  EXPECT_NE(connecting.error.find("stopped while connecting"), std::string::npos)
      << connecting.error;
}

}  // namespace
