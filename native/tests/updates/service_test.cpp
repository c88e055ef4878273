// The update service against a loopback HTTPS server: the one address a check asks, nothing
// newer answered as none, `required` read from the release record, and every hostile answer
// (a bad signature, a tampered archive, "../x", an absolute path, an older signed version, a
// record of the wrong shape, a server that dribbles) refused before anything is answered.
#include "updates/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "loopback_tls_server.h"
#include "updates/fixtures.h"

namespace tg::updates {
namespace {

using namespace fixture;  // NOLINT: the fixtures' builders
using ::testing::HasSubstr;
using tg::testing::LoopbackTlsServer;
using tg::testing::Reply;
using tg::testing::SeenRequest;
using Json = nlohmann::ordered_json;

// Builds the raw response text. A 204 gets no content headers and its `body` is dropped; statuses
// other than 200 and 204 share the reason "Failed".
Reply http(int status, const std::string& body, const std::string& type = "application/json") {
  const std::string text = status == 200 ? "OK" : status == 204 ? "No Content" : "Failed";
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + text + "\r\n";
  if (status != 204)
    head += "Content-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  return Reply{head + "\r\n" + (status == 204 ? "" : body)};
}

// Ends in the `running_version` that `source()` sets. If the two differ, `answer` replies 404 to
// the check.
const std::string kRecordPath = "/api/updates/linux/x86_64/0.2.1";

// A release: its archive, the trusted comment its signature carries, and its record.
struct Release {
  // The default is newer than the running 0.2.1, so a `Release` left unchanged is a valid update.
  std::string version = "0.2.2";
  std::string archive = tar({file("TesselGrove", "#!/bin/sh\n", 0755)});
  std::string signed_for;  // the trusted comment's version; the record's when empty
  // Not owned; null means the fixture's own key. The key must live until `serve` has signed with
  // it.
  const TestKey* signer = nullptr;
  // The signature is made over `archive` in either case, so different bytes here no longer match
  // it.
  std::string served;  // the bytes served; the archive when empty
  // Fields merged into the record last; they can add to it or replace `url` and `signature`.
  Json extra = Json::object();
};

// One server with two paths, the release record and the archive. A test sets the replies through
// `serve` or `serve_record`, runs a check against `source()`, and can then read the request
// counters.
class UpdateService : public ::testing::Test {
 protected:
  UpdateService()
      : server_(std::string(TG_NET_CERTS) + "/leaf.pem", std::string(TG_NET_CERTS) + "/leaf.key",
                [this](const SeenRequest& request) { return answer(request); }) {}

  Reply answer(const SeenRequest& request) {
    // Takes the path out of the request line, assuming a three-letter method: in "GET /release.tar
    // HTTP/1.1" the next space is at 16, so 12 characters are taken from position 4.
    const std::string path = request.head.substr(4, request.head.find(' ', 4) - 4);
    // The same mutex guards the replies in `serve` and `serve_record`, so a reply is not copied
    // while it is being replaced.
    std::lock_guard lock(mutex_);
    if (path == kRecordPath) {
      ++record_requests_;
      return record_reply_;
    }
    if (path == "/release.tar") {
      ++archive_requests_;
      return archive_reply_;
    }
    return http(404, "");
  }

  void serve(const Release& release) {
    const TestKey& signer = release.signer ? *release.signer : key_;
    // The version in the trusted comment normally equals the record's; `signed_for` makes them
    // differ while the signature stays valid.
    const std::string trusted = "timestamp:1\tversion:" +
                                (release.signed_for.empty() ? release.version : release.signed_for);
    // The signature file's whole text is encoded again here, as `public_base64` does for the key.
    Json record = {{"version", release.version},
                   {"url", origin() + "/release.tar"},
                   {"signature", base64(signer.sign(release.archive, trusted))}};
    // Runs after the defaults are in place, so a name already present is overwritten.
    for (const auto& [name, value] : release.extra.items()) record[name] = value;
    // Both replies change under one lock, so no request is answered between the new record and its
    // archive.
    std::lock_guard lock(mutex_);
    record_reply_ = http(200, record.dump());
    archive_reply_ = http(200, release.served.empty() ? release.archive : release.served,
                          "application/octet-stream");
  }
  void serve_record(Reply reply) {
    std::lock_guard lock(mutex_);
    record_reply_ = std::move(reply);
  }

  std::string origin() const { return "https://127.0.0.1:" + std::to_string(server_.port()); }
  UpdateSource source() const {
    UpdateSource source;
    source.origin = origin();
    source.pubkey = key_.public_base64();
    source.running_version = "0.2.1";
    source.record_limit = source.archive_limit = std::chrono::seconds(20);
    return source;
  }

  TestKey key_;
  std::mutex mutex_;
  // Until a test sets something else, the service answers that there is no update.
  Reply record_reply_ = http(204, "");
  Reply archive_reply_ = http(404, "");
  int record_requests_ = 0;
  int archive_requests_ = 0;
  // Declared last, so the mutex, replies and counters that `answer` uses are built before the
  // server and destroyed after it.
  LoopbackTlsServer server_;
};

TEST_F(UpdateService, NothingNewerAnswersNoneWithoutDownloading) {
  // Nothing has been served yet, so this check meets the 204 reply; the loop below covers full
  // records that are not newer.
  auto none = check_for_update(source());
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
  // The same version, a lower one, a pre-release that sorts before 0.2.1, and one whose last
  // number is larger but whose middle number is smaller.
  for (const char* version : {"0.2.1", "0.2.0", "0.2.1-rc.1", "0.0.9"}) {
    Release same;
    same.version = version;
    serve(same);
    auto older = check_for_update(source());
    ASSERT_TRUE(older) << version << ": " << older.error();
    EXPECT_FALSE(*older) << version;
  }
  // The records did name an archive, so zero requests shows that the version alone decided.
  EXPECT_EQ(archive_requests_, 0);
  const auto seen = server_.requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_THAT(seen[0].head, HasSubstr("GET " + kRecordPath + " HTTP/1.1\r\n"));
  EXPECT_THAT(seen[0].head, HasSubstr("accept: application/json"));
  EXPECT_EQ(endpoint_address(source()), origin() + kRecordPath);
}

TEST_F(UpdateService, ANewerSignedReleaseIsAnsweredWithRequiredReadFromItsRecord) {
  struct Case {
    const char* name;
    Json extra;
    bool required;
  };
  // Only the JSON value `true` makes an update required. The string "true", the number 1 and a
  // missing field count as false and do not cause a refusal.
  const std::vector<Case> cases = {
      {"true", {{"required", true}}, true},        {"false", {{"required", false}}, false},
      {"a string", {{"required", "true"}}, false}, {"a number", {{"required", 1}}, false},
      {"missing", Json::object(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Release release;
    release.extra = c.extra;
    serve(release);
    auto found = check_for_update(source());
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(*found);
    // Comparing the dumped text also checks the order of the fields and that there are no others,
    // since `ordered_json` keeps them as inserted.
    EXPECT_EQ(update_info(**found).dump(),
              Json({{"version", "0.2.2"}, {"required", c.required}}).dump());
    EXPECT_EQ((*found)->archive, bytes_of(release.archive));
  }
  // The last request is the archive's, which asks for another content type than the record's.
  EXPECT_THAT(server_.requests().back().head, HasSubstr("accept: application/octet-stream"));
}

TEST_F(UpdateService, HostileReleasesAreRefused) {
  TestKey stranger;
  const std::string good = tar({file("TesselGrove", "#!/bin/sh\n", 0755)});
  std::string tampered = good;
  // Byte 600 is 88 bytes into the data block, past the 10 bytes of the script, so it is padding.
  // The header and its checksum still hold, and only the signature can show the change.
  tampered[600] ^= 1;
  struct Case {
    const char* name;
    Release release;
    const char* error;
  };
  std::vector<Case> cases;
  // Each case starts from a valid release and changes one thing, so the expected error can only
  // come from that change. `change` runs at once, and the result is copied into the case.
  auto add = [&](const char* name, auto change, const char* error) {
    Release release;
    change(release);
    cases.push_back({name, release, error});
  };
  add(
      "signed by another key", [&](Release& r) { r.signer = &stranger; },
      "signed with another key");
  add(
      "a tampered archive", [&](Release& r) { r.served = tampered; }, "signature does not verify");
  // `serve` signs this archive with the right key, so the refusal comes from the path inside it
  // and not from the signature. The absolute path below works the same way.
  add(
      "../x", [&](Release& r) { r.archive = tar({file("../x", "x")}); }, "has \"..\" in its path");
  add(
      "an absolute path", [&](Release& r) { r.archive = tar({file("/tmp/x", "x")}); },
      "has an absolute path");
  // The record offers 0.2.2, but the trusted comment, correctly signed, says 0.2.0.
  add(
      "an older signed version replayed as newer", [&](Release& r) { r.signed_for = "0.2.0"; },
      "signature is for another version than 0.2.2");
  // `signed_for` stays empty, so the comment says "latest" too and the versions agree; what is
  // refused is the form of the version.
  add(
      "a version that is not one", [&](Release& r) { r.version = "latest"; },
      "latest is not a release version");
  add(
      "an address that is not https",
      [&](Release& r) {
        // Replaces the address after signing, which leaves the signature valid.
        r.extra = {{"url", "http://127.0.0.1:1/release.tar"}};
      },
      "is not an https address");
  add(
      "a signature that is not base64",
      [&](Release& r) {
        r.extra = {{"signature", "%%"}};
      },
      "not a minisign signature");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.release);
    auto refused = check_for_update(source());
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error(), HasSubstr(c.error));
  }
}

TEST_F(UpdateService, BrokenAnswersAreRefusedWithTheirCause) {
  // Opening brackets that are never closed: the check must return an error here, however deep the
  // nesting goes.
  std::string deep(100'000, '[');
  struct Case {
    const char* name;
    Reply reply;
    const char* error;
  };
  // The first case fails on its status. The others answer 200, so their refusal depends on the
  // body: not JSON, not an object, a missing field, or a field of the wrong type.
  const std::vector<Case> cases = {
      {"a server error", http(500, "down"), "the update service answered 500"},
      {"not JSON", http(200, "{"), "release record is not valid"},
      {"an array", http(200, "[]"), "release record is not valid"},
      {"no signature", http(200, R"({"version":"0.2.2","url":"https://x/"})"),
       "release record is not valid"},
      {"a version that is a number", http(200, R"({"version":2,"url":"u","signature":"s"})"),
       "release record is not valid"},
      {"nested 100,000 deep", http(200, deep), "release record is not valid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve_record(c.reply);
    auto refused = check_for_update(source());
    ASSERT_FALSE(refused);
    // The common opening and the specific cause must both be in the message.
    EXPECT_THAT(refused.error(), HasSubstr("could not check for an update: "));
    EXPECT_THAT(refused.error(), HasSubstr(c.error));
  }
  // A refused key stops the check before any request.
  const int before = record_requests_;
  UpdateSource keyless = source();
  keyless.pubkey = "bm90IGEga2V5";
  auto refused = check_for_update(keyless);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), HasSubstr("not a minisign public key"));
  // An unchanged counter shows that the key was checked before the record was requested.
  EXPECT_EQ(record_requests_, before);
}

TEST_F(UpdateService, AServerThatDribblesIsCutOffByTheWholeRequestLimit) {
  // The body is 402 bytes; at 50 ms each it would take about 20 seconds, ten times the limit set
  // below.
  Reply slow = http(200, std::string(400, ' ') + "{}");
  slow.dribble = std::chrono::milliseconds(50);
  serve_record(slow);
  UpdateSource limited = source();
  limited.record_limit = std::chrono::seconds(2);
  // Each byte comes well inside the per-read limit; only the whole-request limit ends it.
  auto refused = check_for_update(limited);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), HasSubstr("did not answer in time"));
}

// Needs no server: it compares the built-in host with the table file and checks how the address is
// put together.
TEST(AppHost, IsTheHostTablesAppKeyAndNamesTheProgramsEndpoint) {
  // If the file cannot be read, the text is empty and `parse` throws, which fails the test.
  const auto table = nlohmann::json::parse(read_text(TG_HOSTS_FILE));
  EXPECT_EQ(app_host(), table.at("app").get<std::string>());
  UpdateSource program;
  program.origin = "https://" + app_host();
  program.running_version = "0.2.1";
  EXPECT_EQ(endpoint_address(program),
            "https://" + table.at("app").get<std::string>() + "/api/updates/linux/x86_64/0.2.1");
}

}  // namespace
}  // namespace tg::updates
