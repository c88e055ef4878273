// The argument reader's texts, one row per way an argument can be wrong or right.
#include "framework/args.h"

#include <gtest/gtest.h>

namespace tg::fw {
namespace {

using Json = nlohmann::json;

// Each value picks one C++ type for read to ask for, since a table row cannot carry a template
// argument.
enum class Kind {
  text,
  boolean,
  number,
  unsigned_int,
  texts,
  optional_text,
  optional_texts,
  listed_at
};

// One row of the table. A filled error makes the test expect a failure with exactly that text, and
// value is then ignored.
struct Case {
  std::string name;
  InvokeBody body;
  std::string key;
  Kind kind;
  std::string error;     // empty: the read succeeds
  Json value = nullptr;  // the value read, as JSON, when it succeeds
};

// Turns the kind chosen at run time into a call of the matching get<T>, and brings the result to
// JSON so that one comparison serves every type.
Result<Json> read(const ArgReader& args, const std::string& key, Kind kind) {
  auto as_json = [](auto result) -> Result<Json> {
    if (!result) return Error{result.error()};
    // The arrow reaches the value inside the Result, so only optional types take this branch. An
    // empty optional becomes null; a filled one needs two dereferences, the Result first and then
    // the optional.
    if constexpr (requires { result->has_value(); }) {
      if (!result->has_value()) return Json(nullptr);
      return Json(**result);
    } else {
      return Json(*result);
    }
  };
  switch (kind) {
    case Kind::text:
      return as_json(args.get<std::string>(key));
    case Kind::boolean:
      return as_json(args.get<bool>(key));
    case Kind::number:
      return as_json(args.get<double>(key));
    case Kind::unsigned_int:
      return as_json(args.get<std::uint64_t>(key));
    case Kind::texts:
      return as_json(args.get<std::vector<std::string>>(key));
    case Kind::optional_text:
      return as_json(args.get<std::optional<std::string>>(key));
    case Kind::optional_texts:
      return as_json(args.get<std::optional<std::vector<std::string>>>(key));
    // The elements are optionals too, so the array is built item by item: 5 and an empty element
    // give [5, null]. An absent list gives null, not an empty array.
    case Kind::listed_at: {
      auto got = args.get<std::optional<std::vector<std::optional<std::uint64_t>>>>(key);
      if (!got) return Error{got.error()};
      if (!*got) return Json(nullptr);
      Json out = Json::array();
      for (const auto& item : **got) out.push_back(item ? Json(*item) : Json(nullptr));
      return out;
    }
  }
  return Error{"unreachable"};
}

// For a required argument an absent key is reported as missing, but a null as a wrong type. For an
// optional one both read as none. A raw byte body fails even for an optional argument, while a
// JSON body that is not an object merely lacks the key.
std::vector<Case> cases() {
  const Bytes raw{1, 2, 3};
  // For an unsigned, -1 is an integer out of range and gives "invalid value", while 1.5 and "7"
  // are of another type and give "invalid type". The largest one, 2^64 - 1, is parsed from text on
  // both sides so that it stays an exact integer.
  return {
      {"text", Json{{"url", "https://x"}}, "url", Kind::text, "", "https://x"},
      {"missing required key", Json{{"paper", "#fff"}}, "ink", Kind::text,
       "command cmd missing required key ink"},
      {"null for a required key is the wrong type", Json{{"ink", nullptr}}, "ink", Kind::text,
       "invalid args `ink` for command `cmd`: invalid type: null, expected a string"},
      {"string where an unsigned is expected", Json{{"id", "7"}}, "id", Kind::unsigned_int,
       "invalid args `id` for command `cmd`: invalid type: string \"7\", expected an unsigned "
       "integer"},
      {"negative integer for an unsigned", Json{{"id", -1}}, "id", Kind::unsigned_int,
       "invalid args `id` for command `cmd`: invalid value: integer `-1`, expected an unsigned "
       "integer"},
      {"fraction for an unsigned", Json{{"id", 1.5}}, "id", Kind::unsigned_int,
       "invalid args `id` for command `cmd`: invalid type: floating point `1.5`, expected an "
       "unsigned integer"},
      {"largest unsigned", Json::parse(R"({"id":18446744073709551615})"), "id", Kind::unsigned_int,
       "", Json::parse("18446744073709551615")},
      {"number reads integers too", Json{{"height", 200}}, "height", Kind::number, "", 200.0},
      {"boolean given as a number", Json{{"on", 1}}, "on", Kind::boolean,
       "invalid args `on` for command `cmd`: invalid type: integer `1`, expected a boolean"},
      {"list of texts with a number inside", Json{{"rels", {"a", 2}}}, "rels", Kind::texts,
       "invalid args `rels` for command `cmd`: invalid type: integer `2`, expected a string"},
      {"list given as an object", Json{{"rels", {{"a", 1}}}}, "rels", Kind::texts,
       "invalid args `rels` for command `cmd`: invalid type: a map, expected a sequence"},
      {"optional missing gives none", Json::object(), "deleteForGood", Kind::optional_texts, "",
       nullptr},
      {"optional null gives none", Json{{"deleteForGood", nullptr}}, "deleteForGood",
       Kind::optional_texts, "", nullptr},
      {"optional present is read", Json{{"folder", "Notes"}}, "folder", Kind::optional_text, "",
       "Notes"},
      {"optional of the wrong type is still refused", Json{{"folder", true}}, "folder",
       Kind::optional_text,
       "invalid args `folder` for command `cmd`: invalid type: boolean `true`, expected a string"},
      {"list whose elements are unsigned or null", Json{{"listedAt", {5, nullptr}}}, "listedAt",
       Kind::listed_at, "", Json{5, nullptr}},
      {"a body that is not an object holds no keys", Json::array({1}), "rel", Kind::text,
       "command cmd missing required key rel"},
      {"a raw byte body for a JSON argument", raw, "rel", Kind::text,
       "command cmd expected a value for key rel but the IPC call used a bytes payload"},
      {"a raw byte body for an optional argument", raw, "folder", Kind::optional_text,
       "command cmd expected a value for key folder but the IPC call used a bytes payload"},
      {"keys are exact", Json{{"Height", 1}}, "height", Kind::number,
       "command cmd missing required key height"},
  };
}

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class ArgReaderCases : public testing::TestWithParam<Case> {};

TEST_P(ArgReaderCases, ReadsOrNamesTheFault) {
  const Case& c = GetParam();
  const ArgReader args("cmd", c.body);
  auto got = read(args, c.key, c.kind);
  if (c.error.empty()) {
    ASSERT_TRUE(got.ok()) << got.error();
    // JSON numbers compare by value across their integer and floating kinds, so the unsigned 5
    // that was read equals the signed 5 in the table.
    EXPECT_EQ(*got, c.value);
  } else {
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ArgReaderCases, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) {
                           // Test names may hold only letters, digits and underscores, so "largest
                           // unsigned" becomes largest_unsigned. Names must stay unique after
                           // this, or GoogleTest refuses them.
                           std::string name;
                           for (char ch : info.param.name)
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return name;
                         });

}  // namespace
}  // namespace tg::fw
