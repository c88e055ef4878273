/*
 * Checks how a placeholder's record is kept in a file's extended attributes, and the text form of
 * its list of present ranges. Records are written field by field and read back whole, so the tests
 * look both at the values returned and at the attribute names left on the file. That a change adds
 * the new name before removing the old one is what lets a record survive an interruption.
 */
#include "cloudfiles/record.h"

#include <gtest/gtest.h>
#include <sys/xattr.h>

#include "scratch.h"

namespace tg::cloudfiles {
namespace {

using testing::Fd;
using testing::Scratch;

TEST(Ranges, DecodeTable) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
    std::vector<Range> ranges;
  };
  const Case cases[] = {
      {"none", "", true, {}},
      {"one", "0-10", true, {{0, 10}}},
      {"two", "0-10,20-30", true, {{0, 10}, {20, 30}}},
      {"empty range refused", "5-5", false, {}},
      {"backwards refused", "9-3", false, {}},
      {"junk refused", "0-1x", false, {}},
      {"sign refused", "-1-3", false, {}},
      {"trailing comma refused", "0-1,", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decode_ranges(c.text);
    // Checked before the value is used, since refused text has none. Empty text is no refusal: it
    // decodes to an empty list.
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.ranges);
    }
  }
}

TEST(Ranges, TooManyToFitAreDroppedNeverWidened) {
  std::vector<Range> many;
  // Written out, 200 such ranges need over 3000 bytes against a limit of 200. Dropping one only
  // forgets bytes that are there, whereas merging neighbours would claim bytes that are not.
  for (std::uint64_t i = 0; i < 200; ++i) many.push_back({i * 1000000, i * 1000000 + 7});
  const std::string text = encode_ranges(many, 200);
  EXPECT_LE(text.size(), 200u);
  auto back = decode_ranges(text);
  ASSERT_TRUE(back);
  ASSERT_FALSE(back->empty());
  for (std::size_t i = 0; i < back->size(); ++i) EXPECT_EQ((*back)[i], many[i]);
}

TEST(Record, RoundTripAndPlainFiles) {
  Scratch s;
  Fd fd(open(s.write("a", "hello").c_str(), O_RDWR));
  EXPECT_EQ(read_record(fd).error().cond, Cond::not_a_placeholder);

  Record r;
  // The explicit length 6 keeps the leading zero byte, at which a plain literal would end.
  r.identity = std::string("\x00\xff\x10 id", 6);
  r.pin = Pin::unpinned;
  r.in_sync = Stamp{5, 123456789};
  r.all_present = false;
  r.ranges = {{0, 2}, {3, 5}};
  r.size = 5;
  r.shown_mode = 0444;
  ASSERT_TRUE(write_fields(fd, r, f_all));
  CfResult<Record> back = read_record(fd);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->identity, r.identity);
  EXPECT_EQ(back->pin, Pin::unpinned);
  EXPECT_EQ(back->in_sync, r.in_sync);
  EXPECT_FALSE(back->all_present);
  EXPECT_EQ(back->ranges, r.ranges);
  EXPECT_EQ(back->size, 5u);
  EXPECT_EQ(back->shown_mode, 0444u);

  // Changing a field leaves one name per field.
  r.pin = Pin::pinned;
  ASSERT_TRUE(write_fields(fd, r, f_pin));
  char names[4096];
  const ssize_t n = flistxattr(fd, names, sizeof names);
  int count = 0;
  // The list holds names back to back, each ended by a zero byte, hence the step of length plus
  // one. A pin name left over from before would make the count seven.
  for (ssize_t at = 0; at < n; at += static_cast<ssize_t>(strlen(names + at)) + 1) ++count;
  EXPECT_EQ(count, 6);
  EXPECT_EQ(read_record(fd)->pin, Pin::pinned);

  ASSERT_TRUE(remove_record(fd));
  EXPECT_EQ(read_record(fd).error().cond, Cond::not_a_placeholder);
}

TEST(Record, ACrashBetweenAddingAndRemovingLeavesTheNewer) {
  Scratch s;
  Fd fd(open(s.write("a", "x").c_str(), O_RDWR));
  Record r;
  r.identity = "id";
  ASSERT_TRUE(write_fields(fd, r, f_all));
  // What a crash after adding the next pin name and before removing the old one leaves.
  ASSERT_EQ(fsetxattr(fd, "user.tg.p2.1", "", 0, XATTR_CREATE), 0);
  // The attribute's value is empty, so the pin is read from the name itself, and p2 wins over p1.
  EXPECT_EQ(read_record(fd)->pin, Pin::pinned);
  // The next change sweeps the older name.
  r.pin = Pin::unpinned;
  ASSERT_TRUE(write_fields(fd, r, f_pin));
  EXPECT_EQ(read_record(fd)->pin, Pin::unpinned);
  EXPECT_EQ(fgetxattr(fd, "user.tg.p1.0", nullptr, 0), -1);
  EXPECT_EQ(fgetxattr(fd, "user.tg.p2.1", nullptr, 0), -1);
}

TEST(Record, IdentitiesAboveTheLimitAreRefused) {
  Scratch s;
  Fd fd(open(s.write("a", "x").c_str(), O_RDWR));
  Record r;
  r.identity = std::string(kMaxIdentity, 'x');
  // The limit is inclusive: exactly kMaxIdentity bytes pass, one more is refused.
  EXPECT_TRUE(write_fields(fd, r, f_all));
  r.identity.push_back('x');
  EXPECT_EQ(write_fields(fd, r, f_all).error().cond, Cond::identity_too_long);
}

}  // namespace
}  // namespace tg::cloudfiles
