// Signatures in minisign's layout: keys and signatures made by Debian's minisign verify, ours
// verify with minisign, and each broken or foreign part is refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include "updates/fixtures.h"
#include "updates/minisign.h"
#include "updates/version.h"

// Checks the signature, public key and version code of the updates module. Signatures are tested
// both ways against the installed minisign program: what it makes is parsed and verified here, and
// what TestKey makes is handed to it. Then one good signature and one good key file are altered a
// part at a time, to see that the parser or the verifier refuses them for the expected reason.
// Version strings are checked for what parses, what is refused and how they sort. Files go into a
// Scratch directory, and minisign has to be installed for the tests that spawn it.
extern char** environ;

namespace tg::updates {
namespace {

using fixture::Scratch;
using fixture::TestKey;

// Runs a program with its arguments, no shell, standard input from /dev/null; its exit code.
int run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // The pointers borrow argv's strings, so argv must outlive the spawn. The cast is there because
  // posix_spawnp takes char* const[].
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Standard output is dropped as well, while standard error stays inherited, so the program's
  // complaints still show in the test log.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // posix_spawnp searches PATH and returns an error number instead of setting errno. A failed
  // start becomes -1, which no exit code (0 to 255) can equal; death by a signal gives -1 too.
  const int started = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A view without a copy: the string must live as long as the span. A temporary such as message +
// "x" lasts until the end of the full expression, which is enough for a verify call in it.
std::span<const std::uint8_t> span_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Gives each test a fresh minisign key pair and a message of 100,011 bytes. The assertion in SetUp
// keeps the test body from running when no key could be made.
class MinisignMade : public ::testing::Test {
 protected:
  void SetUp() override {
    pub_ = scratch_.path() / "key.pub";
    sec_ = scratch_.path() / "key.sec";
    message_ = scratch_.path() / "release.tar";
    fixture::write_file(message_, std::string(100'000, 'r') + "the release");
    // -W makes a key without a password; a prompt could not be answered, as standard input is
    // /dev/null.
    ASSERT_EQ(run({"minisign", "-G", "-W", "-p", pub_, "-s", sec_}), 0)
        << "minisign could not make a key (tools/setup.sh installs it)";
  }
  // Signs the message with minisign; answers the signature file's text.
  std::string sign(bool legacy, const std::string& trusted) {
    const auto sig = scratch_.path() / (legacy ? "legacy.minisig" : "hashed.minisig");
    std::vector<std::string> argv = {"minisign", "-S", "-s", sec_, "-m",
                                     message_,   "-x", sig,  "-t", trusted};
    if (legacy) argv.push_back("-l");
    // EXPECT rather than ASSERT, because gtest's fatal assertions need a function that returns
    // void.
    EXPECT_EQ(run(argv), 0);
    return fixture::read_text(sig);
  }

  Scratch scratch_;
  std::filesystem::path pub_, sec_, message_;
};

TEST_F(MinisignMade, HashedAndLegacySignaturesVerifyWithTheirTrustedComment) {
  auto key = parse_public_key(fixture::read_text(pub_));
  ASSERT_TRUE(key) << key.error();
  // This form takes the whole key file, comment line included, wrapped in base64 once more.
  auto from_context = public_key_from_base64(fixture::base64(fixture::read_text(pub_)));
  ASSERT_TRUE(from_context) << from_context.error();
  EXPECT_EQ(from_context->key, key->key);
  const auto message = fixture::read_text(message_);
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy Ed" : "hashed ED");
    auto signature = parse_signature(sign(legacy, "version:0.2.2\tfile:release.tar"));
    ASSERT_TRUE(signature) << signature.error();
    EXPECT_EQ(signature->prehashed, !legacy);
    auto comment = verify(*key, *signature, span_of(message));
    ASSERT_TRUE(comment) << comment.error();
    // verify answers the trusted comment without its "trusted comment: " label.
    EXPECT_EQ(*comment, "version:0.2.2\tfile:release.tar");
    EXPECT_FALSE(verify(*key, *signature, span_of(message + "x")));
  }
}

TEST_F(MinisignMade, AKeyOfItsOwnIsRefusedNamingBothIds) {
  auto signature = parse_signature(sign(false, "version:0.2.2"));
  ASSERT_TRUE(signature);
  TestKey other;
  auto key = parse_public_key(other.public_file());
  ASSERT_TRUE(key);
  auto refused = verify(*key, *signature, span_of(fixture::read_text(message_)));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("signed with another key"), std::string::npos) << refused.error();
  EXPECT_NE(refused.error().find(other.key_id_hex()), std::string::npos) << refused.error();
}

TEST(Minisign, OurSignaturesVerifyWithMinisign) {
  Scratch scratch;
  TestKey key;
  const std::string message = "a release's bytes\n";
  fixture::write_file(scratch.path() / "m", message);
  fixture::write_file(scratch.path() / "k.pub", key.public_file());
  for (bool legacy : {false, true}) {
    // No -x is passed below, so minisign looks for the signature at the message's path plus
    // ".minisig"; the name has to stay in step with "m".
    fixture::write_file(scratch.path() / "m.minisig", key.sign(message, "version:1.0.0", legacy));
    EXPECT_EQ(run({"minisign", "-V", "-q", "-p", (scratch.path() / "k.pub").string(), "-m",
                   (scratch.path() / "m").string()}),
              0)
        << (legacy ? "legacy" : "hashed");
  }
}

// Replaces the line `index` of a signature file's text.
std::string with_line(const std::string& text, std::size_t index, const std::string& line) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string each; std::getline(in, each);) lines.push_back(each);
  // at() throws on an index past the last line, so a wrong test case fails loudly.
  lines.at(index) = line;
  std::string out;
  for (const auto& each : lines) out += each + "\n";
  return out;
}

// Flips the lowest bit of one decoded byte and encodes again. The result is still valid base64 of
// the same length, so a refusal comes from the changed content and not from the encoding.
std::string flipped_base64(const std::string& encoded, std::size_t byte) {
  std::string raw(encoded.size(), '\0');
  std::size_t length = 0;
  sodium_base642bin(reinterpret_cast<unsigned char*>(raw.data()), raw.size(), encoded.data(),
                    encoded.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL);
  raw.resize(length);
  raw.at(byte) ^= 1;
  return fixture::base64(raw);
}

TEST(Minisign, BrokenAndForeignPartsAreRefused) {
  TestKey key;
  const std::string message = "release";
  const std::string good = key.sign(message, "version:0.2.2");
  std::vector<std::string> lines;
  {
    std::stringstream in(good);
    for (std::string each; std::getline(in, each);) lines.push_back(each);
  }
  struct Case {
    const char* name;
    std::string signature;
    const char* error;  // empty: verifies
  };
  std::string crlf;
  for (const auto& line : lines) crlf += line + "\r\n";
  const std::string first_raw = lines[1];
  std::vector<Case> cases = {
      {"the signature as made", good, ""},
      {"CRLF line ends", crlf, ""},
      {"a changed untrusted comment is not signed", with_line(good, 0, "untrusted comment: hi"),
       ""},
      {"a changed trusted comment", with_line(good, 2, "trusted comment: version:9.9.9"),
       "trusted comment does not verify"},
      {"a flipped signature bit", with_line(good, 1, flipped_base64(first_raw, 20)),
       "signature does not verify"},
      {"a flipped key id bit", with_line(good, 1, flipped_base64(first_raw, 3)),
       "signed with another key"},
      {"another algorithm", with_line(good, 1, flipped_base64(first_raw, 1)),
       "algorithm other than Ed25519"},
      {"a flipped global signature bit", with_line(good, 3, flipped_base64(lines[3], 5)),
       "trusted comment does not verify"},
      {"no untrusted comment line", with_line(good, 0, "comment: x"), "not a minisign signature"},
      {"no trusted comment label", with_line(good, 2, "version:0.2.2"), "not a minisign signature"},
      {"base64 that is not", with_line(good, 1, first_raw + "!"), "not a minisign signature"},
      {"a short signature", with_line(good, 1, first_raw.substr(0, 40)),
       "not a minisign signature"},
      {"an extra line", good + "more\n", "not a minisign signature"},
      {"three lines", lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n",
       "not a minisign signature"},
      {"empty", "", "not a minisign signature"},
  };
  auto public_key = parse_public_key(key.public_file());
  ASSERT_TRUE(public_key);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_signature(c.signature);
    // A parse error is carried over into the same result type, so the table can expect a refusal
    // from either step.
    Result<std::string> outcome = parsed ? verify(*public_key, *parsed, span_of(message))
                                         : Result<std::string>(Error{parsed.error()});
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(outcome) << outcome.error();
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_NE(outcome.error().find(c.error), std::string::npos) << outcome.error();
    }
  }
  // The release record carries the signature file in base64.
  EXPECT_TRUE(signature_from_base64(fixture::base64(good)));
  EXPECT_FALSE(signature_from_base64("not base64!"));
}

TEST(Minisign, KeysOtherThanAnEd25519KeyFileAreRefused) {
  TestKey key;
  const std::string file = key.public_file();
  // Takes the key line without its newline: for "c\nKEY\n", size 6 and newline at 1, it starts at
  // 2 and takes 3 characters.
  const std::string line = file.substr(file.find('\n') + 1, file.size() - file.find('\n') - 2);
  // The bare key line is accepted without the comment line above it.
  EXPECT_TRUE(parse_public_key(line));
  EXPECT_TRUE(public_key_from_base64(key.public_base64()));
  // In order: nothing, a comment without a key, a changed algorithm letter, a key short of its
  // first 3 bytes (4 base64 characters), a line too many, and a first line without the comment
  // label.
  for (const std::string& bad : std::vector<std::string>{
           "", "untrusted comment: x\n", flipped_base64(line, 0), line.substr(4),
           "untrusted comment: x\n" + line + "\nextra\n", std::string("x\n") + line + "\n"}) {
    EXPECT_FALSE(parse_public_key(bad)) << bad;
  }
  EXPECT_FALSE(public_key_from_base64("@@@"));
  // Valid base64 this time, so the refusal must come from the decoded text.
  EXPECT_FALSE(public_key_from_base64(fixture::base64("not a key")));
}

TEST(Versions, ReadAndOrderedTheSemanticWay) {
  // The last entry is the largest 64-bit unsigned number; one more is in the refused list below,
  // so overflow is an error and does not wrap.
  for (const char* good : {"0.2.1", "1.0.0-rc.1", "1.0.0+build.5", "10.20.30-alpha-1.b+x",
                           "18446744073709551615.0.0"}) {
    EXPECT_TRUE(parse_version(good)) << good;
  }
  // Besides missing or extra parts, these cover leading zeros (also in a numeric pre-release
  // part), empty identifiers, a trailing space and a character outside letters, digits and hyphen.
  for (const char* bad :
       {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "v1.2.3", "1.2.3-", "1.2.3-01", "1.2.3-a..b",
        "1.2.3+", "1.2.3 ", "-1.2.3", "18446744073709551616.0.0", "1.2.3-a_b"}) {
    auto refused = parse_version(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error(), std::string(bad) + " is not a release version");
  }
  EXPECT_FALSE(parse_version(std::string(300, '1')));
  struct Order {
    const char* older;
    const char* newer;
  };
  // Numbers compare by value, so 0.2.9 is older than 0.10.0 and beta.2 than beta.11, where text
  // order would say the reverse. A pre-release comes before its release, a shorter list before a
  // longer one that begins with it, and a numeric identifier before a word.
  for (const auto& [older, newer] : std::vector<Order>{
           {"0.2.1", "0.2.2"},
           {"0.2.9", "0.10.0"},
           {"0.9.9", "1.0.0"},
           {"1.0.0-alpha", "1.0.0"},
           {"1.0.0-alpha", "1.0.0-alpha.1"},
           {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
           {"1.0.0-alpha.beta", "1.0.0-beta"},
           {"1.0.0-beta.2", "1.0.0-beta.11"},
           {"1.0.0-beta.11", "1.0.0-rc.1"},
       }) {
    auto a = parse_version(older);
    auto b = parse_version(newer);
    ASSERT_TRUE(a && b) << older << " " << newer;
    EXPECT_LT(compare_versions(*a, *b), 0) << older << " < " << newer;
    // The swapped call must give the opposite sign, which a comparison that ignores argument order
    // would fail.
    EXPECT_GT(compare_versions(*b, *a), 0) << newer << " > " << older;
  }
  // Build metadata after the plus sign has no part in the order.
  EXPECT_EQ(compare_versions(*parse_version("1.0.0+a"), *parse_version("1.0.0+b")), 0);
}

}  // namespace
}  // namespace tg::updates
