#include "helper/net/net.h"

#include <gtest/gtest.h>

#include <string>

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
    EXPECT_EQ(net->files, net->api);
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
