/*
 * Lets a test play both neighbours of the hydrator without a mount or a real page. Requests reach
 * FakePage, which may react through a callback; the answers reach FakeFilter, which rebuilds the
 * contents of each transfer and wakes the test waiting for them. Calls may come from several
 * threads, so the records are kept under a mutex and handed out as copies. TestClock can drive the
 * time on both sides, and the helpers at the end make contents and their identities.
 */
#pragma once

// Fakes at the hydrator's two seams: the filter that takes its answers and the page that is
// asked for contents. Both record what they are told; the filter keeps its own clock so that
// its request timeout can be modelled on the test's clock.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cloudfiles/filter.h"
#include "hydrate/fetch.h"
#include "hydrate/hydrator.h"
#include "hydrate/transfer.h"
#include "sys/sha256.h"

namespace tg::mirror::testing {

// A test clock that only moves when told.
class TestClock {
 public:
  hydrate::Clock::time_point now() const {
    const std::lock_guard lock(mutex_);
    return now_;
  }
  void advance(std::chrono::seconds by) {
    const std::lock_guard lock(mutex_);
    now_ += by;
  }
  // The function keeps a pointer to this clock, which must outlive every holder of it.
  std::function<hydrate::Clock::time_point()> source() {
    return [this] { return now(); };
  }

 private:
  mutable std::mutex mutex_;
  // Starts an hour after the epoch, so a last_heard still at its default differs from a reported
  // time unless the clock is moved back.
  hydrate::Clock::time_point now_{std::chrono::hours(1)};
};

class FakeFilter final : public cloudfiles::FilterConnection {
 public:
  struct Fetch {
    // Its size is the furthest end reached, not the count of bytes received: gaps hold zero bytes
    // until a piece fills them.
    std::string bytes;  // what was transferred, at its offsets
    // In order of arrival, repeats included, so a test can check how the contents were cut up.
    std::vector<hydrate::Piece> pieces;
    std::optional<std::uint32_t> failed;
    int progress = 0;
    hydrate::Clock::time_point last_heard{};
  };

  explicit FakeFilter(std::uint64_t key = 7) : key_(key) {}

  std::uint64_t connection_key() const noexcept override { return key_; }
  // Pieces may come in any order: 4 bytes at offset 6 first make a string of 10 with six zeros in
  // front, and a later piece at 0 overwrites those.
  cloudfiles::CfResult<void> transfer(const cloudfiles::RequestKeys& keys, std::uint64_t offset,
                                      std::span<const std::byte> bytes) override {
    const std::lock_guard lock(mutex_);
    Fetch& fetch = fetches_[keys.transfer];
    // Must come before the replace, which throws when the offset lies past the end of the string.
    if (fetch.bytes.size() < offset + bytes.size()) fetch.bytes.resize(offset + bytes.size());
    fetch.bytes.replace(offset, bytes.size(), reinterpret_cast<const char*>(bytes.data()),
                        bytes.size());
    fetch.pieces.push_back({offset, bytes.size()});
    changed_.notify_all();
    return {};
  }
  void fail(const cloudfiles::RequestKeys& keys, std::uint32_t status) override {
    const std::lock_guard lock(mutex_);
    fetches_[keys.transfer].failed = status;
    changed_.notify_all();
  }
  // Does not wake waiters. The clock's mutex is taken while this one is held, which cannot
  // deadlock because the clock never calls back.
  void report_progress(const cloudfiles::RequestKeys& keys, std::uint64_t, std::uint64_t) override {
    const std::lock_guard lock(mutex_);
    Fetch& fetch = fetches_[keys.transfer];
    fetch.progress += 1;
    if (clock_ != nullptr) fetch.last_heard = clock_->now();
  }
  void ack_delete(const cloudfiles::RequestKeys& keys, std::uint32_t status) override {
    record_ack(keys, status);
  }
  void ack_rename(const cloudfiles::RequestKeys& keys, std::uint32_t status) override {
    record_ack(keys, status);
  }
  void ack_dehydrate(const cloudfiles::RequestKeys& keys, std::uint32_t status,
                     std::string_view) override {
    record_ack(keys, status);
  }
  void changed_entry(std::string_view) override {}
  void changed_file(std::string_view) override {}
  void changed_attributes(std::string_view) override {}
  void changed_entry_in(std::uint64_t, std::string_view) override {}
  void changed_file_ino(std::uint64_t) override {}
  void changed_attributes_ino(std::uint64_t) override {}
  int root_fd() const noexcept override { return -1; }
  bool mounted() const noexcept override { return false; }
  std::string why_not_mounted() const override { return "a fake"; }
  void disconnect() noexcept override {}

  // The fetch under `transfer` once `done` holds for it (at most 20 s of waiting).
  Fetch wait_for(std::uint64_t transfer, const std::function<bool(const Fetch&)>& done) {
    std::unique_lock lock(mutex_);
    // The index creates an empty Fetch, so `done` can be asked before anything has arrived. It
    // runs under the lock and must not call the filter. After a timeout the fetch is returned as
    // it is, so the caller still has to check it.
    changed_.wait_for(lock, std::chrono::seconds(20), [&] { return done(fetches_[transfer]); });
    return fetches_[transfer];
  }
  Fetch wait_bytes(std::uint64_t transfer, std::size_t count) {
    // A failure ends the wait too, so a test does not sit out the full time for bytes that will
    // not come.
    return wait_for(transfer, [&](const Fetch& f) { return f.bytes.size() >= count || f.failed; });
  }
  Fetch wait_failed(std::uint64_t transfer) {
    return wait_for(transfer, [](const Fetch& f) { return f.failed.has_value(); });
  }
  Fetch fetch(std::uint64_t transfer) {
    const std::lock_guard lock(mutex_);
    return fetches_[transfer];
  }
  // Empty when no acknowledgement came in time, which keeps that case apart from a status of 0.
  // Delete, rename and dehydrate share one map, so a request number must not be reused between
  // them.
  std::optional<std::uint32_t> wait_ack(std::uint64_t request) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(20), [&] { return acks_.count(request) > 0; });
    const auto found = acks_.find(request);
    if (found == acks_.end()) return std::nullopt;
    return found->second;
  }
  // Set without the lock, so call it before other threads use the filter. The clock is not owned
  // and must outlive its use here.
  void use_clock(const TestClock* clock) { clock_ = clock; }

 private:
  void record_ack(const cloudfiles::RequestKeys& keys, std::uint32_t status) {
    const std::lock_guard lock(mutex_);
    acks_[keys.request] = status;
    changed_.notify_all();
  }

  std::uint64_t key_;
  const TestClock* clock_ = nullptr;
  std::mutex mutex_;
  // Shared by waiters with different conditions, hence notify_all: waking just one could pick a
  // thread whose condition does not hold yet.
  std::condition_variable changed_;
  std::map<std::uint64_t, Fetch> fetches_;
  std::map<std::uint64_t, std::uint32_t> acks_;
};

class FakePage final : public hydrate::FetchAsker {
 public:
  // The callback is copied under the lock but run after it is released, so it may call asked() or
  // ask again without deadlock.
  bool ask(const hydrate::FetchRequest& request) override {
    std::function<void(const hydrate::FetchRequest&)> then;
    {
      const std::lock_guard lock(mutex_);
      asked_.push_back(request);
      then = on_ask;
    }
    if (then) then(request);
    return told;
  }
  std::vector<hydrate::FetchRequest> asked() const {
    const std::lock_guard lock(mutex_);
    return asked_;
  }

  // What ask() returns; the request is recorded either way.
  bool told = true;
  // Runs on the asking thread after the request is recorded.
  std::function<void(const hydrate::FetchRequest&)> on_ask;

 private:
  mutable std::mutex mutex_;
  std::vector<hydrate::FetchRequest> asked_;
};

inline std::string identity_of(const std::string& bytes) {
  return sys::hex_lower(sys::sha256(bytes));
}

// Bytes that differ from one offset to the next, so a piece in the wrong place shows.
inline std::string pattern_bytes(std::size_t size, unsigned seed = 1) {
  std::string bytes(size, '\0');
  // The multiplier is odd, so different seeds start from different values. The same seed repeats
  // the same bytes, and a shorter string is a prefix of a longer one.
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& c : bytes) {
    x = x * 1664525u + 1013904223u;
    // Takes the top byte because the low bits of such a generator repeat quickly: the lowest one
    // just alternates.
    c = static_cast<char>(x >> 24);
  }
  return bytes;
}

}  // namespace tg::mirror::testing
