/*
 * Hands out a long answer in pages, keeping it whole in a locked table until its end is served.
 * page_reply sends the total length and first page at once and holds the answer only if more
 * remains; serve_page then copies pages by index. The source sits in the upper half of each key,
 * which lets drop_source clear one source's replies without touching the others.
 */
#include "transport/mod/held.h"

#include <algorithm>

#include "transport/mod/method.h"

namespace tg::transport {

void HeldReplies::hold(std::uint32_t source, std::uint32_t request_id, ByteBuffer answer) {
  const auto now = clock_();
  std::lock_guard guard(lock_);
  // Pruning only here bounds forgotten replies by the next hold, without a timer thread.
  std::erase_if(replies_, [&](const auto& entry) {
    // The cast drops fractions, so a reply idle for 59.9 seconds counts as 59 and stays.
    return std::chrono::duration_cast<std::chrono::seconds>(now - entry.second.last_use) >=
           std::chrono::seconds(60);
  });
  replies_.insert_or_assign(key(source, request_id), Reply{std::move(answer), now});
}

Result<void> HeldReplies::serve_page(std::uint32_t source, std::uint32_t request_id,
                                     std::uint32_t index, AnswerWriter& writer) {
  const auto now = clock_();
  std::lock_guard guard(lock_);
  auto found = replies_.find(key(source, request_id));
  if (found == replies_.end()) return Error{kNoReplyHeld};
  Reply& reply = found->second;
  const std::uint64_t length = reply.bytes.size();
  // For a 20 MiB reply, index 2 covers 16 to 20 MiB and drops the reply, while index 3 would start
  // at 24 MiB and is refused. Asking for the last page first also drops it, so pages should be
  // fetched in ascending order.
  const std::uint64_t start = std::uint64_t{index} * kPageSize;
  if (start >= length) return Error{kNoSuchPage};
  const std::uint64_t end = std::min(length, start + kPageSize);
  writer.write(reply.bytes.view().subspan(start, end - start));
  // Reached only after the copy: if the writer throws, the reply stays held with its old time.
  reply.last_use = now;
  if (end == length) replies_.erase(found);
  return {};
}

void HeldReplies::drop_source(std::uint32_t source) {
  std::lock_guard guard(lock_);
  std::erase_if(replies_, [&](const auto& entry) { return entry.first >> 32 == source; });
}

bool HeldReplies::holds(std::uint32_t source, std::uint32_t request_id) const {
  std::lock_guard guard(lock_);
  return replies_.contains(key(source, request_id));
}

std::size_t HeldReplies::size() const {
  std::lock_guard guard(lock_);
  return replies_.size();
}

HeldReplies& process_held_replies() {
  static HeldReplies replies;
  return replies;
}

std::vector<std::uint8_t> page_reply(HeldReplies& replies, std::uint32_t source,
                                     std::uint32_t request_id, ByteBuffer answer) {
  const std::uint64_t total = answer.size();
  const std::size_t first = static_cast<std::size_t>(std::min(total, kPageSize));
  std::vector<std::uint8_t> out;
  out.reserve(first + 8);
  std::uint8_t length[8];
  store_u64(length, total);
  out.insert(out.end(), length, length + 8);
  out.insert(out.end(), answer.data(), answer.data() + first);
  // The move must follow the copy of the first page. The held answer still includes that page, so
  // the next one to fetch is index 1; a total of exactly one page is not held.
  if (total > kPageSize) replies.hold(source, request_id, std::move(answer));
  return out;
}

}  // namespace tg::transport
