// Held replies and the invoke road: pages of 8 MiB, the 60-second prune on a hand-moved
// clock, and the transport_call body's checks.
#include "transport/mod/held.h"

#include <gtest/gtest.h>

#include "support.h"
#include "transport/mod/invoke.h"

namespace tg::transport {
namespace {

using namespace testing;
using std::chrono::milliseconds;

ByteBuffer buffer_of(const std::vector<std::uint8_t>& bytes) {
  ByteBuffer buffer;
  buffer.append(bytes);
  return buffer;
}

// Serves one page into a throwaway answer and boils the result down to "ok" or the error text. The
// byte count in size is written even when the page is refused.
std::string page(HeldReplies& replies, std::uint32_t source, std::uint32_t id, std::uint32_t index,
                 std::size_t* size = nullptr) {
  GrowableAnswer answer;
  auto served = replies.serve_page(source, id, index, answer);
  if (size) *size = answer.buffer().size();
  return served ? "ok" : served.error();
}

TEST(PageReply, HoldsOnlyAnswersLongerThanOnePage) {
  struct Row {
    std::uint64_t size;
    bool held;
  };
  // The limit itself still counts as one page: 8388608 bytes go out whole and nothing is kept,
  // while 8388609 leave one byte behind that a later page request must fetch.
  for (const Row& row : {Row{0, false}, Row{kPageSize, false}, Row{kPageSize + 1, true}}) {
    HeldReplies replies;
    const auto bytes = patterned(row.size);
    const auto answer = page_reply(replies, kInvokeSource, 9, buffer_of(bytes));
    const std::uint64_t first = std::min(row.size, kPageSize);
    // The answer opens with eight bytes holding the full length, then at most one page. For the
    // last row that is 8 + 8388608 bytes, although the length written in front says 8388609.
    ASSERT_EQ(answer.size(), 8 + first) << row.size;
    EXPECT_EQ(u64_at(answer), row.size);
    EXPECT_TRUE(std::ranges::equal(Bytes(answer).subspan(8), Bytes(bytes).first(first)));
    EXPECT_EQ(replies.holds(kInvokeSource, 9), row.held) << row.size;
  }
}

TEST(HeldReplies, ServesPagesAndDropsTheReplyAfterItsLastPage) {
  HeldReplies replies;
  const auto bytes = patterned(20 * 1024 * 1024);
  // 20 MiB split into 8 MiB pages gives indexes 0, 1 and 2, the last of 4 MiB, so index 3 is the
  // first one past the end.
  replies.hold(3, 1, buffer_of(bytes));
  std::size_t size = 0;
  EXPECT_EQ(page(replies, 3, 1, 3, &size), kNoSuchPage);
  // A refused index must not cost the page its reply, since serving the last page is what ends it.
  EXPECT_TRUE(replies.holds(3, 1));
  EXPECT_EQ(page(replies, 4, 1, 1), kNoReplyHeld);              // another generation
  EXPECT_EQ(page(replies, kInvokeSource, 1, 1), kNoReplyHeld);  // the other road
  GrowableAnswer one;
  ASSERT_TRUE(replies.serve_page(3, 1, 1, one).ok());
  EXPECT_TRUE(std::ranges::equal(one.buffer().view(), Bytes(bytes).subspan(kPageSize, kPageSize)));
  GrowableAnswer two;
  // Index 2 starts at 16 MiB and carries the remaining 4 MiB. Serving it removes the reply, so
  // asking again for index 1 fails although that index was valid a moment ago.
  ASSERT_TRUE(replies.serve_page(3, 1, 2, two).ok());
  EXPECT_TRUE(std::ranges::equal(two.buffer().view(), Bytes(bytes).subspan(2 * kPageSize)));
  EXPECT_EQ(page(replies, 3, 1, 1), kNoReplyHeld);
}

TEST(HeldReplies, FetchingOnlyTheLastPageEndsTheReply) {
  HeldReplies replies;
  // One page and five bytes: index 1 is the last page and holds just those five. The reply goes
  // although index 0 was never asked for, because the caller already has the first page from the
  // original answer.
  replies.hold(3, 1, buffer_of(patterned(kPageSize + 5)));
  std::size_t size = 0;
  EXPECT_EQ(page(replies, 3, 1, 1, &size), "ok");
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(replies.size(), 0u);
}

TEST(HeldReplies, PrunesRepliesUnusedForSixtyWholeSecondsWhenAnotherIsHeld) {
  HandClock hand;
  HeldReplies replies(hand.clock());
  replies.hold(1, 1, buffer_of(patterned(kPageSize * 2)));
  replies.hold(1, 2, buffer_of(patterned(kPageSize * 2)));
  hand.advance(milliseconds(30'000));
  // This moves the second reply's last use to 30 s, while the first one's stays at 0 s.
  EXPECT_EQ(page(replies, 1, 2, 0), "ok");  // a page served counts as a use
  hand.advance(milliseconds(29'900));
  replies.hold(1, 3, buffer_of(patterned(10)));  // 59.9 s: nothing goes
  EXPECT_TRUE(replies.holds(1, 1));
  hand.advance(milliseconds(1'100));  // 61 s for the first, 31 s for the second
  EXPECT_TRUE(replies.holds(1, 1));   // nothing prunes until another reply is held
  // At 61 s this hold does the pruning. Reply (1, 1) has been idle for 61 s and goes; (1, 2) has
  // been idle for 31 s and (1, 3) for 1.1 s, so both stay.
  replies.hold(2, 1, buffer_of(patterned(10)));
  EXPECT_FALSE(replies.holds(1, 1));
  EXPECT_TRUE(replies.holds(1, 2));
  EXPECT_TRUE(replies.holds(1, 3));
}

TEST(HeldReplies, ANewReplyTakesTheKeyAndDroppingASourceLeavesTheOthers) {
  HeldReplies replies;
  replies.hold(5, 1, buffer_of(patterned(10, 1)));
  // The same source and id again: the 20-byte reply replaces the 10-byte one instead of standing
  // beside it.
  replies.hold(5, 1, buffer_of(patterned(20, 2)));
  std::size_t size = 0;
  // Index 0 is also the last page of so short a reply, so this fetch removes it. The rest of the
  // test therefore holds new replies under id 2.
  EXPECT_EQ(page(replies, 5, 1, 0, &size), "ok");
  EXPECT_EQ(size, 20u);
  replies.hold(5, 2, buffer_of(patterned(10)));
  replies.hold(6, 2, buffer_of(patterned(10)));
  replies.hold(kInvokeSource, 2, buffer_of(patterned(10)));
  // Three sources share id 2 here, so a drop that matched on the id alone would take the wrong
  // replies with it.
  replies.drop_source(5);
  EXPECT_FALSE(replies.holds(5, 2));
  EXPECT_TRUE(replies.holds(6, 2));
  EXPECT_TRUE(replies.holds(kInvokeSource, 2));
}

TEST(TransportCall, ChecksTheBodyBeforeTheTaskRuns) {
  struct Row {
    const char* name;
    std::optional<Payload> body;
    std::string expected;
  };
  // The method is checked before the request id is read. Six bytes with method 99 report the
  // unknown method, while the same length with method 0 gets as far as the id, finds two bytes of
  // it and reports the early end.
  const std::vector<Row> rows = {
      {"JSON arguments", std::nullopt, "the transport takes raw bytes"},
      {"three bytes", Payload().raw("abc"), kEndedEarly},
      {"six bytes, unknown method", Payload().u32(99).raw("ab"), "no such method"},
      {"six bytes, known method", Payload().u32(0).raw("ab"), kEndedEarly},
      {"method 2", Payload().u32(2).u32(0), "no such method"},
  };
  for (const Row& row : rows) {
    auto request = read_transport_call(row.body ? std::optional<Bytes>(*row.body) : std::nullopt);
    ASSERT_FALSE(request.ok()) << row.name;
    EXPECT_EQ(request.error(), row.expected) << row.name;
  }
  // The body is a u32 method, a u32 request id, and then the payload, which runs to the end
  // without a count of its own.
  auto request = read_transport_call(Payload().u32(13).u32(77).raw("xyz"));
  ASSERT_TRUE(request.ok());
  EXPECT_EQ(request->method, TransportMethod::filesRead);
  EXPECT_EQ(request->request_id, 77u);
  EXPECT_EQ(as_text(request->payload), "xyz");
}

TEST(TransportCall, AnswersTheTotalThenTheFirstPageAndPagesTheRest) {
  ScratchApp app;
  const auto bytes = patterned(20 * 1024 * 1024);
  // Ping echoes its payload, so this answer is 20 MiB long and its remainder is held under request
  // id 4.
  auto first = run_transport_call(app, {TransportMethod::ping, 4, bytes});
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(u64_at(*first), bytes.size());
  EXPECT_EQ(first->size(), 8 + kPageSize);
  std::vector<std::uint8_t> whole(first->begin() + 8, first->end());
  for (std::uint32_t index : {1u, 2u}) {
    // The payload names the held id 4 and the index wanted; 99 is merely this call's own id. It
    // can be used again because a page is never longer than kPageSize, so nothing is held under
    // 99.
    auto next =
        run_transport_call(app, {TransportMethod::page, 99, Payload().u32(4).u32(index).bytes()});
    ASSERT_TRUE(next.ok()) << next.error();
    // A page's own answer carries its total like any other.
    EXPECT_EQ(u64_at(*next), next->size() - 8);
    whole.insert(whole.end(), next->begin() + 8, next->end());
  }
  EXPECT_EQ(whole, bytes);
  // The loop ended with index 2, the last page, which dropped the reply held under id 4.
  auto gone = run_transport_call(app, {TransportMethod::page, 99, Payload().u32(4).u32(1).bytes()});
  EXPECT_EQ(gone.error(), kNoReplyHeld);
}

}  // namespace
}  // namespace tg::transport
