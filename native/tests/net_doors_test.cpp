// The network's pure pieces of the sign-in doors and the wire: the proof-key verifier and its
// challenge, door bodies, the person an id names, the flows' limit, the wire dictionary and
// the session taken out of compressed answers.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <set>
#include <string>

#include "helper/net/doors.h"
#include "helper/net/wire.h"
#include "wire_zip.h"

namespace {

using namespace tg::net;
using namespace std::chrono_literals;
using tg::testing::wire_zip;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// The engine's wire module holds the same digest: both ends read one source.
TEST(WireDictionary, IsTheEnginesOwnBytes) {
  const auto dictionary = wire_dictionary();
  EXPECT_EQ(dictionary.size(), 2099u);
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(dictionary.data()), dictionary.size(), digest);
  EXPECT_EQ(hex(digest), "2f21f04292243d6d300b85384c2c8f2a1931db94f013f40cc13ab483fbfc0142");
}

TEST(WireType, NamesTheWireInAnyCaseWithParameters) {
  for (const auto& [type, wire] :
       std::vector<std::pair<std::string, bool>>{{"application/x-tg-wire", true},
                                                 {"Application/X-TG-Wire; charset=utf-8", true},
                                                 {"  application/x-tg-wire  ;q", true},
                                                 {"application/json", false},
                                                 {"application/x-tg-wire2", false},
                                                 {"", false}}) {
    EXPECT_EQ(is_wire_type(type), wire) << type;
  }
}

TEST(InflateWire, BoundsTheInflatedBytesAndRefusesBrokenStreams) {
  const std::string text(1000, ' ');
  const auto zipped = wire_zip(text);
  auto exact = inflate_wire(zipped, 1000);
  ASSERT_TRUE(std::holds_alternative<std::string>(exact));
  EXPECT_EQ(std::get<std::string>(exact), text);
  auto over = inflate_wire(zipped, 999);
  ASSERT_TRUE(std::holds_alternative<InflateFailure>(over));
  EXPECT_EQ(std::get<InflateFailure>(over).fault, InflateFault::tooLarge);

  auto cut = zipped;
  cut.resize(cut.size() / 2);
  auto early = inflate_wire(cut, 1 << 20);
  ASSERT_TRUE(std::holds_alternative<InflateFailure>(early));
  EXPECT_EQ(std::get<InflateFailure>(early).fault, InflateFault::broken);
  auto garbage = inflate_wire(bytes_of("\xff\xff\xff\xff not deflate"), 1 << 20);
  ASSERT_TRUE(std::holds_alternative<InflateFailure>(garbage));
  EXPECT_EQ(std::get<InflateFailure>(garbage).fault, InflateFault::broken);
  // One byte, or a whole second stream, after the end of the first.
  for (const std::vector<std::uint8_t>& tail : {std::vector<std::uint8_t>{0x20}, wire_zip("{}")}) {
    auto longer = zipped;
    longer.insert(longer.end(), tail.begin(), tail.end());
    auto trailing = inflate_wire(longer, 1 << 20);
    ASSERT_TRUE(std::holds_alternative<InflateFailure>(trailing));
    EXPECT_EQ(std::get<InflateFailure>(trailing).detail,
              "the compressed answer has bytes after its end");
  }
}

TEST(TakeAnswerSession, InflatesWireAnswersAndRewritesOnlyThoseCarryingASession) {
  struct Row {
    const char* name;
    std::string type;
    std::string text;
    bool zipped;
    std::string body;  // what the script gets ("=" for the bytes as they came)
    std::string type_after;
    std::optional<std::string> id;
  };
  const std::string wire = "application/x-tg-wire";
  const std::vector<Row> rows = {
      {"wire with a session", wire, R"({"a":1,"sessionToken":"p.T"})", true, R"({"a":1})",
       "application/json", "p.T"},
      {"wire with a session whose name holds an escape", wire,
       R"({"a":1,"session\u0054oken":"p.E"})", true, R"({"a":1})", "application/json", "p.E"},
      {"wire without one", wire, R"({"n":1,"entries":[]})", true, "=", wire, std::nullopt},
      {"plain JSON with one", "application/json", R"({"sessionToken":"p.U","b":[1]})", false,
       R"({"b":[1]})", "application/json", "p.U"},
      {"plain JSON without one", "application/json", R"({"b":2})", false, "=", "application/json",
       std::nullopt},
      {"wire-typed but empty", wire, "", false, "=", wire, std::nullopt},
  };
  for (const Row& row : rows) {
    HeaderList headers = {{"content-type", row.type}, {"content-length", "77"}, {"x-other", "1"}};
    std::vector<std::uint8_t> body =
        row.zipped ? wire_zip(row.text)
                   : std::vector<std::uint8_t>(row.text.begin(), row.text.end());
    const auto before = body;
    auto taken = take_answer_session(headers, body, std::size_t{64} << 20);
    ASSERT_TRUE(taken.ok()) << row.name;
    if (row.body == "=") {
      EXPECT_EQ(body, before) << row.name;
    } else {
      EXPECT_EQ(std::string(body.begin(), body.end()), row.body) << row.name;
    }
    EXPECT_EQ(headers[0].second, row.type_after) << row.name;
    // A rewritten body tells its own length.
    EXPECT_EQ(headers[1].second, row.body == "=" ? "77" : std::to_string(body.size())) << row.name;
    EXPECT_EQ(taken->has_value(), row.id.has_value()) << row.name;
    if (row.id && *taken) {
      EXPECT_EQ((*taken)->id, row.id) << row.name;
    }
  }
}

TEST(TakeAnswerSession, FailsWireAnswersThatDoNotInflateOrPassTheBound) {
  HeaderList headers = {{"content-type", "application/x-tg-wire"}};
  auto big = wire_zip(std::string(4097, 'x'));
  auto large = take_answer_session(headers, big, 4096);
  ASSERT_FALSE(large.ok());
  EXPECT_EQ(large.error(), "fetch: the answer is larger than 64 MiB");
  std::vector<std::uint8_t> broken = {0xff, 0xfe, 0x00, 0x01};
  auto bad = take_answer_session(headers, broken, 4096);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().starts_with(
      "fetch failed reading the answer: the wire answer does not inflate: "))
      << bad.error();
}

TEST(Base64Url, FollowsTheUrlSafeAlphabetWithoutPadding) {
  for (const auto& [in, out] :
       std::vector<std::pair<std::string, std::string>>{{"", ""},
                                                        {"f", "Zg"},
                                                        {"fo", "Zm8"},
                                                        {"foo", "Zm9v"},
                                                        {"foob", "Zm9vYg"},
                                                        {"\xfb\xff\xbf", "-_-_"}}) {
    EXPECT_EQ(base64url(bytes_of(in)), out) << in;
  }
}

// The worked example of the proof-key scheme's own text.
TEST(ProofKey, ChallengeIsTheS256OfTheVerifier) {
  EXPECT_EQ(challenge_of("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    auto verifier = new_verifier();
    ASSERT_TRUE(verifier.ok());
    EXPECT_EQ(verifier->size(), 43u);
    EXPECT_EQ(verifier->find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_EQ(challenge_of(*verifier).size(), 43u);
    seen.insert(*verifier);
  }
  EXPECT_EQ(seen.size(), 8u);
}

TEST(DoorBody, KeepsMemberOrderAndLeavesOutAbsentOnes) {
  EXPECT_EQ(door_body({{"email", "a@b"}, {"password", "p\"w"}, {"challenge", std::nullopt}}),
            R"({"email":"a@b","password":"p\"w"})");
  EXPECT_EQ(
      door_body({{"flow", "f"}, {"state", "s"}, {"idToken", "i"}, {"code", "c"}, {"name", "N"}}),
      R"({"flow":"f","state":"s","idToken":"i","code":"c","name":"N"})");
  EXPECT_EQ(door_body({}), "{}");
}

TEST(PersonOf, IsTheTextBeforeTheFirstDot) {
  EXPECT_EQ(person_of("p1.rest.more"), "p1");
  EXPECT_EQ(person_of("nodot"), std::nullopt);
  EXPECT_EQ(person_of(".leading"), std::nullopt);
}

TEST(FlowLimit, SixHundredSecondsPassAndNoMore) {
  const auto began = std::chrono::steady_clock::time_point{} + 1000s;
  EXPECT_TRUE(flow_is_fresh(began, began + 600s, 600'000ms));
  EXPECT_FALSE(flow_is_fresh(began, began + 600s + 1ns, 600'000ms));
  EXPECT_FALSE(flow_is_fresh(began, began + 601s, 600'000ms));
}

}  // namespace
