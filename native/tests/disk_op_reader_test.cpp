/*
 * Checks the reader that turns a JSON body into a DiskOp, both in what it accepts and in the exact
 * words of its errors. One table sends each body through parse_disk_op and compares the outcome,
 * with line and column, against a fixed text. A second test looks inside operations read from the
 * object form and the array form. The last feeds randomly damaged bodies to the same call and asks
 * only that an error still carries a position. The tests share no state.
 */
#include "mirror_shell/disk_op_reader.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace tg::mirror_shell {
namespace {

using namespace mirror::staging;

// Folds both outcomes into one string, so a table row can expect an error text or the word "read"
// for a body that must be accepted.
std::string fault(std::string_view body) {
  Result<DiskOp> op = parse_disk_op(body);
  return op.ok() ? "read" : op.error();
}

// Balanced empty arrays, one inside the other: nested(2) is "[[]]".
std::string nested(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') +
         std::string(static_cast<std::size_t>(depth), ']');
}

// The columns show when a fault is noticed. An unknown kind is reported at the value's closing
// quote: in {"kind":"Mkdir"} that is column 15. A repeated `kind` is reported at its second key,
// column 22. Faults in the other fields wait until the whole object has been read, so the repeated
// `at` is reported at the closing brace, column 98, and not where it stands.
TEST(DiskOpReader, Faults) {
  const std::string kinds =
      "expected one of `mkdir`, `movedir`, `rmdir`, `create`, `write`, `move`, `remove`";
  // The last two rows pin the nesting limit. The outer object is itself one level, so nested(126)
  // makes 127 levels and reads, while nested(127) makes 128 and fails. The prefix before the
  // brackets is 20 characters long, which puts the 127th bracket at column 147. The unknown field
  // `x` is skipped when it is well formed, but its syntax and depth still count.
  const struct {
    std::string body;
    std::string fault;
  } rows[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"{}", "missing field `kind` at line 1 column 2"},
      {"[]", "missing field `kind` at line 1 column 2"},
      {"null", "invalid type: null, expected internally tagged enum DiskOp at line 1 column 4"},
      {"\"x\"",
       "invalid type: string \"x\", expected internally tagged enum DiskOp at line 1 column 3"},
      {R"({"kind":"Mkdir"})", "unknown variant `Mkdir`, " + kinds + " at line 1 column 15"},
      {R"(["Mkdir"])", "unknown variant `Mkdir`, " + kinds + " at line 1 column 8"},
      {R"({"kind":"zap","at":1})", "unknown variant `zap`, " + kinds + " at line 1 column 13"},
      {R"({"kind":5})",
       "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {R"({"kind":"mkdir","kind":"mkdir"})", "duplicate field `kind` at line 1 column 22"},
      {R"({"kind":"rmdir","folder":"f","dir":"d","at":["@root","a"]})",
       "missing field `forget` at line 1 column 58"},
      {R"({"kind":"rmdir","folder":"f","dir":"d","at":["@root","a"],"forget":null})",
       "invalid type: null, expected a boolean at line 1 column 72"},
      {R"({"kind":"write","note":"n","file":"f","at":["@root","a"],"at":["@root","a"],"expect":"","text":""})",
       "duplicate field `at` at line 1 column 98"},
      {R"({"kind":"mkdir","folder":"f","at":["@root"]})",
       "invalid length 1, expected struct Place with 2 elements at line 1 column 44"},
      {R"({"kind":"mkdir","folder":"f","at":["@root","a","b"]})",
       "invalid length 3, expected 2 elements in sequence at line 1 column 52"},
      {R"({"kind":"mkdir","folder":"f","at":"@root"})",
       "invalid type: string \"@root\", expected struct Place at line 1 column 42"},
      {R"({"kind":"mkdir","folder":7,"at":["@root","a"]})",
       "invalid type: integer `7`, expected a string at line 1 column 46"},
      {R"(["mkdir","f"])",
       "invalid length 1, expected struct variant DiskOp::Mkdir with 2 elements at line 1 column "
       "13"},
      {R"(["create","n",["@root","a"],"t","x"])",
       "invalid length 4, expected 3 elements in sequence at line 1 column 36"},
      {R"({"kind":"mkdir","folder":"f","at":["@root","a"]} {})",
       "trailing characters at line 1 column 50"},
      {R"({"kind":"mkdir","folder":"f" "at":1})", "expected `,` or `}` at line 1 column 30"},
      {R"({"kind":"mkdir","folder":"f\q"})", "invalid escape at line 1 column 29"},
      {std::string("{\"kind\":\"mkdir\",\"folder\":\"\x01\"}"),
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 27"},
      {R"({"kind":"mkdir","folder":)", "EOF while parsing a value at line 1 column 25"},
      {R"({"kind":"mkdir")", "EOF while parsing an object at line 1 column 15"},
      {R"({"kind":"mkdir","x":tru})", "expected ident at line 1 column 24"},
      {R"({"kind":"mkdir","x":01})", "invalid number at line 1 column 22"},
      {"{\"kind\":\"mkdir\",\"x\":" + nested(126) + ",\"folder\":\"f\",\"at\":[\"@root\",\"a\"]}",
       "read"},
      {"{\"kind\":\"mkdir\",\"x\":" + nested(127) + "}",
       "recursion limit exceeded at line 1 column 147"},
  };
  for (const auto& row : rows) EXPECT_EQ(fault(row.body), row.fault) << row.body;
}

TEST(DiskOpReader, FormsThatRead) {
  // The explicit length 6 keeps the leading NUL; built from the bare literal, the string would end
  // before its first character.
  const std::string reference = std::string("\0file:", 6) + std::string(64, 'a') + ":5";
  // The members stand in an unusual order on purpose: `kind` comes last, `name` comes before
  // `parent`, and unknown members appear at both levels. None of this may change the result, nor
  // may the spaces around the body.
  Result<DiskOp> object = parse_disk_op(
      R"( {"expect":"\u0000file:)" + std::string(64, 'a') +
      R"(:5","extra":{"any":[1,2.5,-3,true,null]},"note":"n","to":{"name":"b","parent":"@trash","x":0},"from":["@root","a"],"file":"f","kind":"move"} )");
  ASSERT_TRUE(object.ok()) << object.error();
  const Move& move = std::get<Move>(*object);
  EXPECT_EQ(move.expect, reference);
  EXPECT_EQ(move.from, (Place{"@root", "a"}));
  EXPECT_EQ(move.to, (Place{"@trash", "b"}));
  EXPECT_EQ(move.file, "f");

  // In the array form position replaces the names, yet a place inside it may still be written as
  // an object.
  Result<DiskOp> array =
      parse_disk_op(R"(["remove","n","f",{"parent":"@root","name":"é.md"},"file:x",true])");
  ASSERT_TRUE(array.ok()) << array.error();
  const Remove& remove = std::get<Remove>(*array);
  EXPECT_EQ(remove.at.name, "é.md");
  EXPECT_EQ(remove.expect, "file:x");  // without the NUL it is plain text
  EXPECT_TRUE(remove.forget);
}

// Random mutations of good bodies never crash the reader, and it answers every one.
TEST(DiskOpReader, SeededMutationsNeverCrash) {
  const std::string seeds[] = {
      R"({"kind":"write","note":"n","file":"f","at":["@root","a"],"expect":"e","text":"t"})",
      R"(["movedir","F","d",{"parent":"@root","name":"a"},["@trash","b"]])",
      R"({"kind":"rmdir","folder":"f","dir":"d","at":["@root","a"],"forget":false,"x":[[{}]]})",
  };
  // A fixed seed gives the same bodies on every run, so a failure can be repeated.
  std::mt19937 random(11);
  // JSON punctuation, pieces of escapes and numbers, a control character, and bytes that break
  // UTF-8 when they land alone.
  const char alphabet[] = "{}[]\",:\\u0e9aA1-. \n\x01\xC3\xA9\xFF";
  for (int i = 0; i < 20000; ++i) {
    std::string body = seeds[random() % 3];
    const int edits = 1 + static_cast<int>(random() % 4);
    // Erasing can empty the body, and the modulo below needs a size above zero.
    for (int e = 0; e < edits && !body.empty(); ++e) {
      const std::size_t at = random() % body.size();
      switch (random() % 3) {
        case 0:
          body.erase(at, 1 + random() % 3);
          break;
        case 1:
          // The minus one leaves out the terminating NUL of the alphabet.
          body.insert(at, 1, alphabet[random() % (sizeof alphabet - 1)]);
          break;
        default:
          body[at] = alphabet[random() % (sizeof alphabet - 1)];
      }
    }
    Result<DiskOp> op = parse_disk_op(body);
    // A mutated body may still be valid, so success is accepted as it is; only an error is looked
    // at further.
    if (!op.ok()) {
      EXPECT_NE(op.error().find(" at line "), std::string::npos) << body;
    }
  }
}

}  // namespace
}  // namespace tg::mirror_shell
