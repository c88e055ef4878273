#include "helper/net/net.h"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>

#include "helper/net/body_pool.h"
#include "helper/net/gates.h"
#include "url/url.h"

namespace {

using namespace tg::net;

const std::string kApi = "https://api.tesselgrove.example";

std::string refusal(const std::string& given) {
  return "helper: " + given + " is not the service's API (" + kApi +
         "); a loopback server is reached only from a debug build";
}

TEST(NetFromHosts, BuildsTheOriginsFromTheEmbeddedTable) {
  const Net net = net_from_hosts();
  EXPECT_EQ(origin_text(net.api), kApi);
  EXPECT_EQ(net.ws, (Endpoint{"wss", "ws.tesselgrove.example", 443}));
  EXPECT_EQ(net.files, (Endpoint{"https", "files.tesselgrove.example", 443}));
  ASSERT_EQ(net.uploads.size(), 2u);
  EXPECT_EQ(net.session.state, SessionState::signedOut);
  EXPECT_EQ(net.session.seq, 0u);
  EXPECT_FALSE(net.session.id);
}

// The record's origin text and the URL library's origin of the same address are one text: one
// table of default ports serves both.
TEST(OriginText, OmitsOnlyTheSchemesOwnDefaultPort) {
  struct Row {
    Endpoint endpoint;
    const char* text;
  };
  for (const Row& row : {Row{{"https", "a.example", 443}, "https://a.example"},
                         Row{{"https", "a.example", 8443}, "https://a.example:8443"},
                         Row{{"wss", "a.example", 443}, "wss://a.example"},
                         Row{{"ws", "a.example", 80}, "ws://a.example"},
                         Row{{"http", "a.example", 443}, "http://a.example:443"},
                         Row{{"ftp", "a.example", 21}, "ftp://a.example"},
                         Row{{"tg-helper", "a.example", 21}, "tg-helper://a.example:21"}}) {
    EXPECT_EQ(origin_text(row.endpoint), row.text);
    const auto& e = row.endpoint;
    auto url = tg::parse_url(e.scheme + "://" + e.host + ":" + std::to_string(e.port) + "/");
    ASSERT_TRUE(url.ok()) << row.text;
    if (url->special()) {
      EXPECT_EQ(url->origin(), row.text);
    }
  }
}

TEST(EndpointOfOrigin, TakesExplicitOrDefaultPortsAndLowersTheHost) {
  EXPECT_EQ(endpoint_of_origin("https://Bucket.Example/x"),
            (Endpoint{"https", "bucket.example", 443}));
  EXPECT_EQ(endpoint_of_origin("http://[::1]:8080"), (Endpoint{"http", "[::1]", 8080}));
  EXPECT_FALSE(endpoint_of_origin("gopher://a.example"));  // no known default port
  EXPECT_FALSE(endpoint_of_origin("https://"));            // no host
  EXPECT_FALSE(endpoint_of_origin("https://a.example:99999"));
}

TEST(NetForApiBase, ComparesTheTrimmedTextWithTheApiOrigin) {
  struct Row {
    std::string base;
    bool accepted;
  };
  for (const Row& row : {
           Row{kApi, true},
           Row{kApi + "/", true},
           Row{kApi + "///", true},
           Row{"  \t" + kApi + "///\n", true},
           Row{"\u00A0\u3000" + kApi + "/\u2003", true},  // Unicode blanks count as blanks
           Row{kApi + ":443", false},                     // the comparison is on the text
           Row{"https://API.tesselgrove.example", false},
           Row{"http://api.tesselgrove.example", false},
           Row{kApi + "/api", false},
           Row{kApi + "/ /", false},
           Row{"", false},
       }) {
    auto net = net_for_api_base(row.base);
    EXPECT_EQ(net.ok(), row.accepted) << row.base;
    if (!row.accepted && !net.ok()) {
      EXPECT_EQ(net.error(), refusal(row.base));
    }
  }
}

TEST(NetForApiBase, LoopbackOnlyInADebugBuild) {
  for (const std::string base :
       {"http://127.0.0.1:8080", "http://[::1]:8080/", "http://localhost:8080"}) {
    auto net = net_for_api_base(base);
#if TG_DEBUG_BUILD
    ASSERT_TRUE(net.ok()) << base;
    EXPECT_EQ(net->api.scheme, "http");
    EXPECT_EQ(net->api.port, 8080);
    EXPECT_EQ(net->ws.scheme, "ws");
    // Files and uploads on the next two ports: the gates tell them from the API.
    EXPECT_EQ(net->files, (Endpoint{"http", net->api.host, 8081}));
    ASSERT_EQ(net->uploads.size(), 1u);
    EXPECT_EQ(net->uploads[0], (Endpoint{"http", net->api.host, 8082}));
#else
    ASSERT_FALSE(net.ok()) << base;
    EXPECT_EQ(net.error(), refusal(base));
#endif
  }
  // Never a loopback address without a port, nor another host that merely looks local.
  for (const std::string base :
       {"http://127.0.0.1", "http://127.0.0.2:80", "https://localhost:8080", "http://localhost:0",
        "http://localhost:8080@evil.example"}) {
    EXPECT_FALSE(net_for_api_base(base).ok()) << base;
  }
}

TEST(NetWithSession, AcceptsOnlyTheSessionIdShape) {
  const std::string shape_error = "helper: the session id is not a session id's shape";
  struct Row {
    std::string id;
    bool accepted;
  };
  for (const Row& row :
       {Row{"a", true}, Row{std::string(512, 'x'), true}, Row{"Ab9-._.person.rest", true},
        Row{std::string(513, 'x'), false}, Row{"", false}, Row{" ", false}, Row{"a b", false},
        Row{"a+b", false}, Row{"caf\xc3\xa9", false}, Row{"a\nb", false}}) {
    auto net = net_with_session(net_from_hosts(), row.id);
    EXPECT_EQ(net.ok(), row.accepted) << row.id.size();
    if (net.ok()) {
      EXPECT_EQ(net->session.id, row.id);
      EXPECT_EQ(net->session.state, SessionState::signedIn);
      EXPECT_EQ(net->session.seq, 0u);
    } else {
      EXPECT_EQ(net.error(), shape_error);
    }
  }
}

TEST(SessionTransitions, MoveStateAndSequence) {
  Net net = net_with_session(net_from_hosts(), "old").value();
  net.end_session("other");  // a refusal of some other session changes nothing
  EXPECT_EQ(net.session.state, SessionState::signedIn);
  EXPECT_EQ(net.session.seq, 0u);

  net.keep_session("new");
  EXPECT_EQ(net.held_session_id(), "new");
  EXPECT_EQ(net.session.seq, 1u);
  net.end_session("old");  // the old session's refusal never ends the newer one
  EXPECT_EQ(net.session.state, SessionState::signedIn);
  net.end_session("new");
  EXPECT_EQ(net.session.state, SessionState::ended);
  EXPECT_FALSE(net.held_session_id());
  EXPECT_EQ(net.session.seq, 2u);

  net.forget_session();
  net.forget_session();  // moves seq even when nothing is held
  EXPECT_EQ(net.session.state, SessionState::signedOut);
  EXPECT_EQ(net.session.seq, 4u);

  net.session.seq = 4294967295u;
  net.forget_session();
  EXPECT_EQ(net.session.seq, 0u);  // wraps
  EXPECT_EQ(session_state_name(SessionState::ended), "ended");
}

}  // namespace

// --- the gates of a request

Net gate_net() {
  Net net = net_from_hosts();
  net.api = {"https", "127.0.0.1", 4431};
  net.ws = {"wss", "127.0.0.1", 4431};
  net.files = {"https", "127.0.0.1", 4432};
  net.uploads = {{"https", "127.0.0.1", 4433}, {"https", "localhost", 4433}};
  return net;
}

TEST(CheckFetchUrl, LetsEachOriginTakeOnlyItsOwnMethods) {
  struct Row {
    std::string url;
    std::string method;
    std::optional<std::string> refusal;
  };
  const std::string only_api = " is not a host the helper reaches (only https://127.0.0.1:4431)";
  const Net net = gate_net();
  for (const Row& row : {
           Row{"https://127.0.0.1:4431/api/x", "POST", {}},
           Row{"https://127.0.0.1:4432/b/1?sig=a", "GET", {}},
           Row{"https://127.0.0.1:4432/b/1", "HEAD", {}},
           Row{"https://127.0.0.1:4432/b/1", "PUT",
               "https://127.0.0.1:4432 takes only a signed URL's GET or HEAD"},
           Row{"https://127.0.0.1:4432/b/1", "POST",
               "https://127.0.0.1:4432 takes only a signed URL's GET or HEAD"},
           Row{"https://127.0.0.1:4433/u", "PUT", {}},
           Row{"https://LOCALHOST:4433/u", "PUT", {}},
           Row{"https://127.0.0.1:4433/u", "GET",
               "https://127.0.0.1:4433 takes only a signed upload's PUT"},
           Row{"https://localhost:4433/u", "POST",
               "https://localhost:4433 takes only a signed upload's PUT"},
           Row{"https://evil.example/", "GET", "https://evil.example" + only_api},
           Row{"https://api.tesselgrove.example.evil.example/", "GET",
               "https://api.tesselgrove.example.evil.example" + only_api},
           Row{"http://169.254.169.254/latest", "GET", "http://169.254.169.254" + only_api},
           Row{"http://127.0.0.1:4431/api/x", "GET", "http://127.0.0.1:4431" + only_api},
           Row{"wss://127.0.0.1:4431/socket", "GET", "wss://127.0.0.1:4431" + only_api},
           Row{"ws://127.0.0.1:4431/socket", "GET", "ws://127.0.0.1:4431" + only_api},
           Row{"https://user@127.0.0.1:4431/api/x", "GET", "a URL carrying credentials is refused"},
           Row{"https://:pw@127.0.0.1:4432/b", "GET", "a URL carrying credentials is refused"},
           Row{"https://u:p@127.0.0.1:4433/u", "PUT", "a URL carrying credentials is refused"},
           Row{"https://u@evil.example/", "GET", "a URL carrying credentials is refused"},
           Row{"data:text/plain,hi", "GET", "data names no host the helper reaches"},
           Row{"tg-x://127.0.0.1/", "GET", "tg-x names no host the helper reaches"},
       }) {
    auto url = tg::parse_url(row.url);
    ASSERT_TRUE(url.ok()) << row.url;
    EXPECT_EQ(check_fetch_url(net, *url, row.method), row.refusal) << row.method << " " << row.url;
  }
}

TEST(SessionDoors, AreRefusedInEveryFormAServerMayRouteToThem) {
  // Each form as a script would write it in a URL to the API origin, read through the URL parser
  // as fetch reads it.
  struct Row {
    std::string path;
    bool door;
  };
  for (const Row& row : {
           Row{"/api/login", true},
           Row{"/api/login/", true},
           Row{"/api/login//", true},
           Row{"/api/logout", true},
           Row{"/api/oauth/redeem", true},
           Row{"/api/login/two-factor/", true},
           Row{"/api/oauth/apple/nonce", true},
           Row{"/api/oauth/apple/token", true},
           // repeated slashes
           Row{"/api//login", true},
           Row{"//api/login", true},
           Row{"/api/oauth//apple///token", true},
           // escapes of unreserved characters, in either case of hex digit
           Row{"/api/log%69n", true},
           Row{"/api/%6c%6F%67%69%6e", true},
           Row{"/api/oauth/apple/%74oken", true},
           Row{"/api/login/two%2Dfactor", true},
           // escaped separators
           Row{"/api%2Flogin", true},
           Row{"/api%2flogout", true},
           Row{"/api/login%2F", true},
           Row{"/api%5Clogin", true},
           Row{"/api\\login", true},
           // dot segments, plain (the parser resolves them), escaped, and behind escaped slashes
           Row{"/api/x/../login", true},
           Row{"/api/./login", true},
           Row{"/api/x/%2e%2E/login", true},
           Row{"/api/x%2F..%2Flogin", true},
           Row{"/api/login%2F.", true},
           Row{"/../api/login", true},
           // letters in another case
           Row{"/api/Login", true},
           Row{"/API/LOGOUT", true},
           Row{"/api/log%69N", true},
           // not doors
           Row{"/api/login/x", false},
           Row{"/api/oauth", false},
           Row{"/api/loginx", false},
           Row{"/api/oauth/apple", false},
           Row{"/", false},
           Row{"/api/shelf/list", false},
           Row{"/api/log%2569n", false},  // decoded once: "%69" is not "i"
           Row{"/api/login;x", false},
           Row{"/api/login%3Bx", false},
           Row{"/api/%zzlogin", false},
           Row{"/api/login/x%2F..%2F..", false},
           Row{"/api/log in", false},
       }) {
    auto url = tg::parse_url("https://127.0.0.1:4431" + row.path);
    ASSERT_TRUE(url.ok()) << row.path;
    EXPECT_EQ(is_session_door(url->pathname()), row.door)
        << row.path << " read as " << url->pathname();
  }
  EXPECT_EQ(session_door_refusal("/api/login/"),
            "fetch: /api/login/ is the helper's own to ask (op_helper_sign_in, "
            "op_helper_second_factor, op_helper_sign_out, op_helper_provider_redeem, "
            "op_helper_apple_begin, op_helper_apple_token)");
}

TEST(ScriptHeaders, RefuseTheHelpersOwnAndMalformedOnes) {
  struct Row {
    std::string name;
    std::string value;
    std::string refusal;  // empty: passes
  };
  for (const Row& row : {
           Row{"X-Shelf-Id", "ABC", ""},
           Row{"content-type", "application/json", ""},
           Row{"x-tab", "a\tb", ""},
           Row{"Cookie", "a=b", "fetch: the helper sets cookie itself"},
           Row{"COOKIE", "a=b", "fetch: the helper sets cookie itself"},
           Row{"Authorization", "Bearer x", "fetch: the helper sets authorization itself"},
           Row{"X-Session-Transport", "cookie",
               "fetch: the helper sets x-session-transport itself"},
           Row{"Host", "a", "fetch: the helper sets host itself"},
           Row{"Content-Length", "1", "fetch: the helper sets content-length itself"},
           Row{"Transfer-Encoding", "chunked", "fetch: the helper sets transfer-encoding itself"},
           Row{"Proxy-Anything", "1", "fetch: the helper sets proxy-anything itself"},
           Row{"sec-", "1", "fetch: the helper sets sec- itself"},
           Row{"Sec-WebSocket-Key", "1", "fetch: the helper sets sec-websocket-key itself"},
           Row{"TE", "trailers", "fetch: the helper sets te itself"},
           Row{"Keep-Alive", "1", "fetch: the helper sets keep-alive itself"},
           Row{"bad name", "1", "fetch: not a header name: bad name"},
           Row{"", "1", "fetch: not a header name: "},
           Row{"x-a", "a\r\nInjected: 1", "fetch: not a header value for x-a"},
           Row{"X-B", std::string("a\0b", 3), "fetch: not a header value for x-b"},
           Row{"x-c", "a\x7f", "fetch: not a header value for x-c"},
       }) {
    auto out = script_headers({{row.name, row.value}});
    if (row.refusal.empty()) {
      ASSERT_TRUE(out.ok()) << row.name;
      ASSERT_EQ(out->size(), 1u);
      std::string lowered = row.name;
      for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      EXPECT_EQ((*out)[0].first, lowered);
      EXPECT_EQ((*out)[0].second, row.value);
    } else {
      ASSERT_FALSE(out.ok()) << row.name;
      EXPECT_EQ(out.error(), row.refusal);
    }
  }
}

TEST(SessionHeaders, ReplaceAnyAlreadyThere) {
  HeaderList headers = {{"x-a", "1"}, {"authorization", "old"}, {"x-session-transport", "c"}};
  add_session_headers(headers, std::string("S1"));
  EXPECT_EQ(headers,
            (HeaderList{
                {"x-a", "1"}, {"x-session-transport", "bearer"}, {"authorization", "Bearer S1"}}));
  add_session_headers(headers, std::nullopt);
  EXPECT_EQ(headers, (HeaderList{{"x-a", "1"}, {"x-session-transport", "bearer"}}));
}

TEST(TakeSessionToken, TakesTheMemberOutOfAnObjectAnswer) {
  struct Row {
    std::string body;
    bool taken;
    std::string rewritten;
    std::optional<std::string> id;
    std::optional<std::string> fault;
  };
  const std::string shape = "helper: the session id is not a session id's shape";
  const std::string withheld = "helper: the answer names a session but is not a JSON object";
  for (const Row& row : {
           Row{R"({"account":{"id":"p1"}})", false, "", {}, {}},
           Row{R"({"account":{"id":"p1"},"sessionToken":"p1.abc"})",
               true,
               R"({"account":{"id":"p1"}})",
               "p1.abc",
               {}},
           Row{R"({ "sessionToken" : "T", "b" : [1, 2.5, "\u00e9"], "a": null })",
               true,
               "{\"b\":[1,2.5,\"\xc3\xa9\"],\"a\":null}",
               "T",
               {}},
           Row{R"({"sessionToken":"a b"})", true, "{}", {}, shape},
           Row{R"({"sessionToken":7,"x":1})",
               true,
               R"({"x":1})",
               {},
               "helper: the answered session is not text"},
           // Anything but an object that names the member is withheld whole.
           Row{R"(["sessionToken"])", true, "", {}, withheld},
           Row{R"([{"sessionToken":"p1.abc"}])", true, "", {}, withheld},
           Row{R"({"sessionToken":"T")", true, "", {}, withheld},  // not JSON
           Row{R"(<p>"sessionToken": "T"</p>)", true, "", {}, withheld},
           Row{R"({"x":"\"sessionToken\""})", false, "", {}, {}},
           Row{R"({"inner":{"sessionToken":"T"}})", false, "", {}, {}},
           // JSON the script's own parser reads: a lone surrogate's escape (as a JavaScript
           // service writes a name that holds one) and bytes that are not UTF-8 become U+FFFD
           // for both readers, so the session is still taken out.
           Row{R"({"sessionToken":"T","name":"\ud800x"})",
               true,
               "{\"name\":\"\xef\xbf\xbdx\"}",
               "T",
               {}},
           Row{R"({"name":"a\udc00\ud83d\ude00\ud83d","sessionToken":"T"})",
               true,
               "{\"name\":\"a\xef\xbf\xbd\xf0\x9f\x98\x80\xef\xbf\xbd\"}",
               "T",
               {}},
           Row{"{\"sessionToken\":\"T\",\"name\":\"\xff\xc3\"}",
               true,
               "{\"name\":\"\xef\xbf\xbd\xef\xbf\xbd\"}",
               "T",
               {}},
           Row{R"({"sessionToken":"T","name":"\\ud800"})", true, R"({"name":"\\ud800"})", "T", {}},
           // The member's name with escaped letters is the same name to every JSON reader.
           Row{R"({"session\u0054oken":"p1.abc","account":1})",
               true,
               R"({"account":1})",
               "p1.abc",
               {}},
           Row{R"({"a":[],"\u0073\u0065\u0073\u0073\u0069\u006f)"
               R"(\u006e\u0054\u006F\u006B\u0065\u006E":"T"})",
               true,
               R"({"a":[]})",
               "T",
               {}},
           Row{R"({"sessio\u006e\u0054oken":"a b"})", true, "{}", {}, shape},
           // A name given twice is read as its last value, as the script's reader would.
           Row{R"({"sessionToken":"p.A","session\u0054oken":"p.B"})", true, "{}", "p.B", {}},
           Row{R"({"x":"\u0065","y":"sessionToken"})", false, "", {}, {}},
           Row{R"({"sessionT\u00f6ken":"T"})", false, "", {}, {}},
           Row{R"({"session\\u0054oken":"T"})", false, "", {}, {}},
           Row{R"({"inner":{"session\u0054oken":"T"}})", false, "", {}, {}},
           Row{std::string(600, '[') + "\"sessionToken\"",
               true,
               "{}",
               {},
               "helper: the answer is nested too deeply to take its session out"},
           Row{std::string(600, '[') + "\"session\\u0054oken\"",
               true,
               "{}",
               {},
               "helper: the answer is nested too deeply to take its session out"},
       }) {
    auto taken = take_session_token(row.body);
    ASSERT_EQ(taken.has_value(), row.taken) << row.body.substr(0, 80);
    if (!taken) continue;
    EXPECT_EQ(taken->rewritten, row.rewritten);
    EXPECT_EQ(taken->id, row.id);
    EXPECT_EQ(taken->fault, row.fault);
  }
}

TEST(HeldSession, MovesOnlyThroughItsTransitions) {
  Net net = net_from_hosts();
  net.forget_session();
  EXPECT_EQ(net.session.seq, 1u);
  net.keep_session("S");
  net.keep_session("T");
  EXPECT_EQ(net.session.seq, 3u);
  net.end_session("S");  // an answer to the older session ends nothing
  EXPECT_EQ(net.session.id, "T");
  EXPECT_EQ(net.session.seq, 3u);
  net.end_session("T");
  EXPECT_EQ(net.session.state, SessionState::ended);
  EXPECT_FALSE(net.session.id);
  EXPECT_EQ(net.session.seq, 4u);
  net.session.seq = 4294967295u;
  net.forget_session();
  EXPECT_EQ(net.session.seq, 0u);
}

TEST(BodyPool, KeepsLargeBuffersWithinItsBoundAndHandsOutTheSmallestThatFits) {
  tg::net::BodyPool pool(3u << 20);
  const auto buffer = [](std::size_t capacity) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(capacity);
    bytes.push_back(7);
    return bytes;
  };
  pool.give_back(buffer(tg::net::BodyPool::kSmallest - 1));  // too small to keep
  pool.give_back(buffer(2u << 20));
  pool.give_back(buffer(1u << 20));
  pool.give_back(buffer(1u << 20));  // past the bound: let go
  EXPECT_EQ(pool.take(4u << 20).capacity(), 0u);
  const auto small = pool.take(100);
  EXPECT_EQ(small.capacity(), 1u << 20);
  EXPECT_TRUE(small.empty());
  EXPECT_EQ(pool.take(100).capacity(), 2u << 20);
  EXPECT_EQ(pool.take(100).capacity(), 0u);
  EXPECT_EQ(pool.reused(), 2u);
}
