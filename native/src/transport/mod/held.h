#pragma once

// Held replies: answers longer than what one exchange hands back, kept whole so that the page
// can fetch them in pages of 8 MiB. One table for the process, keyed by (source, request id):
// a reply held for one road or one page load is never reached from another.
//
// A reply ends when its last page is served, when a newer reply takes its key, when another
// reply is held after it went unused for 60 seconds, or when its generation ends.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "transport/mod/answer.h"
#include "base/result.h"

namespace tg::transport {

inline constexpr const char* kNoReplyHeld = "no reply is held under that id";
inline constexpr const char* kNoSuchPage = "no such page";

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// Thread rule: every operation may run on any thread; one lock guards the table and is held
// for a prune and an insert, a lookup and the copy of one page, or one drop of a source.
class HeldReplies {
 public:
  explicit HeldReplies(MonotonicClock clock = &std::chrono::steady_clock::now)
      : clock_(std::move(clock)) {}

  // Prunes replies unused for 60 whole seconds or more, then keeps this one under its key.
  void hold(std::uint32_t source, std::uint32_t request_id, ByteBuffer answer);
  // Writes page `index` of the reply; drops the reply once a page reaching its end is served.
  [[nodiscard]] Result<void> serve_page(std::uint32_t source, std::uint32_t request_id,
                                        std::uint32_t index, AnswerWriter& writer);
  void drop_source(std::uint32_t source);

  [[nodiscard]] bool holds(std::uint32_t source, std::uint32_t request_id) const;
  [[nodiscard]] std::size_t size() const;

 private:
  struct Reply {
    ByteBuffer bytes;
    std::chrono::steady_clock::time_point last_use;
  };
  static std::uint64_t key(std::uint32_t source, std::uint32_t id) noexcept {
    return std::uint64_t{source} << 32 | id;
  }

  MonotonicClock clock_;
  mutable std::mutex lock_;
  std::unordered_map<std::uint64_t, Reply> replies_;
};

// The process's table, made on first use.
[[nodiscard]] HeldReplies& process_held_replies();

// The invoke road's answer for a method's whole answer: its u64 length, then its first page;
// an answer longer than one page is held under (source, request id) for the rest.
[[nodiscard]] std::vector<std::uint8_t> page_reply(HeldReplies& replies, std::uint32_t source,
                                                   std::uint32_t request_id, ByteBuffer answer);

}  // namespace tg::transport
