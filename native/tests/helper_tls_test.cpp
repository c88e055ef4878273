// Certificate refusals name their reason, for fetch and for the WebSocket alike. The test makes
// its certificates at run time (a CA it trusts through SSL_CERT_FILE, as a release run reads the
// system store, and one leaf per fault) and serves each on loopback.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "helper_test_ops.h"
#include "loopback_tls_server.h"
#include "loopback_ws_server.h"
#include "test_certs.h"

namespace {

namespace fs = std::filesystem;
using tg::helper::testing::run_module;
using tg::testing::http_answer;
using tg::testing::LoopbackTlsServer;
using tg::testing::LoopbackWsServer;
using tg::testing::Reply;
using tg::testing::SeenRequest;
using tg::testing::WsPeer;
using tg::testing::WsServerOptions;

// Seconds in a day, since the certificates' bounds are given as offsets in seconds from now: -kDay
// is yesterday, kDay tomorrow.
constexpr long kDay = 86400;

// The folder of this run's certificates; set by main before any test.
fs::path g_certs;

// Writes one PEM file per fault into dir, which must already exist. Each leaf is made with the
// same key, so the single leaf.key can serve whichever certificate a row picks, and a leaf differs
// from the good one in just the fault it stands for.
void make_certs(const fs::path& dir) {
  using namespace tg::testing;
  auto ca_key = new_test_key();
  // A root signs itself: its own key is passed as the signing key and there is no issuer
  // certificate. Starting a day back keeps it valid however the clock sits at the moment of the
  // run.
  auto ca = make_test_cert({"tesselgrove test CA", "", -kDay, 3650 * kDay, true}, ca_key.get(),
                           ca_key.get(), nullptr);
  // A second root, built like the first but never written to ca.pem. That absence is what makes
  // its leaves come from an unknown authority.
  auto stranger_key = new_test_key();
  auto stranger = make_test_cert({"nobody's CA", "", -kDay, 3650 * kDay, true}, stranger_key.get(),
                                 stranger_key.get(), nullptr);
  auto key = new_test_key();
  const std::string local = "DNS:localhost,IP:127.0.0.1";
  // Signs with the trusted CA, so that a leaf made here can be refused for its names or its dates
  // alone, not for its issuer.
  const auto leaf = [&](const std::string& names, long from, long until) {
    return make_test_cert({"tesselgrove test", names, from, until, false}, key.get(), ca_key.get(),
                          ca.get());
  };
  // This file alone is what SSL_CERT_FILE will point to. Adding another certificate to it would
  // widen what the helper trusts in each row.
  write_test_certs(dir / "ca.pem", {ca.get()});
  write_test_key(dir / "leaf.key", key.get());
  auto good = leaf(local, -kDay, kDay);
  write_test_certs(dir / "good.pem", {good.get()});
  // The window runs from two days ago to one day ago, a full day clear of now, so a slow run or a
  // small clock change cannot alter the verdict. The early leaf mirrors it on the other side, from
  // tomorrow to the day after.
  auto expired = leaf(local, -2 * kDay, -kDay);
  write_test_certs(dir / "expired.pem", {expired.get()});
  auto early = leaf(local, kDay, 2 * kDay);
  write_test_certs(dir / "early.pem", {early.get()});
  auto other = leaf("DNS:other.example", -kDay, kDay);
  write_test_certs(dir / "other.pem", {other.get()});
  auto named_only = leaf("DNS:localhost", -kDay, kDay);
  write_test_certs(dir / "named_only.pem", {named_only.get()});
  // Signed with its own key and without an issuer, like a root, but not marked as a CA.
  auto self = make_test_cert({"tesselgrove test", local, -kDay, kDay, false}, key.get(), key.get(),
                             nullptr);
  write_test_certs(dir / "self.pem", {self.get()});
  auto strangers = make_test_cert({"tesselgrove test", local, -kDay, kDay, false}, key.get(),
                                  stranger_key.get(), stranger.get());
  write_test_certs(dir / "stranger.pem", {strangers.get()});
  // The same leaf as in stranger.pem, followed by its root. A root sent by the server must not
  // become trusted by being sent, and the reason must stay the unknown authority, not
  // "self-signed", although the chain now ends in a self-signed certificate.
  write_test_certs(dir / "stranger_chain.pem", {strangers.get(), stranger.get()});
}

struct Row {
  std::string name;
  std::string cert;  // file name in the run's folder, without ".pem"
  std::string host;  // the name the helper asks for
  // Empty when the connection must succeed; otherwise the exact end of the error message.
  std::string reason;
};

// One row per PEM file that make_certs writes for a server. The first row is the control: without
// it, a setup that refused everything could not be told from working checks.
const std::vector<Row> kRows = {
    {"a good certificate passes", "good", "127.0.0.1", ""},
    {"expired", "expired", "127.0.0.1", "the server's certificate has expired"},
    {"not yet valid", "early", "127.0.0.1", "the server's certificate is not yet valid"},
    {"for another name", "other", "localhost", "the server's certificate is not for localhost"},
    {"for another address", "named_only", "127.0.0.1",
     "the server's certificate is not for 127.0.0.1"},
    {"self-signed", "self", "127.0.0.1", "the server's certificate is self-signed"},
    {"from an unknown authority", "stranger", "127.0.0.1",
     "the server's certificate comes from an authority this computer does not trust"},
    {"from an unknown authority sent with its root", "stranger_chain", "127.0.0.1",
     "the server's certificate comes from an authority this computer does not trust"},
};

// Points both the API and the socket origin at one port, since each test starts a single server
// and uses one of the two. The files and uploads origins get ports 1 and 2, which no script here
// asks for.
tg::net::Net net_for(const std::string& host, std::uint16_t port) {
  tg::net::Net net = tg::net::net_from_hosts();
  net.api = {"https", host, port};
  net.ws = {"wss", host, port};
  net.files = {"https", host, 1};
  net.uploads = {{"https", host, 2}};
  return net;
}

std::vector<std::string> run_lines(const std::string& code, tg::net::Net net) {
  auto outcome = run_module(code, {}, std::move(net));
  // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and so cannot
  // stand in a function that returns one. After a failed run the caller still compares whatever
  // lines were recorded.
  EXPECT_TRUE(outcome.ok) << outcome.error;
  return outcome.lines;
}

TEST(TlsRefusals, FetchNamesTheReason) {
  for (const auto& row : kRows) {
    // A new server for each row, as its certificate is given at construction. It answers anything
    // with 200 and "{}", so a failure can come from the handshake only.
    LoopbackTlsServer server((g_certs / (row.cert + ".pem")).string(),
                             (g_certs / "leaf.key").string(),
                             [](const SeenRequest&) { return Reply{http_answer(200, "{}")}; });
    // Built once and used twice, in the script's URL and in the expected message, because fetch
    // names the origin whose handshake failed.
    const std::string origin = "https://" + row.host + ":" + std::to_string(server.port());
    // The script catches the refusal and records it as a line, so the run itself ends well and
    // run_lines can demand that for refused rows too.
    auto lines = run_lines(R"(
const h = core.createCancelHandle();
try {
  const a = await ops.op_helper_fetch({ method: 'GET', url: ')" +
                               origin + R"(/x', headers: [], hasBody: false },
                                      new Uint8Array(0), h);
  record(a.status + ' ' + core.decode(a.body));
} catch (e) { record(e.constructor.name + ': ' + e.message); }
)",
                           net_for(row.host, server.port()));
    const std::string expected = row.reason.empty()
                                     ? "200 {}"
                                     : "TypeError: fetch failed: the TLS handshake with " + origin +
                                           " failed: " + row.reason;
    EXPECT_EQ(lines, std::vector<std::string>{expected}) << row.name;
    if (!row.reason.empty()) {
      // A refused certificate must stop the request before it is sent: the server may not have
      // seen even its head.
      EXPECT_TRUE(server.requests().empty()) << row.name;
    }
  }
}

TEST(TlsRefusals, TheWebSocketNamesTheReason) {
  for (const auto& row : kRows) {
    WsServerOptions options;
    options.cert = (g_certs / (row.cert + ".pem")).string();
    options.key = (g_certs / "leaf.key").string();
    // The peer callback does nothing, since this test ends at the open or at its refusal and
    // exchanges no messages.
    LoopbackWsServer server(options, [](WsPeer&) {});
    const std::string url = "wss://" + row.host + ":" + std::to_string(server.port()) + "/s";
    auto lines = run_lines(R"(
const h = core.createCancelHandle();
try {
  const id = await ops.op_helper_ws_open(')" +
                               url + R"(', h);
  record('open'); core.tryClose(id);
} catch (e) { record(e.constructor.name + ': ' + e.message); }
)",
                           net_for(row.host, server.port()));
    // The reasons are those of the fetch test word for word, but the prefix is shorter: the
    // socket's message does not repeat the origin.
    const std::string expected =
        row.reason.empty() ? "open" : "TypeError: WebSocket: TLS: " + row.reason;
    EXPECT_EQ(lines, std::vector<std::string>{expected}) << row.name;
  }
}

}  // namespace

// The test brings its own main because the certificates and SSL_CERT_FILE must be in place before
// the first test makes a request.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char pattern[] = "/tmp/tg-tls-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 2;
  g_certs = pattern;
  make_certs(g_certs);
  // Read when the process's TLS configuration is built, at the first request.
  ::setenv("SSL_CERT_FILE", (g_certs / "ca.pem").c_str(), 1);
  // The result is held until the folder is gone, so that the cleanup runs after failed tests as
  // well.
  const int result = RUN_ALL_TESTS();
  // With an error_code remove_all reports a failure instead of throwing, and a folder that could
  // not be removed does not change the tests' result.
  std::error_code ignored;
  fs::remove_all(g_certs, ignored);
  return result;
}
