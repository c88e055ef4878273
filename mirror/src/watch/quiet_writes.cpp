/*
 * Keeps one process-wide table of paths being written or lately written, and a counter that
 * numbers the watchers' reads. A `QuietWrite` opens a mark and, on leaving its scope, stamps it
 * with the time and the latest read number. `is_quiet` weighs that stamp against the number the
 * watcher got from `begin_read`.
 */
#include "watch/quiet_writes.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>

namespace tg::mirror::watch {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kGrace = std::chrono::seconds(2);
// However late the watcher reads, a mark never outlives this.
constexpr auto kLongest = std::chrono::seconds(30);

struct Mark {
  // Counts overlapping scopes on one path; the file stays quiet until the last has ended.
  int active = 0;
  Clock::time_point ended{};
  std::uint64_t read_at_end = 0;
};

struct Registry {
  std::mutex mutex;
  std::map<std::string, Mark, std::less<>> marks;
  std::atomic<std::uint64_t> reads{0};
};

Registry& registry() {
  static Registry* const instance = new Registry;  // never destroyed: used from any thread
  return *instance;
}

bool still_quiet(const Mark& mark, Clock::time_point now, std::uint64_t read) {
  // The read after the one running at the end still holds the layer's own changes.
  if (mark.active > 0 || now < mark.ended + kGrace) return true;
  // Ended during read 7, a mark still covers read 8 for up to 30 seconds, but read 9 only within
  // the 2-second grace.
  return read <= mark.read_at_end + 1 && now < mark.ended + kLongest;
}

}  // namespace

QuietWrite::QuietWrite(std::string path) : path_(std::move(path)) {
  Registry& r = registry();
  const std::lock_guard lock(r.mutex);
  const Clock::time_point now = Clock::now();
  const std::uint64_t read = r.reads.load();
  // Expired marks are cleared only here; active ones always survive, so a living scope keeps its
  // entry.
  std::erase_if(r.marks, [&](const auto& entry) { return !still_quiet(entry.second, now, read); });
  r.marks[path_].active += 1;
}

QuietWrite::~QuietWrite() {
  Registry& r = registry();
  const std::lock_guard lock(r.mutex);
  const auto found = r.marks.find(path_);
  if (found == r.marks.end()) return;
  found->second.active -= 1;
  found->second.ended = Clock::now();
  found->second.read_at_end = r.reads.load();
}

std::uint64_t begin_read() noexcept {
  return registry().reads.fetch_add(1) + 1;
}

std::uint64_t reads_so_far() noexcept {
  return registry().reads.load();
}

// Paths match as exact text, so both sides must spell the file alike.
bool is_quiet(std::string_view path, std::uint64_t read) {
  Registry& r = registry();
  const std::lock_guard lock(r.mutex);
  const auto found = r.marks.find(path);
  return found != r.marks.end() && still_quiet(found->second, Clock::now(), read);
}

}  // namespace tg::mirror::watch
