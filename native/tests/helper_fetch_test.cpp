// op_helper_fetch end to end: scripts in a real runtime against HTTPS servers on loopback
// ports, trusted through SSL_CERT_FILE as a release run would read it.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <thread>

#include "helper_test_ops.h"
#include "loopback_tls_server.h"

namespace {

using tg::helper::testing::json_text;
using tg::helper::testing::run_module;
using tg::testing::http_answer;
using tg::testing::LoopbackTlsServer;
using tg::testing::Reply;
using tg::testing::SeenRequest;
using namespace std::chrono_literals;

// A directory path without its closing slash, since server() joins the file name on with "/". It
// has to hold leaf.key and a .pem for each certificate name a test passes.
const std::string kCerts = TG_NET_CERTS;

// The key is leaf.key whatever certificate is named, so another certificate passed here must have
// been issued for that same key, or the server could not complete a handshake with it.
LoopbackTlsServer server(LoopbackTlsServer::Handler handler, const std::string& cert = "leaf") {
  return LoopbackTlsServer(kCerts + "/" + cert + ".pem", kCerts + "/leaf.key", std::move(handler));
}

// The API and the websocket share one port. The defaults 1 and 2 keep the files and upload origins
// apart from each other and from the API, so a test that does not use them can leave them out
// without one origin being taken for another.
tg::net::Net net_for(std::uint16_t api, std::uint16_t files = 1, std::uint16_t upload = 2,
                     std::optional<std::string> session = std::nullopt) {
  // Only the origins are replaced below; whatever else net_from_hosts sets, such as the time
  // limits some tests shorten afterwards, stays as it came.
  tg::net::Net net = tg::net::net_from_hosts();
  net.api = {"https", "127.0.0.1", api};
  net.ws = {"wss", "127.0.0.1", api};
  net.files = {"https", "127.0.0.1", files};
  net.uploads = {{"https", "127.0.0.1", upload}};
  if (session) net.keep_session(*session);
  return net;
}

// A script helper: fetch and record one line: "status statusText body" or "throws message".
const std::string kFetch = R"(
const fetch1 = async (method, url, headers = [], body = null, handle = core.createCancelHandle()) => {
  try {
    const a = await ops.op_helper_fetch({ method, url, headers, hasBody: body !== null },
                                        body ?? new Uint8Array(0), handle);
    return a.status + ' ' + a.statusText + ' ' + core.decode(a.body);
  } catch (e) { return 'throws ' + e.constructor.name + ': ' + e.message; }
  finally { core.tryClose(handle); }
};
)";

// Puts kFetch in front of the body so that a script can call fetch1. The outcome is checked with
// EXPECT because a gtest ASSERT cannot be used in a function that returns a value; after a failed
// run the caller still gets the lines, so a test that indexes them must check their number first.
std::vector<std::string> run_lines(const std::string& body, tg::net::Net net) {
  auto outcome = run_module(kFetch + body, {}, std::move(net));
  EXPECT_TRUE(outcome.ok) << outcome.error;
  return outcome.lines;
}

// Looks a header up by its exact spelling, so the name passed must have the case used on the wire:
// the tests ask for "authorization" but "User-Agent". A missing header gives "(none)", which an
// empty value would not.
std::string header_of(const SeenRequest& request, const std::string& name) {
  // Starting the search at a line break keeps the name from matching inside another header's value
  // or as the tail of a longer header name.
  auto at = request.head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "(none)";
  // Steps over the line break, the name and the colon with its space: for "x-shelf-id" that is 10
  // + 4 = 14 characters, which lands on the first character of the value.
  at += name.size() + 4;
  // If no line break follows, find gives npos and the length becomes a huge number, which substr
  // cuts down to the end of the head.
  return request.head.substr(at, request.head.find("\r\n", at) - at);
}

// Both servers would answer 200 to anything, so a request that got out would show twice: in its
// recorded line and in the connection counts at the end.
TEST(Fetch, RefusedRequestsNeverReachAServer) {
  auto api = server([](const SeenRequest&) { return Reply{http_answer(200, "{}")}; });
  auto files = server([](const SeenRequest&) { return Reply{http_answer(200, "{}")}; });
  const std::string a = "https://127.0.0.1:" + std::to_string(api.port());
  const std::string f = "https://127.0.0.1:" + std::to_string(files.port());
  // The call is a script expression pasted into the module, and the line is the exact text it must
  // record.
  struct Row {
    std::string call;
    std::string line;
  };
  // The text names the API origin alone, although the files origin is configured too and takes
  // signed GET and HEAD requests.
  const std::string only = " is not a host the helper reaches (only " + a + ")";
  // The disguised paths reduce to the plain ones: %69 is "i", so log%69n is login, and
  // /API/x%2F..%2FLogout/ decodes to /API/x/../Logout/, which is /API/Logout/ once the dots are
  // resolved. The last row calls the op without fetch1, so its line is the bare message with no
  // "throws TypeError: " before it.
  const std::vector<Row> rows = {
      {"fetch1('GET', 'https://evil.example/')",
       "throws TypeError: fetch: https://evil.example" + only},
      {"fetch1('GET', 'http://169.254.169.254/')",
       "throws TypeError: fetch: http://169.254.169.254" + only},
      {"fetch1('GET', 'wss://127.0.0.1:" + std::to_string(api.port()) + "/s')",
       "throws TypeError: fetch: wss://127.0.0.1:" + std::to_string(api.port()) + only},
      {"fetch1('POST', '" + a + "/api/login/')",
       "throws TypeError: fetch: /api/login/ is the helper's own to ask (op_helper_sign_in, "
       "op_helper_second_factor, op_helper_sign_out, op_helper_provider_redeem, "
       "op_helper_apple_begin, op_helper_apple_token)"},
      // The same doors in forms a server may route to them.
      {"fetch1('POST', '" + a + "/api//login')",
       "throws TypeError: fetch: /api//login is the helper's own to ask (op_helper_sign_in, "
       "op_helper_second_factor, op_helper_sign_out, op_helper_provider_redeem, "
       "op_helper_apple_begin, op_helper_apple_token)"},
      {"fetch1('POST', '" + a + "/api/log%69n')",
       "throws TypeError: fetch: /api/log%69n is the helper's own to ask (op_helper_sign_in, "
       "op_helper_second_factor, op_helper_sign_out, op_helper_provider_redeem, "
       "op_helper_apple_begin, op_helper_apple_token)"},
      {"fetch1('POST', '" + a + "/API/x%2F..%2FLogout/')",
       "throws TypeError: fetch: /API/x%2F..%2FLogout/ is the helper's own to ask "
       "(op_helper_sign_in, op_helper_second_factor, op_helper_sign_out, "
       "op_helper_provider_redeem, op_helper_apple_begin, op_helper_apple_token)"},
      {"fetch1('GET', '" + a + "/x', [['Cookie', 'a=b']])",
       "throws TypeError: fetch: the helper sets cookie itself"},
      {"fetch1('GET', 'https://u:p@127.0.0.1:" + std::to_string(api.port()) + "/x')",
       "throws TypeError: fetch: a URL carrying credentials is refused"},
      {"fetch1('PUT', '" + f + "/b')",
       "throws TypeError: fetch: " + f + " takes only a signed URL's GET or HEAD"},
      {"fetch1('GE T', '" + a + "/x')", "throws TypeError: fetch: not a method: GE T"},
      {"fetch1('GET', 'not a url')", "throws TypeError: fetch: not a url is not a URL"},
      {"ops.op_helper_fetch({ method: 'GET', url: '" + a +
           "/', headers: [], hasBody: false }, "
           "new Uint8Array(0), 9999).catch((e) => e.message)",
       "helper: no cancel handle"},
  };
  std::string script;
  // Each call is awaited before the next one starts, so line i belongs to row i.
  for (const auto& row : rows) script += "record(await " + row.call + ");\n";
  auto lines = run_lines(script, net_for(api.port(), files.port()));
  // This has to be fatal, because the loop below indexes lines by row number.
  ASSERT_EQ(lines.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(lines[i], rows[i].line) << rows[i].call;
  // A count of zero shows that the refusal comes before a connection is even opened, not merely
  // before the request is written.
  EXPECT_EQ(api.connections(), 0);
  EXPECT_EQ(files.connections(), 0);
}

// No net is handed to run_module here, and the op still exists: it fails as a fetch would, with a
// TypeError the script can catch, and the run itself ends well.
TEST(Fetch, NoNetworkIsATypeError) {
  auto outcome = run_module(kFetch + "record(await fetch1('GET', 'https://127.0.0.1:1/'));");
  ASSERT_TRUE(outcome.ok) << outcome.error;
  EXPECT_EQ(outcome.lines,
            std::vector<std::string>{"throws TypeError: helper: this runtime has no network"});
}

TEST(Fetch, TheSessionIsTheHelpersOwnAndNeverTheScripts) {
  // Three of the answers carry a sessionToken, each with a different status: the 200 must replace
  // the held session, the 500 must not, and the 401 must end it. In all three the token has to be
  // gone from what the script reads.
  auto api = server([](const SeenRequest& request) {
    const std::string line = request.head.substr(0, request.head.find("\r\n"));
    if (line.starts_with("POST /api/new")) {
      return Reply{http_answer(200, R"({"account":{"id":"p"},"sessionToken":"p.NEW"})")};
    }
    if (line.starts_with("POST /api/fail")) {
      return Reply{http_answer(500, R"({"sessionToken":"p.BAD","error":"x"})")};
    }
    if (line.starts_with("GET /api/gone")) {
      return Reply{http_answer(401, R"({"sessionToken":"p.LEAK"})")};
    }
    return Reply{http_answer(200, R"({"ok":true})")};
  });
  const std::string a = "https://127.0.0.1:" + std::to_string(api.port());
  // The requests run one after another on a runtime that starts with p.OLD, so the header of each
  // shows what the answers before it did to the session.
  auto lines = run_lines("record(await fetch1('GET', '" + a +
                             "/api/a', [['X-Shelf-Id', 'S1']]));\n"
                             "record(await fetch1('POST', '" +
                             a +
                             "/api/new', [], core.encode('{}')));\n"
                             "record(await fetch1('POST', '" +
                             a +
                             "/api/fail', [], core.encode('')));\n"
                             "record(await fetch1('GET', '" +
                             a +
                             "/api/b'));\n"
                             "record(await fetch1('GET', '" +
                             a +
                             "/api/gone'));\n"
                             "record(await fetch1('GET', '" +
                             a + "/api/c'));\n",
                         net_for(api.port(), 1, 2, "p.OLD"));
  // Only the sessionToken member is cut out and the rest of the JSON keeps its text; the 401 body
  // held nothing else, so an empty object is left.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       R"(200 OK {"ok":true})",
                       R"(200 OK {"account":{"id":"p"}})",
                       R"(500 Internal Server Error {"error":"x"})",
                       R"(200 OK {"ok":true})",
                       "401 Unauthorized {}",
                       R"(200 OK {"ok":true})",
                   }));
  auto seen = api.requests();
  // Fatal, since the checks below index up to seen[5].
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(header_of(seen[0], "authorization"), "Bearer p.OLD");
  EXPECT_EQ(header_of(seen[0], "x-session-transport"), "bearer");
  // The script wrote X-Shelf-Id; its name arrives in lower case with the value unchanged.
  EXPECT_EQ(header_of(seen[0], "x-shelf-id"), "S1");
  EXPECT_EQ(header_of(seen[0], "User-Agent"), "TesselGrove/0.2.1 (helper)");
  EXPECT_EQ(header_of(seen[1], "Content-Length"), "2");
  EXPECT_EQ(seen[1].body, "{}");
  EXPECT_EQ(header_of(seen[3], "authorization"), "Bearer p.NEW");  // kept from the 200 only
  EXPECT_EQ(header_of(seen[4], "authorization"), "Bearer p.NEW");
  EXPECT_EQ(header_of(seen[5], "authorization"), "(none)");  // the 401 ended it
  // The transport header goes to the API even when no session is held, unlike the authorization
  // header.
  EXPECT_EQ(header_of(seen[5], "x-session-transport"), "bearer");
  EXPECT_EQ(api.connections(), 1);  // one connection, reused
}

TEST(Fetch, ASessionWhoseNameIsWrittenWithEscapesIsTakenOutToo) {
  auto api = server([](const SeenRequest& request) {
    if (request.head.starts_with("POST /api/new")) {
      return Reply{http_answer(200, R"({"ok":1,"session\u0054ok\u0065n":"p.ESC"})")};
    }
    if (request.head.starts_with("GET /api/gone")) {
      return Reply{http_answer(500, R"({"\u0073essionToken":"p.LEAK","e":"x"})")};
    }
    return Reply{http_answer(200, "{}")};
  });
  const std::string a = "https://127.0.0.1:" + std::to_string(api.port());
  auto lines = run_lines("record(await fetch1('POST', '" + a +
                             "/api/new', [], core.encode('')));\n"
                             "record(await fetch1('GET', '" +
                             a +
                             "/api/gone'));\n"
                             "record(await fetch1('GET', '" +
                             a + "/api/after'));\n",
                         net_for(api.port()));
  EXPECT_EQ(lines,
            (std::vector<std::string>{R"(200 OK {"ok":1})",
                                      R"(500 Internal Server Error {"e":"x"})", "200 OK {}"}));
  auto seen = api.requests();
  ASSERT_EQ(seen.size(), 3u);
  // The runtime starts with no session, so the p.ESC seen in the third request can only have come
  // from the first answer.
  EXPECT_EQ(header_of(seen[0], "authorization"), "(none)");
  EXPECT_EQ(header_of(seen[2], "authorization"), "Bearer p.ESC");
}

TEST(Fetch, A401ToAnOlderSessionLeavesTheNewerOneHeld) {
  // These three are declared before the server, so they are destroyed after it; its handler uses
  // them by reference.
  std::mutex mutex;
  std::condition_variable newer_kept;
  bool kept = false;
  // The two requests overlap: /api/slow goes out under p.S and is held back until /api/new is
  // being answered with p.T. Its 401 is about p.S, so it must not clear p.T.
  auto api = server([&](const SeenRequest& request) {
    if (request.head.starts_with("GET /api/slow")) {
      std::unique_lock lock(mutex);
      // The predicate covers a notify that came before the wait began, and the ten seconds keep a
      // run in which /api/new never arrives from hanging.
      newer_kept.wait_for(lock, 10s, [&] { return kept; });
      return Reply{http_answer(401, "{}")};
    }
    if (request.head.starts_with("POST /api/new")) {
      auto reply = Reply{http_answer(200, R"({"sessionToken":"p.T"})")};
      std::lock_guard lock(mutex);
      kept = true;
      newer_kept.notify_all();
      return reply;
    }
    return Reply{http_answer(204, "")};
  });
  const std::string a = "https://127.0.0.1:" + std::to_string(api.port());
  // The first fetch is started without being awaited, and the 50 ms pause lets it leave with p.S
  // before /api/new is sent.
  auto lines = run_lines("const slow = fetch1('GET', '" + a +
                             "/api/slow');\n"
                             "await new Promise((r) => setTimeout(r, 50));\n"
                             "record(await fetch1('POST', '" +
                             a +
                             "/api/new', [], core.encode('')));\n"
                             "record(await slow);\n"
                             "record(await fetch1('GET', '" +
                             a + "/api/after'));\n",
                         net_for(api.port(), 1, 2, "p.S"));
  // The last line ends in a space because fetch1 joins status, text and body with spaces and a 204
  // has an empty body.
  EXPECT_EQ(lines,
            (std::vector<std::string>{"200 OK {}", "401 Unauthorized {}", "204 No Content "}));
  auto seen = api.requests();
  ASSERT_EQ(seen.size(), 3u);
  // The last request is sent only after both others were recorded, so back() is /api/after.
  EXPECT_EQ(header_of(seen.back(), "authorization"), "Bearer p.T");
}

TEST(Fetch, RedirectsAreAnsweredAsTheyCome) {
  // This server is passed to net_for as the files origin, an address the helper does reach, so
  // having no connections shows that the redirect was not followed rather than that its target was
  // refused.
  auto second = server([](const SeenRequest&) { return Reply{http_answer(200, "{}")}; });
  const std::string elsewhere = "https://127.0.0.1:" + std::to_string(second.port()) + "/x";
  auto api = server([&](const SeenRequest&) {
    return Reply{http_answer(302, "moved", "Location: " + elsewhere + "\r\nSet-Cookie: a=b\r\n")};
  });
  const std::string a = "https://127.0.0.1:" + std::to_string(api.port());
  // The op is called directly because fetch1 records neither the URL nor the headers.
  auto lines = run_lines(
      "const h = core.createCancelHandle();\n"
      "const r = await ops.op_helper_fetch({ method: 'GET', url: '" +
          a +
          "/api/r', headers: [], "
          "hasBody: false }, new Uint8Array(0), h);\n"
          "record(r.status + ' ' + r.url + ' ' + JSON.stringify(r.headers));\n",
      net_for(api.port(), second.port()));
  // The URL is still the one asked for, header names come in lower case, Set-Cookie is left out,
  // and the content length of 5 is that of "moved".
  EXPECT_EQ(lines, (std::vector<std::string>{"302 " + a + "/api/r [[\"location\",\"" + elsewhere +
                                             "\"],[\"content-length\",\"5\"]]"}));
  EXPECT_EQ(second.connections(), 0);
}

// The runtime holds p.S, so the absence of both session headers is due to the origin and not to an
// empty session. The sig query is what makes the GET a signed one.
TEST(Fetch, AScriptsOwnFollowToTheFilesOriginCarriesNoSession) {
  auto files = server([](const SeenRequest&) { return Reply{http_answer(200, "bytes")}; });
  auto lines =
      run_lines("record(await fetch1('GET', 'https://127.0.0.1:" + std::to_string(files.port()) +
                    "/b/1?sig=x'));",
                net_for(1, files.port(), 2, "p.S"));
  EXPECT_EQ(lines, std::vector<std::string>{"200 OK bytes"});
  auto seen = files.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(header_of(seen[0], "authorization"), "(none)");
  EXPECT_EQ(header_of(seen[0], "x-session-transport"), "(none)");
}

// The answer bound: exactly 64 MiB passes, a byte more fails, told by Content-Length before
// the body or counted while a chunked body streams in.
TEST(Fetch, AnswersAreBoundedAt64MiB) {
  constexpr std::size_t kBound = std::size_t{64} << 20;
  auto api = server([&](const SeenRequest& request) {
    // The match is on part of the path, so /more and /chunked/more both get the extra byte.
    const bool more = request.head.find("/more") != std::string::npos;
    const std::size_t size = kBound + (more ? 1 : 0);
    if (request.head.find("/chunked") != std::string::npos) {
      std::string out =
          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
      const std::size_t piece = 1 << 20;
      for (std::size_t sent = 0; sent < size; sent += piece) {
        // For the larger body the loop runs a 65th time with sent at 64 MiB, and this gives a last
        // chunk of a single byte, so the bound is crossed by exactly one.
        const std::size_t n = std::min(piece, size - sent);
        char head[32];
        // Chunk sizes are written in hexadecimal: a full piece of 1 MiB gives "100000" and a line
        // break, well within the 32 characters.
        std::snprintf(head, sizeof head, "%zx\r\n", n);
        out += head + std::string(n, 'a') + "\r\n";
      }
      return Reply{out + "0\r\n\r\n", true};
    }
    // The server closes after each answer and says so: an answer that did not could leave the
    // client an idle connection whose end has not arrived yet, and nothing is retried.
    return Reply{http_answer(200, std::string(size, 'a'), "Connection: close\r\n"), true};
  });
  const std::string a = "https://127.0.0.1:" + std::to_string(api.port());
  const std::string too_large = "throws TypeError: fetch: the answer is larger than 64 MiB";
  // Only the length is recorded, so that bodies of 64 MiB are not decoded into text as fetch1
  // would do.
  auto lines = run_lines(
      "for (const p of ['/exact', '/more', '/chunked/exact', '/chunked/more']) {\n"
      "  const h = core.createCancelHandle();\n"
      "  try { const r = await ops.op_helper_fetch({ method: 'GET', url: '" +
          a +
          "' + p, "
          "headers: [], hasBody: false }, new Uint8Array(0), h); record(r.body.length); }\n"
          "  catch (e) { record('throws ' + e.constructor.name + ': ' + e.message); }\n"
          "  core.tryClose(h);\n"
          "}\n",
      net_for(api.port()));
  EXPECT_EQ(lines, (std::vector<std::string>{std::to_string(kBound), too_large,
                                             std::to_string(kBound), too_large}));
}

// The answer's bytes become the script's buffer without a copy, and count against the same
// ceiling as every other buffer a script holds.
TEST(Fetch, AnswerBytesCountAgainstTheBufferCeiling) {
  auto api = server([](const SeenRequest&) {
    return Reply{http_answer(200, std::string(std::size_t{10} << 20, 'a'), "")};
  });
  const std::string a = "https://127.0.0.1:" + std::to_string(api.port());
  tg::helper::RuntimeOptions small;
  small.heap_max_bytes = std::size_t{64} << 20;
  // run_lines passes default options, so the smaller ceiling needs run_module itself.
  auto outcome = run_module(
      kFetch +
          "let held = new Uint8Array(60 << 20);\n"
          "const get = async () => {\n"
          "  const h = core.createCancelHandle();\n"
          "  try { const r = await ops.op_helper_fetch({ method: 'GET', url: '" +
          a +
          "/big', headers: [], hasBody: false }, new Uint8Array(0), h);\n"
          "    return r.body.length + ' ' + r.body[0] + ' ' + r.body[r.body.length - 1]; }\n"
          "  catch (e) { return 'throws ' + e.constructor.name + ': ' + e.message; }\n"
          "  finally { core.tryClose(h); }\n"
          "};\n"
          "record(await get());\n"
          "held = null;\n"
          "record(await get());\n",
      small, net_for(api.port()));
  ASSERT_TRUE(outcome.ok) << outcome.error;
  // 97 is the code of "a"; reading the first and last byte shows that the buffer is filled to its
  // end.
  EXPECT_EQ(outcome.lines, (std::vector<std::string>{
                               "throws RangeError: Array buffer allocation failed",
                               "10485760 97 97",
                           }));
}

// A long body of known length is read straight into the answer (a buffer a script let go of,
// when there is one); every byte lands in its place and the connection is taken again for the
// next request.
TEST(Fetch, LongBodiesArriveWholeOverOneConnection) {
  // The odd 17 bytes keep the length from being a multiple of a round read size, so the last read
  // is a partial one.
  std::string body(3 * 1000 * 1000 + 17, '\0');
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    // The step of 7, the shift after each 1000 bytes and the prime 251 keep the pattern from
    // lining up with power-of-two blocks, so a misplaced block changes the sum. Byte 1000, for
    // example, is 7001 % 251 = 224.
    body[i] = static_cast<char>((i * 7 + i / 1000) % 251);
    // The cast matters where char is signed: the script reads bytes as 0 to 255. The sum depends
    // on order and stays below about 3.1e10 before each remainder, so the script's doubles compute
    // it exactly as the integers here do.
    sum = (sum * 31 + static_cast<unsigned char>(body[i])) % 1000000007;
  }
  auto api = server([&](const SeenRequest&) { return Reply{http_answer(200, body, "")}; });
  const std::string a = "https://127.0.0.1:" + std::to_string(api.port());
  // The first answer is read into a buffer a script let go of, still holding its old bytes.
  auto net = net_for(api.port());
  net.bodies = std::make_shared<tg::net::BodyPool>(std::size_t{16} << 20);
  // The buffer is 4096 bytes longer than the body and filled with 0xEE, so an answer not cut to
  // its length shows in the recorded length, and old bytes left in place show in the sum.
  net.bodies->give_back(std::vector<std::uint8_t>(body.size() + 4096, 0xEE));
  // The net is moved into the run below, so a second owner of the pool is needed to read its count
  // afterwards.
  const auto bodies = net.bodies;
  auto lines = run_lines(
      "for (let round = 0; round < 2; ++round) {\n"
      "  const h = core.createCancelHandle();\n"
      "  const r = await ops.op_helper_fetch({ method: 'GET', url: '" +
          a +
          "/long', headers: [], hasBody: false }, new Uint8Array(0), h);\n"
          "  core.tryClose(h);\n"
          "  let sum = 0;\n"
          "  for (const byte of r.body) sum = (sum * 31 + byte) % 1000000007;\n"
          "  record(r.body.length + ' ' + sum);\n"
          "}\n",
      std::move(net));
  const std::string expected = std::to_string(body.size()) + " " + std::to_string(sum);
  EXPECT_EQ(lines, (std::vector<std::string>{expected, expected}));
  EXPECT_EQ(api.connections(), 1);
  // At least one, because the second round may or may not find a buffer to take again.
  EXPECT_GE(bodies->reused(), 1u);
}

TEST(Fetch, BrokenStalledAndAbortedAnswersFailWithTheirTexts) {
  auto api = server([](const SeenRequest& request) {
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(10, 'a');
    // Ten bytes of a promised 100000, then the connection closes.
    if (request.head.find("/cut") != std::string::npos) return Reply{head, true};
    return Reply{head, false, 600s};  // stalls mid-body until the server goes
  });
  const std::string a = "https://127.0.0.1:" + std::to_string(api.port());
  auto net = net_for(api.port());
  // The limit must be longer than the 100 ms after which the script closes its handle, so that the
  // third fetch ends by the abort and not by the time limit.
  net.times.read = 300ms;
  auto lines = run_lines("record(await fetch1('GET', '" + a +
                             "/cut'));\n"
                             "record(await fetch1('GET', '" +
                             a +
                             "/stall'));\n"
                             "const h = core.createCancelHandle();\n"
                             "setTimeout(() => core.tryClose(h), 100);\n"
                             "record(await fetch1('GET', '" +
                             a + "/stall', [], null, h));\n",
                         std::move(net));
  ASSERT_EQ(lines.size(), 3u);
  // Only the start is compared here; APeerClosingMidAnswerReadsTheSameForEveryBody checks the full
  // text for a connection that ends early.
  EXPECT_TRUE(lines[0].starts_with("throws TypeError: fetch failed reading the answer: "))
      << lines[0];
  EXPECT_EQ(lines[1],
            "throws TypeError: fetch failed reading the answer: no data came within the "
            "read time limit");
  EXPECT_EQ(lines[2], "throws TypeError: fetch: aborted");
}

TEST(Fetch, AStalledHandshakeOrSendingEndsAtItsLimit) {
  // A listener that never answers: the connection is made, the TLS handshake never finishes.
  boost::asio::io_context io;
  // Port 0 lets the system pick a free one. The system completes incoming connections by itself
  // while the socket listens, so accept is not needed for the client to connect.
  boost::asio::ip::tcp::acceptor silent(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  // A server that answers the first request, then reads nothing more on that connection until
  // it goes, so that a large second request fills the socket and stops (a stall shorter than a
  // loaded machine takes to fill it would end in a reset instead).
  auto api = server([](const SeenRequest&) { return Reply{http_answer(200, "one"), false, 600s}; });
  const std::string s = "https://127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  const std::string a = "https://127.0.0.1:" + std::to_string(api.port());
  auto net = net_for(api.port());
  // The silent port has to become the API origin, or the fetch would be refused as an unknown host
  // before it connects.
  net.api.port = silent.local_endpoint().port();
  net.times.phase = 300ms;
  auto lines = run_lines("record(await fetch1('GET', '" + s + "/x'));", std::move(net));
  EXPECT_EQ(lines,
            (std::vector<std::string>{"throws TypeError: fetch failed: the TLS handshake "
                                      "with " +
                                      s + " failed: The socket was closed due to a timeout"}));
  // A fresh net replaces the moved one, which also brings the phase limit back to its default;
  // only the read limit is short for this half.
  net = net_for(api.port());
  net.times.read = 300ms;
  // The first request leaves an open connection on which the server has stopped reading; the
  // second sends 64 MiB, far more than the socket buffers hold, so its write cannot finish.
  lines = run_lines("record(await fetch1('GET', '" + a +
                        "/first'));\n"
                        "record(await fetch1('POST', '" +
                        a + "/second', [], new Uint8Array(64 << 20)));\n",
                    std::move(net));
  EXPECT_EQ(lines, (std::vector<std::string>{"200 OK one",
                                             "throws TypeError: fetch failed: sending to " + a +
                                                 ": The socket was closed due to a timeout"}));
}

// A peer that ends the connection before the answer is whole reads the same whichever way the
// client was reading: a short body through the parser, a long one straight into the answer, a
// chunked one, and a head cut short.
TEST(Fetch, APeerClosingMidAnswerReadsTheSameForEveryBody) {
  auto api = server([](const SeenRequest& request) {
    const auto asked = [&](const char* path) {
      return request.head.find(path) != std::string::npos;
    };
    std::string bytes;
    if (asked("/small")) {
      bytes = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(10, 'a');
    } else if (asked("/large-start")) {
      bytes = "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + std::string(10, 'a');
    } else if (asked("/large-middle")) {
      // Enough bytes arrive for a long read to be well under way when the connection ends, whereas
      // /large-start stops just after the head.
      bytes = "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + std::string(300000, 'a');
    } else if (asked("/chunked")) {
      // The chunk size is hexadecimal, so 100 promises 256 bytes, of which 10 come.
      bytes = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n100\r\n" + std::string(10, 'a');
    } else {
      bytes = "HTTP/1.1 200 OK\r\nContent-Len";
    }
    return Reply{bytes, true};
  });
  const std::string a = "https://127.0.0.1:" + std::to_string(api.port());
  std::string script;
  // /head matches none of the handler's named paths and so gets the answer cut off inside a header
  // name.
  for (const char* path : {"/small", "/large-start", "/large-middle", "/chunked", "/head"}) {
    script += "record(await fetch1('GET', '" + a + path + "'));\n";
  }
  const std::string cut =
      "throws TypeError: fetch failed reading the answer: the connection ended before the whole "
      "answer came";
  // Once a head has been read, the failure is one of reading the answer; with the head itself cut,
  // the text says that the origin did not answer.
  EXPECT_EQ(run_lines(script, net_for(api.port())),
            (std::vector<std::string>{cut, cut, cut, cut,
                                      "throws TypeError: fetch failed: " + a +
                                          " did not answer: the connection ended before an "
                                          "answer came"}));
}

// A run that ends while a request is under way drops the connection before the loop it
// belongs to (ASan watches the order).
TEST(Fetch, ARuntimeDroppedWithARequestUnderWayLetsItGo) {
  // Two of ten bytes are sent and the connection is held for a second, longer than the script
  // lives, so the body is still being read when the run ends.
  auto api = server([](const SeenRequest&) {
    return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab", false, 1s};
  });
  const std::string a = "https://127.0.0.1:" + std::to_string(api.port());
  // The fetch is not awaited, and the 100 ms pause lets it get under way before the throw ends the
  // module. run_lines would not do here, since it expects the run to succeed.
  auto outcome = run_module(kFetch + "fetch1('GET', '" + a +
                                "/kept');\n"
                                "await new Promise((r) => setTimeout(r, 100));\n"
                                "throw new Error('ends here');\n",
                            {}, net_for(api.port()));
  EXPECT_FALSE(outcome.ok);
  EXPECT_NE(outcome.error.find("ends here"), std::string::npos) << outcome.error;
}

TEST(Fetch, InterimAnswersAreSkippedForTheFinalOne) {
  // A server may send 1xx answers (103 Early Hints, an unasked 100 Continue) before the final
  // one on the same connection: the fetch answers with the final one, and the next request on
  // that connection gets its own answer, not the one left behind.
  auto api = server([](const SeenRequest& request) {
    // The two bodies differ so that an answer left behind on the connection and read by the second
    // fetch would show as "one" again.
    const std::string which = request.head.find("/first") != std::string::npos ? "one" : "two";
    return Reply{
        "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n"
        "HTTP/1.1 100 Continue\r\n\r\n" +
        http_answer(200, which)};
  });
  const std::string a = "https://127.0.0.1:" + std::to_string(api.port());
  auto lines = run_lines("record(await fetch1('GET', '" + a + "/first'));\n" +
                             "record(await fetch1('GET', '" + a + "/second'));\n",
                         net_for(api.port()));
  EXPECT_EQ(lines, (std::vector<std::string>{"200 OK one", "200 OK two"}));

  // A switch of protocols is no answer to a fetch, and endless interim answers end it too.
  auto odd = server([](const SeenRequest& request) {
    if (request.head.find("/switch") != std::string::npos) {
      return Reply{"HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: upgrade\r\n\r\n"};
    }
    std::string interim;
    // A real answer follows the forty interim ones, so the failure comes from their number and not
    // from an answer that is missing. The two skipped in the first half must stay below the limit,
    // and forty must exceed it.
    for (int i = 0; i < 40; ++i) interim += "HTTP/1.1 103 Early Hints\r\n\r\n";
    return Reply{interim + http_answer(200, "late")};
  });
  const std::string o = "https://127.0.0.1:" + std::to_string(odd.port());
  lines = run_lines("record(await fetch1('GET', '" + o + "/switch'));\n" +
                        "record(await fetch1('GET', '" + o + "/hints'));\n",
                    net_for(odd.port()));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "throws TypeError: fetch failed: " + o + " switched protocols",
                       "throws TypeError: fetch failed: " + o + " sent only interim answers",
                   }));
}

}  // namespace
