// The scan of an open shelf folder: a walk under a change watch of its own, one open per entry
// with a real descriptor (links opened as themselves), so an entry's id and a note's bytes come
// from the same open. Frames queue paths, never descriptors, so a wide tree holds few open.
// Up to four threads share the folders out.

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/utf8.h"
#include "files/content.h"
#include "files/marking.h"
#include "staging/shelf_folder.h"
#include "sys/cloud_files.h"
#include "sys/entry_ops.h"
#include "sys/file_io.h"
#include "sys/paths.h"
#include "sys/scan_watch.h"
#include "watch/names.h"

namespace tg::mirror::staging {
namespace {

using sys::OpenMode;

// The longest path the system's path calls take (its limit counts the closing NUL).
constexpr std::size_t longest_path = 4095;

struct Frame {
  std::string path;       // the folder's path, raw bytes
  std::string parent_id;  // what its entries get as parent
  std::string id;         // its own id as listed ("" for the shelf folder)
  std::size_t depth = 0;
  bool top = false;  // the shelf folder itself
};

// What one thread of the walk found.
struct Found {
  Snapshot snapshot;
  std::vector<std::string> dehydrate;  // files the user freed, in the order met
};

// The most threads one scan walks with, its own included. Opening and reading are mostly waits
// on the disk or the kernel, so a few threads overlap them.
constexpr unsigned max_walk_threads = 4;

// The walk shares its folder frames out among up to `max_walk_threads` threads. Each folder is
// watched just before it is listed, by whichever thread lists it, so the busy rules hold as for
// one thread: a change anywhere after a folder's watch is added shows when the walk ends.
class Walk {
 public:
  Walk(ShelfFolder& shelf, sys::ScanWatch& watch, files::CarriedFiles* carried,
       std::set<std::string> kept, const KnownStamps* known, std::int64_t settled_before)
      : shelf_(shelf),
        watch_(watch),
        carried_(carried),
        kept_(std::move(kept)),
        known_(known),
        settled_before_(settled_before) {}

  // Nothing when the tree held still as far as the walk could tell; else the outcome to answer.
  std::optional<ScanOutcome> run(sys::Handle root) {
    found_.emplace_back();
    Found& mine = found_.front();
    walking_ = 1;  // the shelf folder, listed on this thread
    std::optional<ScanOutcome> stop =
        walk_folder(Frame{shelf_.folder_final(), "@root", "", 0, true}, root, mine);
    finished(std::move(stop));
    work(mine);
    std::vector<std::thread> helpers;
    {
      // No thread starts once the last frame is done, so this list is whole.
      std::lock_guard lock(mutex_);
      helpers.swap(helpers_);
    }
    for (std::thread& helper : helpers) helper.join();
    if (stop_) return std::move(stop_);
    for (Found& part : found_) {
      snapshot.dirs.merge(part.snapshot.dirs);
      snapshot.files.merge(part.snapshot.files);
      // What is left over met an id twice (hard links): the later record stands.
      for (auto& [id, dir] : part.snapshot.dirs) snapshot.dirs[id] = std::move(dir);
      for (auto& [id, file] : part.snapshot.files) snapshot.files[id] = std::move(file);
      dehydrate.insert(dehydrate.end(), std::make_move_iterator(part.dehydrate.begin()),
                       std::make_move_iterator(part.dehydrate.end()));
    }
    return std::nullopt;
  }

  Snapshot snapshot;
  std::vector<std::string> dehydrate;  // files the user freed

 private:
  // Takes frames until none is left and no thread is listing a folder (which could add more),
  // or until a thread found the outcome.
  void work(Found& found) {
    for (;;) {
      Frame frame;
      {
        std::unique_lock lock(mutex_);
        more_.wait(lock, [&] { return stopped_ || !frames_.empty() || walking_ == 0; });
        if (stopped_ || frames_.empty()) return;
        frame = std::move(frames_.back());
        frames_.pop_back();
        ++walking_;
      }
      finished(open_and_walk(frame, found));
    }
  }

  // One folder is walked; `stop`, when the walk found the outcome, ends the others' work.
  void finished(std::optional<ScanOutcome> stop) {
    {
      std::lock_guard lock(mutex_);
      --walking_;
      if (stop && !stopped_) {
        stop_ = std::move(stop);
        stopped_ = true;
        stopping_ = true;
      }
    }
    more_.notify_all();
  }

  std::optional<ScanOutcome> open_and_walk(const Frame& frame, Found& found) {
    sys::SysResult<sys::Handle> opened = sys::open_entry(frame.path, OpenMode::folder);
    if (!opened) return ScanBusy{};
    sys::SysResult<sys::FileIdText> id = sys::file_id_text(*opened);
    if (!id || id->id != frame.id) return ScanBusy{};
    sys::SysResult<void> watched = watch_.add(*opened);
    if (!watched) {
      if (sys::ScanWatch::out_of_room(watched.error())) {
        return ScanUnavailable{"unwatchable: " + watched.error().message()};
      }
      return ScanBusy{};
    }
    return walk_folder(frame, *opened, found);
  }

  std::optional<ScanOutcome> walk_folder(const Frame& frame, const sys::Handle& folder,
                                         Found& found) {
    sys::SysResult<std::vector<sys::FolderEntry>> entries = sys::list_folder(folder);
    if (!entries) return ScanBusy{};
    for (const sys::FolderEntry& entry : *entries) {
      if (stopping_) return std::nullopt;  // another thread has the outcome
      if (++count_ > scan_entry_limit) {
        return ScanUnavailable{"unreadable: the folder holds more than " +
                               std::to_string(scan_entry_limit) + " entries"};
      }
      std::optional<ScanOutcome> stop = visit(frame, folder, entry, found);
      if (stop) return stop;
    }
    return std::nullopt;
  }

  // Queues a folder to walk, and starts another thread when frames wait and one may start.
  std::optional<ScanOutcome> push(Frame frame) {
    if (frame.depth > scan_depth_limit) {
      return ScanUnavailable{"unreadable: the folder is nested more than " +
                             std::to_string(scan_depth_limit) + " levels deep"};
    }
    {
      std::lock_guard lock(mutex_);
      frames_.push_back(std::move(frame));
      if (!stopped_ && frames_.size() > 1 && helpers_.size() + 1 < max_walk_threads &&
          helpers_.size() + 1 < std::thread::hardware_concurrency()) {
        Found& theirs = found_.emplace_back();
        try {
          helpers_.emplace_back([this, &theirs] { work(theirs); });
        } catch (const std::system_error&) {
          // No thread to be had: the threads already walking take the frame.
        }
      }
    }
    more_.notify_one();
    return std::nullopt;
  }

  std::optional<ScanOutcome> visit(const Frame& frame, const sys::Handle& listed,
                                   const sys::FolderEntry& entry, Found& found) {
    Snapshot& snapshot = found.snapshot;
    const std::string path = sys::join_path(frame.path, entry.name);
    // Entries are opened, and later reached, by path: one no path call takes would fail every
    // walk as if the tree kept changing.
    if (path.size() > longest_path) {
      return ScanUnavailable{"unreadable: a path in the folder is longer than " +
                             std::to_string(longest_path) + " bytes"};
    }
    if (sys::is_within(path, shelf_.staging_final())) return std::nullopt;
    // Opened once, inside the folder just listed: the id, the metadata, the placeholder record
    // and a note's bytes all come from this one open.
    sys::SysResult<sys::WalkedEntry> opened =
        sys::open_walked(listed, entry.name, entry.is_folder, entry.is_link);
    if (!opened) return ScanBusy{};
    const sys::EntryStat& st = opened->stat;
    // The listing named one kind and the open found another: it was swapped meanwhile.
    if (st.is_folder != entry.is_folder || st.is_link != entry.is_link) return ScanBusy{};
    const std::string id = opened->id.text();
    shelf_.remember(id, path);
    const bool folder = st.is_folder;
    const bool link = st.is_link;
    const bool note = watch::is_note_file_name(entry.name);
    const std::string name = is_valid_utf8(entry.name) ? entry.name : utf8_lossy(entry.name);

    if (frame.top && folder && watch::is_trash_name(entry.name)) {
      return push(Frame{path, "@trash", id, frame.depth + 1, false});
    }
    if (entry.name.front() == '.') {
      // Hidden by its name alone: listed, never walked or read.
      if (folder) {
        snapshot.dirs[id] = SnapshotDir{frame.parent_id, name, false, false};
      } else {
        SnapshotFile file;
        file.parent = frame.parent_id;
        file.name = name;
        snapshot.files[id] = std::move(file);
      }
      return std::nullopt;
    }
    const bool kept = !kept_.empty() && kept_.contains(id);
    if (folder) {
      if (!kept &&
          (watch::is_skipped_folder_name(entry.name) || watch::is_cache_marker_folder(path))) {
        snapshot.dirs[id] = SnapshotDir{frame.parent_id, name, true, true};
        return std::nullopt;
      }
      snapshot.dirs[id] = SnapshotDir{frame.parent_id, name, false, false};
      return push(Frame{path, id, id, frame.depth + 1, false});
    }
    SnapshotFile file;
    file.parent = frame.parent_id;
    file.name = name;
    if (link || !st.is_file) {
      snapshot.files[id] = std::move(file);
      return std::nullopt;
    }
    if (!kept && watch::is_skipped_file_name(entry.name)) {
      file.hidden = file.left = true;
      snapshot.files[id] = std::move(file);
      return std::nullopt;
    }
    if (note || carried_) file.pending = pending(st, note);
    if (note) {
      file.note = true;
      words(*opened, id, file);
    } else if (carried_) {
      file.note = true;
      file.large = st.size > carried_->max_file_bytes;
      file.text = files::hash_scanned_file(
          *carried_, id, path, files::ListedFile{st.size, st.modified_ns, st.changed_ns},
          shelf_.reader());
      if (unpinned(st)) found.dehydrate.push_back(path);
    }
    snapshot.files[id] = std::move(file);
    return std::nullopt;
  }

  // Only a folder the placeholder layer serves holds placeholders; a plain one is never asked.
  // Waiting for the page: a placeholder not in sync that is a note or carries a content
  // identity (the record was read with the entry's metadata).
  bool pending(const sys::EntryStat& st, bool note) const {
    if (shelf_.reader().always_present()) return false;
    return st.placeholder && !st.in_sync && (note || st.content_identity);
  }

  // The user freed the file: its bytes may go once the answer is decided.
  bool unpinned(const sys::EntryStat& st) const {
    return !shelf_.reader().always_present() && st.placeholder && st.unpinned;
  }

  // A note's words, or, when the page named the stamp the note still has, only that stamp. With
  // no stamps asked for, the words alone.
  void words(const sys::WalkedEntry& opened, const std::string& id, SnapshotFile& file) const {
    if (known_ == nullptr) {
      file.text = note_text(opened);
      return;
    }
    const sys::EntryStat& st = opened.stat;
    // A change younger than the settling time may hide a second write within the clock's tick.
    if (st.changed_ns > settled_before_) {
      file.text = note_text(opened);
      return;
    }
    std::string stamp = std::to_string(st.size) + ":" + std::to_string(st.modified_ns) + ":" +
                        std::to_string(st.changed_ns);
    if (opened.readable && st.present) {
      if (auto named = known_->find(id); named != known_->end() && named->second == stamp) {
        file.same = true;
        file.stamp = std::move(stamp);
        return;
      }
    }
    file.text = note_text(opened);
    if (file.text) file.stamp = std::move(stamp);
  }

  static std::optional<std::string> note_text(const sys::WalkedEntry& opened) {
    // Never the bytes of a placeholder that lacks some: they would read as zeros.
    if (!opened.readable || !opened.stat.present || opened.stat.size > scan_note_limit) {
      return std::nullopt;
    }
    sys::SysResult<std::string> bytes =
        sys::read_all_from_start(opened.handle, scan_note_limit, opened.stat.size);
    if (!bytes || bytes->size() > scan_note_limit || !is_valid_utf8(*bytes)) return std::nullopt;
    return std::move(bytes).value();
  }

  ShelfFolder& shelf_;
  sys::ScanWatch& watch_;
  files::CarriedFiles* carried_;
  std::set<std::string> kept_;
  const KnownStamps* known_;     // null: no stamps asked for
  std::int64_t settled_before_;  // a change at or before this (ns since 1970) is settled
  std::atomic<std::size_t> count_{0};
  std::atomic<bool> stopping_{false};  // an outcome was found: the others leave off

  std::mutex mutex_;  // guards what follows
  std::condition_variable more_;
  std::vector<Frame> frames_;  // folders waiting to be walked
  std::size_t walking_ = 0;    // threads walking a folder now
  bool stopped_ = false;
  std::optional<ScanOutcome> stop_;
  std::deque<Found> found_;  // one per thread, the calling thread's first
  std::vector<std::thread> helpers_;
};

}  // namespace

ScanOutcome ShelfFolder::snapshot(const std::optional<std::string>& root_id,
                                  const KnownStamps* known, std::int64_t settle_ns) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const std::int64_t settled_before =
      std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec - settle_ns;
  sys::SysResult<sys::Handle> root = sys::open_entry(folder_final_, OpenMode::folder);
  if (!root) {
    if (root.error().is(sys::win32::file_not_found) ||
        root.error().is(sys::win32::path_not_found)) {
      return ScanUnavailable{"missing"};
    }
    return ScanUnavailable{"unreadable: " + root.error().message()};
  }
  sys::SysResult<sys::FileIdText> id = sys::file_id_text(*root);
  if (!id) return ScanUnavailable{"unreadable: " + id.error().message()};
  if (root_id && *root_id != id->id) return ScanUnavailable{"replaced"};

  sys::SysResult<sys::ScanWatch> watch = sys::ScanWatch::start();
  if (!watch) return ScanUnavailable{"unwatchable: " + watch.error().message()};
  if (sys::SysResult<void> watched = watch->add(*root); !watched) {
    return ScanUnavailable{"unwatchable: " + watched.error().message()};
  }
  // Held to the end: the final-path check reads the folder that was walked.
  sys::SysResult<sys::Handle> held = sys::open_entry(folder_final_, OpenMode::attributes);
  if (!held) return ScanBusy{};

  Walk walk(*this, *watch, scan_files_.get(), kept_ids(), known, settled_before);
  if (std::optional<ScanOutcome> stop = walk.run(std::move(root).value())) return *stop;
  if (watch->changed()) return ScanBusy{};

  sys::SysResult<std::string> final_now = sys::final_path(*held);
  if (!final_now || !sys::same_path_text(*final_now, folder_final_)) {
    return ScanUnavailable{"moved"};
  }
  sys::SysResult<sys::FileIdText> held_id = sys::file_id_text(*held);
  if (!held_id || held_id->id != id->id) return ScanBusy{};
  // Dropping bytes comes after the answer is decided, so it never makes the answer busy.
  if (scan_files_) {
    const std::string store = scan_files_->store;
    for (const std::string& path : walk.dehydrate) {
      (void)files::dehydrate_file(
          path, [&](std::string_view identity) { return sys::store_probe(store, identity); });
    }
  }
  return ScanQuiet{std::move(id->id), std::move(walk.snapshot)};
}

}  // namespace tg::mirror::staging
