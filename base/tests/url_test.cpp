// The WHATWG URL cases the engine, the main module's specifier and the network's gates meet:
// service origins, relative API paths, default ports, hosts of every form, percent-encoding
// and the failures that must stay failures.
#include "url/url.h"

#include <gtest/gtest.h>

namespace {

using tg::parse_url;
using tg::Url;

struct Case {
  std::string input;
  std::string base;  // "" for none
  std::string href;  // "" when parsing must fail
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.input << " against " << c.base;
}

const std::vector<Case> kCases = {
    // the service's own shapes
    {"https://api.example.com/api/shelf/commit?x=1#f", "",
     "https://api.example.com/api/shelf/commit?x=1#f"},
    {"/api/shelf/list", "https://api.example.com/x/y", "https://api.example.com/api/shelf/list"},
    {"/api/shelf/list", "", ""},
    {"list?from=3", "https://api.example.com/api/shelf/",
     "https://api.example.com/api/shelf/list?from=3"},
    {"//files.example.com/b", "https://api.example.com/", "https://files.example.com/b"},
    {"?q", "https://a.example/p?x#f", "https://a.example/p?q"},
    {"#h", "https://a.example/p?x#f", "https://a.example/p?x#h"},
    {"wss://a.example:443/socket", "", "wss://a.example/socket"},
    {"HTTP://EXAMPLE.COM:80", "", "http://example.com/"},
    {"https://example.com:8443", "", "https://example.com:8443/"},
    {"https://example.com/?", "", "https://example.com/?"},
    {"  https://example.com/a\t\n/b  ", "", "https://example.com/a/b"},
    {"tg-helper:///selftest.js", "", "tg-helper:///selftest.js"},
    // paths
    {"http://example.com/a/./b/../c", "", "http://example.com/a/c"},
    {"http://example.com/%2e%2E/x/.%2e/y", "", "http://example.com/y"},
    {"http://example.com\\a\\b", "", "http://example.com/a/b"},
    {"https://example.com/a b?c d#e f", "", "https://example.com/a%20b?c%20d#e%20f"},
    {"https://example.com/?'q'", "", "https://example.com/?%27q%27"},
    {"x:/?'q'", "", "x:/?'q'"},
    {"https://example.com/%7Efoo/é", "", "https://example.com/%7Efoo/%C3%A9"},
    {"http:x/y", "http://a.example/b/c", "http://a.example/b/x/y"},
    {"file:///C:/x/../../y", "", "file:///C:/y"},
    {"file://localhost/etc/hosts", "", "file:///etc/hosts"},
    {"web+x:////p", "", "web+x:////p"},
    {"web+x:/.//p", "", "web+x:/.//p"},
    // hosts
    {"http://ex%41mple.com/", "", "http://example.com/"},
    {"http://ÉXAMPLE.com/", "", "http://xn--xample-9ua.com/"},
    {"http://0x7f.1/", "", "http://127.0.0.1/"},
    {"http://127.0.0.1.:8080/", "", "http://127.0.0.1:8080/"},
    {"http://1.2.3/", "", "http://1.2.0.3/"},
    {"http://[::1]:8080/", "", "http://[::1]:8080/"},
    {"http://[2001:db8:0:0:1:0:0:1]/", "", "http://[2001:db8::1:0:0:1]/"},
    {"http://[::ffff:192.168.0.1]/", "", "http://[::ffff:c0a8:1]/"},
    {"http://user:pa ss@example.com/", "", "http://user:pa%20ss@example.com/"},
    {"non-special://host:1/p", "", "non-special://host:1/p"},
    // international hosts: UTS #46 as the URL standard sets it (no hyphen, STD3 or length rules)
    {"https://\u2615.example/", "", "https://xn--53h.example/"},
    {"https://xn--53h.example/", "", "https://xn--53h.example/"},
    {"https://\U0001F333.example/", "", "https://xn--wh8h.example/"},
    {"https://-a-.\u00DF/", "", "https://-a-.xn--zca/"},
    {"https://ab--c.example/", "", "https://ab--c.example/"},
    {"https://" + std::string(64, 'a') + "\u00E9/", "",
     "https://xn--" + std::string(64, 'a') + "-3vf/"},
    {"https://xn--a.example/", "", ""},
    {"https://\u200D.example/", "", ""},
    {"https://\u064Aa/", "", ""},
    // failures
    {"https://", "", ""},
    {"http://user@/", "", ""},
    {"http://a b/", "", ""},
    {"http://a%2Fb/", "", ""},
    {"http://256.0.0.1/", "", ""},
    {"http://1..2/", "", ""},
    {"http://example.com:65536/", "", ""},
    {"http://example.com:8a/", "", ""},
    {"http://[1:2:3:4:5:6:7:8:9]/", "", ""},
    {"http://[::1/", "", ""},
    {"z", "mailto:x@y", ""},
    {"", "", ""},
};

class Parse : public ::testing::TestWithParam<Case> {};

TEST_P(Parse, Href) {
  const Case& c = GetParam();
  std::optional<Url> base;
  if (!c.base.empty()) {
    auto parsed = parse_url(c.base);
    ASSERT_TRUE(parsed) << parsed.error();
    base = *parsed;
  }
  auto url = parse_url(c.input, base ? &*base : nullptr);
  if (c.href.empty()) {
    EXPECT_FALSE(url) << url->href();
  } else {
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(url->href(), c.href);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Parse, ::testing::ValuesIn(kCases));

// The getters, as the URL operation answers them.
TEST(Getters, EveryPartOfTheUrlsTheNetworkReads) {
  struct Row {
    std::string input;
    std::vector<std::string>
        parts;  // origin protocol username password host hostname port pathname search hash
  };
  const std::vector<Row> rows = {
      {"https://u:p@api.example.com:8443/a/b?x=1#y",
       {"https://api.example.com:8443", "https:", "u", "p", "api.example.com:8443",
        "api.example.com", "8443", "/a/b", "?x=1", "#y"}},
      {"wss://ws.example.com/socket?",
       {"wss://ws.example.com", "wss:", "", "", "ws.example.com", "ws.example.com", "", "/socket",
        "", ""}},
      {"data:text/plain,hi#", {"null", "data:", "", "", "", "", "", "text/plain,hi", "", ""}},
      {"blob:https://a.example/uuid",
       {"https://a.example", "blob:", "", "", "", "", "", "https://a.example/uuid", "", ""}},
      {"http://[::1]:80/", {"http://[::1]", "http:", "", "", "[::1]", "[::1]", "", "/", "", ""}},
      {"tg-helper:///selftest.js",
       {"null", "tg-helper:", "", "", "", "", "", "/selftest.js", "", ""}},
  };
  for (const auto& row : rows) {
    auto url = parse_url(row.input);
    ASSERT_TRUE(url) << row.input;
    const std::vector<std::string> got = {
        url->origin(),   url->protocol(),  url->username,   url->password, url->host_text(),
        url->hostname(), url->port_text(), url->pathname(), url->search(), url->hash()};
    EXPECT_EQ(got, row.parts) << row.input;
  }
}

TEST(Errors, TheTextNamesTheInputAndTheBase) {
  auto base = parse_url("mailto:x@y");
  ASSERT_TRUE(base);
  EXPECT_EQ(parse_url("/p").error(), "/p is not a URL");
  EXPECT_EQ(parse_url("z", &*base).error(), "z is not a URL against mailto:x@y");
}

}  // namespace
