// The request reader and the dispatcher: every error text, in the order of the fields.
#include "transport/mod/serve.h"

#include <gtest/gtest.h>

#include "support.h"
#include "transport/mod/reader.h"

namespace tg::transport {
namespace {

using namespace testing;

TEST(RequestReader, ReadsFieldsAndRefusesToRunPastTheEnd) {
  const Payload payload = Payload().u32(7).u64(1ull << 40).text("héllo").raw("tail");
  RequestReader reader(payload);
  EXPECT_EQ(*reader.u32(), 7u);
  EXPECT_EQ(*reader.u64(), 1ull << 40);
  EXPECT_EQ(as_text(*reader.text()), "héllo");
  // finish() complains about the four bytes left but does not consume them, so rest() can still
  // hand them out. After that the reader is at its end and finish() succeeds.
  EXPECT_EQ(reader.finish().error(), kBytesPastLastField);
  EXPECT_EQ(as_text(reader.rest()), "tail");
  EXPECT_TRUE(reader.finish().ok());
  EXPECT_TRUE(reader.rest().empty());
  // Reading past the end is an error value like any other short field, also when no byte at all is
  // left.
  EXPECT_EQ(reader.u32().error(), kEndedEarly);

  struct Row {
    const char* name;
    Payload payload;
  };
  // The last count must not be added to the position in 32 bits: 4 + 4294967295 would wrap round
  // to 3, which looks as if it fits the six bytes of the payload.
  for (const Row& row : {
           Row{"three bytes of a u32", Payload().raw("abc")},
           Row{"a count and too few bytes", Payload().u32(5).raw("abcd")},
           Row{"a count of 0xFFFFFFFF in a short payload", Payload().u32(0xFFFFFFFF).raw("ab")},
       }) {
    RequestReader short_reader(row.payload);
    EXPECT_EQ(short_reader.text().error(), kEndedEarly) << row.name;
  }
  const Payload seven_bytes = Payload().raw("1234567");
  // One byte short of a u64, the field is refused as a whole and no partial value comes back.
  EXPECT_EQ(RequestReader(seven_bytes).u64().error(), kEndedEarly);
  // A count of zero is a complete field: the text is empty and there is no error.
  const Payload zero_count = Payload().u32(0);
  RequestReader empty_text(zero_count);
  EXPECT_TRUE(empty_text.text()->empty());
}

struct Case {
  const char* name;
  TransportMethod method;
  Payload payload;
  // The "=" keeps the two kinds apart: a successful empty answer is "=", which no error text in
  // the table equals.
  std::string expected;  // the error text, or "=" + the answer
};

// Runs one request into a fresh answer and folds the result into one string, which the tables can
// compare with Case::expected.
std::string serve(ScratchApp& app, TransportMethod method, Bytes payload) {
  GrowableAnswer answer;
  auto served = serve_request(app, 7, method, payload, answer);
  return served ? "=" + as_text(answer.buffer().view()) : served.error();
}

TEST(ServeRequest, AnswersEachFieldsErrorInTheOrderOfTheFields) {
  // 0xC3 opens a two-byte character, and 0x28 is not a byte that can continue one.
  const std::string bad_utf8 = "\xC3\x28";
  const std::string key_refused = "not a stored payload's key: ";
  using M = TransportMethod;
  // Where a payload has two faults, the earlier field decides: "b/x" without a total reports the
  // key, not the early end. In the scan flags, 1 announces a root id and 2 announces stamps; 3
  // means both, root id first, and 4 is unknown. "shelf folder Notes is not open" is the
  // application's own answer, so those rows show that the fields were read to the end.
  const std::vector<Case> cases = {
      {"empty ping", M::ping, Payload(), "="},
      {"page of 7 bytes", M::page, Payload().raw("1234567"), kEndedEarly},
      {"page of 9 bytes", M::page, Payload().u64(0).raw("x"), kBytesPastLastField},
      {"page of nothing held", M::page, Payload().u32(1).u32(0), kNoReplyHeld},
      {"files method without a key", M::filesWrite, Payload(), kEndedEarly},
      {"key count past the end", M::filesRead, Payload().u32(0xFFFFFFFF).raw("b/"), kEndedEarly},
      {"key not UTF-8", M::filesWrite, Payload().text(bad_utf8).u64(0), kNotUtf8},
      {"empty key", M::filesAbort, Payload().text(""), key_refused},
      {"bad key hides a missing total", M::filesCommit, Payload().text("b/x"), key_refused + "b/x"},
      {"bad key hides extra bytes", M::filesAbort, Payload().text("t/x").raw("zz"),
       key_refused + "t/x"},
      {"write without offset", M::filesWrite, Payload().text(kBytesKey).raw("1234567"),
       kEndedEarly},
      {"commit without total", M::filesCommit, Payload().text(kBytesKey), kEndedEarly},
      {"commit with bytes after the total", M::filesCommit,
       Payload().text(kBytesKey).u64(0).raw("x"), kBytesPastLastField},
      {"abort with bytes after the key", M::filesAbort, Payload().text(kBytesKey).raw("x"),
       kBytesPastLastField},
      {"read without length", M::filesRead, Payload().text(kBytesKey).u64(0), kEndedEarly},
      {"read with bytes after the length", M::filesRead,
       Payload().text(kBytesKey).u64(0).u32(1).raw("x"), kBytesPastLastField},
      {"scan without flag", M::mirrorScan, Payload().text("Notes"), kEndedEarly},
      {"scan folder not UTF-8", M::mirrorScan, Payload().text(bad_utf8).u32(0), kNotUtf8},
      {"scan flag 0 is complete", M::mirrorScan, Payload().text("Notes").u32(0),
       "shelf folder Notes is not open"},
      {"scan flag 0 then a root id", M::mirrorScan, Payload().text("Notes").u32(0).text("r"),
       kBytesPastLastField},
      {"scan flag 1 and nothing after", M::mirrorScan, Payload().text("Notes").u32(1), kEndedEarly},
      {"scan root id not UTF-8", M::mirrorScan, Payload().text("Notes").u32(1).text(bad_utf8),
       kNotUtf8},
      {"scan flag 2 with stamps", M::mirrorScan, Payload().text("Notes").u32(2).text("s\n"),
       "shelf folder Notes is not open"},
      {"scan flag 3 with a root id and stamps", M::mirrorScan,
       Payload().text("Notes").u32(3).text("r").text(""), "shelf folder Notes is not open"},
      {"scan flag 3 with the stamps missing", M::mirrorScan,
       Payload().text("Notes").u32(3).text("r"), kEndedEarly},
      {"scan stamps not UTF-8", M::mirrorScan, Payload().text("Notes").u32(2).text(bad_utf8),
       kNotUtf8},
      {"scan flag 4", M::mirrorScan, Payload().text("Notes").u32(4), kUnknownScanFlags},
      {"execute without folder", M::mirrorExecute, Payload().raw("ab"), kEndedEarly},
      {"execute folder not UTF-8", M::mirrorExecute, Payload().text(bad_utf8), kNotUtf8},
      {"execute with an empty body", M::mirrorExecute, Payload().text("Notes"),
       "={\"status\":\"done\"}"},
  };
  // One application serves the whole table, so its records show at the end which rows got through
  // to it.
  ScratchApp app;
  for (const Case& c : cases) EXPECT_EQ(serve(app, c.method, c.payload), c.expected) << c.name;
  // A single entry: the two refused execute rows never reached the application. Nothing follows
  // the bar because the body was empty.
  EXPECT_EQ(app.executed, std::vector<std::string>{"Notes|"});
  // Flags 0, 2 and 3 with complete fields got through, in that order. A "-" marks a value that was
  // not sent, while the last entry ends in a bare bar because its stamps were sent but empty.
  EXPECT_EQ(app.scanned, (std::vector<std::string>{"Notes|-|-", "Notes|-|s\n", "Notes|r|"}));
}

TEST(ServeRequest, PingAnswersItsPayloadUnchanged) {
  ScratchApp app;
  const auto bytes = patterned(4096);
  GrowableAnswer answer;
  // Ping has no fields, so the payload is not parsed and any bytes will do.
  ASSERT_TRUE(serve_request(app, 1, TransportMethod::ping, bytes, answer).ok());
  EXPECT_TRUE(std::ranges::equal(answer.buffer().view(), bytes));
}

TEST(ServeRequest, AFilesMethodAnswersTheDataFolderFailureBeforeReadingAField) {
  ScratchApp app;
  app.folder_error = "no home folder";
  // One byte is too short for a key and would give kEndedEarly if the fields were read first. The
  // folder's error shows that the folder is looked up before them.
  EXPECT_EQ(serve(app, TransportMethod::filesRead, Payload().raw("x")), "no home folder");
  // Ping does not need the data folder, so the same failure leaves it working.
  EXPECT_EQ(serve(app, TransportMethod::ping, Payload().raw("x")), "=x");
}

TEST(ServeRequest, FilesReadCapsTheAskedLengthAtOnePage) {
  ScratchApp app;
  // Ten bytes more than a page, so that a read from offset 5 still has more than one page ahead of
  // it.
  const auto bytes = patterned(kPageSize + 10);
  GrowableAnswer ignored;
  // The offset is 0 and the data runs to the end of the payload without a count. The commit that
  // follows names the total size.
  ASSERT_TRUE(serve_request(app, 1, TransportMethod::filesWrite,
                            Payload().text(kBytesKey).u64(0).raw(as_text(bytes)), ignored)
                  .ok());
  ASSERT_TRUE(serve_request(app, 1, TransportMethod::filesCommit,
                            Payload().text(kBytesKey).u64(bytes.size()), ignored)
                  .ok());
  GrowableAnswer answer;
  // From offset 5 there are 8388613 bytes left, five more than a page. The answer is therefore cut
  // by the page limit and not by the end of the file.
  ASSERT_TRUE(serve_request(app, 1, TransportMethod::filesRead,
                            Payload().text(kBytesKey).u64(5).u32(0xFFFFFFFF), answer)
                  .ok());
  const Bytes got = answer.buffer().view();
  ASSERT_EQ(got.size(), 8 + kPageSize);
  // The eight bytes in front carry the size of the whole file, not of this piece, so a reader can
  // tell that more is left.
  EXPECT_EQ(u64_at(got), bytes.size());
  EXPECT_TRUE(std::ranges::equal(got.subspan(8), Bytes(bytes).subspan(5, kPageSize)));
}

// The writer the fast road reads files into: the slot first, a spill buffer once it is full.
TEST(SlotWriter, WritesInPlaceUntilFullThenSpillsTheWholeAnswer) {
  std::vector<std::uint8_t> slot(8, 0);
  SlotWriter writer(slot.data(), slot.size());
  writer.write(Payload().raw("abcd"));
  // The callback has already changed a byte when it fails. The count stays at 4, so the X lies
  // outside the answer and the next write covers it.
  auto failing = writer.write_with(4, [](std::span<std::uint8_t> into) -> Result<void> {
    into[0] = 'X';
    return Error{"disk gone"};
  });
  EXPECT_EQ(failing.error(), "disk gone");
  EXPECT_EQ(writer.written(), 4u);
  // Four more bytes fill the slot to exactly 8 of 8. A full slot is not yet a spill.
  ASSERT_TRUE(writer
                  .write_with(4,
                              [](std::span<std::uint8_t> into) -> Result<void> {
                                std::ranges::fill(into, 'e');
                                return {};
                              })
                  .ok());
  EXPECT_FALSE(writer.spilled());
  EXPECT_EQ(as_text({slot.data(), writer.written()}), "abcdeeee");
  // The ninth byte does not fit. The spill buffer then takes over the eight bytes written so far
  // as well, so the answer lies in one piece and is not split between slot and spill.
  writer.write(Payload().raw("f"));
  ASSERT_TRUE(writer.spilled());
  // A failed write after the spill is undone too: the three bytes offered to the callback do not
  // stay in the buffer.
  auto failing_spill =
      writer.write_with(3, [](std::span<std::uint8_t>) -> Result<void> { return Error{"short"}; });
  EXPECT_FALSE(failing_spill.ok());
  EXPECT_EQ(as_text(writer.spill().view()), "abcdeeeef");

  GrowableAnswer growable;
  growable.write(Payload().raw("size"));
  // The growable answer keeps the same rule: the room made for ten bytes is given back on failure,
  // and the four written before remain.
  EXPECT_FALSE(growable
                   .write_with(10,
                               [](std::span<std::uint8_t>) -> Result<void> {
                                 return Error{"failed to fill whole buffer"};
                               })
                   .ok());
  EXPECT_EQ(as_text(growable.buffer().view()), "size");
}

}  // namespace
}  // namespace tg::transport
