#include "hydrate/transfer.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "sys/entry_ops.h"
#include "sys/file_io.h"
#include "sys/handle.h"
#include "sys/sha256.h"

namespace tg::mirror::hydrate {
namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

StoreFailure plain(std::string text) {
  return StoreFailure{std::move(text), false};
}

// Moves the stored file aside under a name of its own that ends in ".part" (never the page's
// own "<identity>.part"), so that the store's next sweep removes it and the page may store the
// bytes again under the identity. The handle's re-checks make sure that only the file examined
// moves, never one the page has just put in its place.
void set_aside(sys::Handle& file, std::string_view sha256) {
  static std::atomic<std::uint64_t> counter{0};
  const std::string name = std::string(sha256) + ".aside-" + std::to_string(getpid()) + "-" +
                           std::to_string(counter.fetch_add(1) + 1) + ".part";
  const std::string target = "/proc/self/fd/" + std::to_string(file.parent_fd()) + "/" + name;
  (void)sys::rename_by_handle(file, target);
}

// A piece-sized buffer of the calling thread's, kept for its next fetch (a pool thread serves
// many): memory never touched before costs a page fault per page on first use, which on
// machines that shadow page tables adds some 5 ms per MiB to every fetch.
std::byte* thread_buffer(int which) {
  thread_local std::unique_ptr<std::byte[]> buffers[2];
  if (!buffers[which]) buffers[which].reset(new std::byte[kPieceBytes]);
  return buffers[which].get();
}

struct Hashing {
  std::uint64_t count = 0;
  std::string digest;
  std::optional<std::string> error;
};

// Hashes the whole open file in 1 MiB pieces read into `buffer`, telling `progress` at every
// 64 MiB.
Hashing hash_whole(const sys::Handle& file, const StoreRead& read, std::byte* buffer) {
  Hashing out;
  sys::Sha256 digest;
  for (;;) {
    sys::SysResult<std::size_t> got = sys::read_at(file, buffer, kPieceBytes, out.count);
    if (!got) {
      out.error = got.error().message();
      return out;
    }
    if (*got == 0) break;
    digest.update(buffer, *got);
    const std::uint64_t before = out.count;
    out.count += *got;
    if (out.count / kProgressEvery != before / kProgressEvery && read.progress) read.progress();
  }
  out.digest = sys::hex_lower(digest.finish());
  return out;
}

}  // namespace

std::vector<Piece> transfer_ranges(std::uint64_t offset, std::uint64_t length, std::uint64_t size,
                                   std::uint64_t piece) {
  const std::uint64_t end = std::min(saturating_add(offset, length), size);
  const std::uint64_t step = piece <= kBlockBytes ? kBlockBytes : piece / kBlockBytes * kBlockBytes;
  std::vector<Piece> pieces;
  if (offset >= end) return pieces;
  for (std::uint64_t at = offset / kBlockBytes * kBlockBytes; at < end;) {
    const std::uint64_t take = std::min(step, end - at);
    pieces.push_back({at, take});
    at += take;
  }
  return pieces;
}

Piece widened_range(std::uint64_t offset, std::uint64_t length) noexcept {
  return {offset / kBlockBytes * kBlockBytes, saturating_add(length, offset % kBlockBytes)};
}

Result<std::uint64_t, StoreFailure> transfer_from_store(const StoreRead& read) {
  sys::SysResult<sys::Handle> opened =
      sys::open_entry_at(*read.store, read.sha256, sys::OpenMode::read_file);
  if (!opened) return plain("the store: " + opened.error().message());
  sys::Handle& file = *opened;
  sys::SysResult<sys::EntryStat> stat = sys::stat_entry(file);
  if (!stat) return plain(stat.error().message());
  if (stat->size != read.file_size) {
    set_aside(file, read.sha256);
    return StoreFailure{"the store holds " + std::to_string(stat->size) +
                            " bytes, the placeholder names " + std::to_string(read.file_size),
                        true};
  }

  std::vector<Piece> pieces =
      transfer_ranges(read.offset, read.length, read.file_size, kPieceBytes);
  // Only the range's last block is held back for the digest (below), so that what is left to
  // send once the hash is done is at most 4 KiB, however the range falls into pieces.
  if (!pieces.empty() && pieces.back().length > kBlockBytes) {
    Piece& last = pieces.back();
    const std::uint64_t head = (last.length - 1) / kBlockBytes * kBlockBytes;
    const Piece tail{last.offset + head, last.length - head};
    last.length = head;
    pieces.push_back(tail);
  }
  std::byte* const buffer = thread_buffer(0);
  std::uint64_t sent = 0;
  const auto send = [&](const Piece& piece) -> std::optional<std::string> {
    std::size_t filled = 0;
    const auto want = static_cast<std::size_t>(piece.length);
    while (filled < want) {
      sys::SysResult<std::size_t> got =
          sys::read_at(file, buffer + filled, want - filled, piece.offset + filled);
      if (!got) return got.error().message();
      if (*got == 0) return std::string("failed to fill whole buffer");
      filled += *got;
    }
    if (std::optional<std::string> refused =
            read.send(std::span<const std::byte>(buffer, want), piece.offset)) {
      return "the platform: " + *refused;
    }
    sent += piece.length;
    return std::nullopt;
  };

  // The whole file is hashed, in a buffer of its own. With more than one piece to send, the
  // hash runs beside the sending of every piece but the last (the range's last block): the
  // filter makes no byte readable before the required range is complete, and the last piece
  // goes only once the digest is the placeholder's. So no program ever sees a byte that was
  // not checked, and a reader waits for the hash and at most 4 KiB more.
  Hashing hashing;
  std::byte* const hash_buffer = thread_buffer(1);
  std::thread hasher;
  if (pieces.size() > 1) {
    try {
      hasher = std::thread([&] { hashing = hash_whole(file, read, hash_buffer); });
    } catch (const std::system_error&) {
      // No thread: hash first, then send, on this one.
    }
  }
  const bool beside = hasher.joinable();
  if (!beside) hashing = hash_whole(file, read, hash_buffer);
  std::optional<std::string> failed;
  if (beside) {
    for (std::size_t i = 0; i + 1 < pieces.size() && !failed; ++i) failed = send(pieces[i]);
    hasher.join();
  }
  if (hashing.error) return plain(*hashing.error);
  if (hashing.count != read.file_size || hashing.digest != read.sha256) {
    set_aside(file, read.sha256);
    return StoreFailure{"the store's bytes are not the placeholder's", true};
  }
  if (failed) return plain(*failed);
  for (std::size_t i = beside ? pieces.size() - 1 : 0; i < pieces.size(); ++i) {
    if (std::optional<std::string> refused = send(pieces[i])) return plain(*refused);
  }
  // The stored file counts as just used, so the store keeps it longest.
  (void)sys::touch_now(file);
  return sent;
}

}  // namespace tg::mirror::hydrate
