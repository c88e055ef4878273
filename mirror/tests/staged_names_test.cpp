/*
 * Checks how names in the staging folder are built, cut to fit and read back. A staged name joins
 * shelf, note, digest, tag and file name with `~`, and the parser must return the same fields; a
 * temporary name holds `tmp`, the shelf and a tag. Both formats rest on the id rules tested first:
 * an id with a `~` in it, or a shelf called `tmp`, would make a name ambiguous. Tables cover the
 * edges, and a seeded random run mixes them.
 */
#include "staging/staged_names.h"

#include <gtest/gtest.h>

#include <iterator>
#include <random>

#include "base/utf8.h"

namespace tg::mirror::staging {
namespace {

// An id is 1 to 32 ASCII letters or digits. `tmp` is refused in any case because it opens
// temporary names, but `tmp1` passes: the whole id is compared, not its start.
TEST(StagedNames, ShelfIds) {
  const struct {
    std::string text;
    bool ok;
  } rows[] = {
      {"a", true},    {std::string(32, 'Z'), true},
      {"tmp1", true}, {"Shelf01", true},
      {"", false},    {std::string(33, 'a'), false},
      {"a-b", false}, {"tmp", false},
      {"TMP", false}, {"tMp", false},
      {"a b", false}, {"é", false},
  };
  for (const auto& row : rows) EXPECT_EQ(is_shelf_id(row.text), row.ok) << row.text;
}

TEST(StagedNames, NoteIdsThatMayBeStaged) {
  for (const char* bad : {"", "a/b", "a\\b", "a~b", "a\nb", "a\x01"}) {
    EXPECT_FALSE(is_stageable_note_id(bad)) << bad;
  }
  // The length is given because a plain C string would end at the NUL and test only "a".
  EXPECT_FALSE(is_stageable_note_id(std::string("a\0b", 3)));
  EXPECT_TRUE(is_stageable_note_id("note-1 é"));
}

// Shortening keeps the whole name within 255 UTF-16 units and 255 bytes.
TEST(StagedNames, Shortening) {
  // The prefix takes 120 of the 255 units, so 135 are left for the file name. In the second row
  // `.md` keeps its 3 and the stem gets 132. In the third the extension is 71 units, more than
  // half of 135, so it gets no protection and the cut leaves 135 letters of the stem.
  const std::string prefix120 = std::string(119, 'p') + "~";
  const struct {
    std::string row;
    std::string prefix;
    std::string file_name;
    std::string expected;
  } rows[] = {
      {"fits", "S~n~d~t~", "a.md", "a.md"},
      {"297 letters and .md", prefix120, std::string(297, 'x') + ".md",
       std::string(132, 'x') + ".md"},
      {"an extension of half the budget or more is cut with the stem", prefix120,
       std::string(200, 'y') + "." + std::string(70, 'e'), std::string(135, 'y')},
      {"nothing but dots and blanks left: note", prefix120,
       [] {
         // These 150 characters outlast the 132 units left for the stem, so the cut never reaches
         // the `x` and nothing usable remains before `.md`.
         std::string dots;
         for (int i = 0; i < 75; ++i) dots += ". ";
         return dots + "x.md";
       }(),
       "note.md"},
      {"a leading dot is no extension", prefix120, "." + std::string(300, 'q'),
       "." + std::string(134, 'q')},
      // U+1F600 takes two units: with one unit left it stays out rather than being split.
      {"a non-BMP character at the edge", prefix120,
       std::string(134, 'w') + "\xF0\x9F\x98\x80" + std::string(10, 'w'), std::string(134, 'w')},
  };
  for (const auto& row : rows) {
    const std::string shortened = shortened_file_name(row.prefix, row.file_name);
    EXPECT_EQ(shortened, row.expected) << row.row;
    EXPECT_LE(utf16_length(row.prefix + shortened), 255u) << row.row;
  }
}

TEST(StagedNames, ALongNonAsciiNameIsHeldTo255Bytes) {
  std::string name;
  for (int i = 0; i < 120; ++i) name += "\xC3\xA9";  // é: one unit, two bytes
  name += ".md";
  // The file name has 123 units but 243 bytes. With about 60 more in front, the whole stays well
  // under 255 units and goes over 255 bytes, so the byte limit alone forces the cut.
  const std::string staged =
      staged_name("Shelf", "n1", std::string(32, 'a'), "0000000000000abc0", name);
  EXPECT_LE(staged.size(), 255u);
  EXPECT_TRUE(is_valid_utf8(staged));
  const auto parsed = parse_staged_name(staged);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(parsed->file_name.ends_with(".md"));
  EXPECT_LT(parsed->file_name.size(), name.size());
}

TEST(StagedNames, RoundTripsAndRefusals) {
  const std::string digest(64, 'c');
  const std::string staged = staged_name("Shelf1", "note9", digest, "0000000000000abc1", "a~b.md");
  EXPECT_EQ(staged, "Shelf1~note9~" + digest + "~0000000000000abc1~a~b.md");
  EXPECT_EQ(parse_staged_name(staged),
            (StagedName{"Shelf1", "note9", digest, "0000000000000abc1", "a~b.md"}));
  EXPECT_EQ(parse_temp_name(temp_name("Shelf1", "0000000000000abc0")), "Shelf1");
  // A digest has exactly 32 or 64 hex digits, so 31, 33, 63 and a `g` all fail. The other rows
  // have an empty note id, the reserved shelf, an empty file name and no file name at all.
  for (const std::string& bad :
       {"Shelf1~n~" + std::string(31, 'a') + "~t~f", "Shelf1~n~" + std::string(33, 'a') + "~t~f",
        "Shelf1~n~" + std::string(63, 'a') + "~t~f", "Shelf1~n~" + std::string(31, 'a') + "g~t~f",
        "Shelf1~~" + std::string(32, 'a') + "~t~f", "tmp~n~" + std::string(32, 'a') + "~t~f",
        "Shelf1~n~" + std::string(32, 'a') + "~t~", "Shelf1~n~" + std::string(32, 'a') + "~t"}) {
    EXPECT_FALSE(parse_staged_name(bad).has_value()) << bad;
  }
  for (const char* bad : {"tmp~Shelf1", "tmp~Shelf1~", "TMP~Shelf1~x", "tmp~bad-id~x"}) {
    EXPECT_FALSE(parse_temp_name(bad).has_value()) << bad;
  }
  // Only the first two `~` separate fields; a later one belongs to the tag.
  EXPECT_EQ(parse_temp_name("tmp~Shelf1~x~y"), "Shelf1");
}

// Random names through the parsers and the shortening: no crash (run under ASan/UBSan too), the
// shortened name always fits, and a staged name always parses back to its fields.
TEST(StagedNames, SeededMutationsHoldTheRules) {
  std::mt19937 random(7);
  // The letters can spell `tmp` in mixed case, and `\xFF` makes a name invalid UTF-8. Such names
  // only have to pass through without a crash; the checks below are for valid, non-empty ones.
  const std::string alphabet[] = {
      "a", "~", ".", " ", "t", "m", "p", "\xC3\xA9", "\xF0\x9F\x98\x80", "\xFF", "0", "f", "T"};
  for (int i = 0; i < 20000; ++i) {
    std::string name;
    const int length = static_cast<int>(random() % 400);
    for (int k = 0; k < length; ++k) name += alphabet[random() % std::size(alphabet)];
    (void)parse_temp_name(name);
    (void)parse_staged_name(name);
    const std::string staged = staged_name("Shelf1", "n", std::string(32, 'a'), "0f", name);
    if (is_valid_utf8(name) && !name.empty()) {
      EXPECT_LE(staged.size(), 255u) << name;
      EXPECT_LE(utf16_length(staged), 255u) << name;
      EXPECT_TRUE(is_valid_utf8(staged)) << name;
      const auto parsed = parse_staged_name(staged);
      ASSERT_TRUE(parsed.has_value()) << name;
      EXPECT_EQ(parsed->note_id, "n");
    }
  }
}

}  // namespace
}  // namespace tg::mirror::staging
