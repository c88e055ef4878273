#pragma once

// An open shelf folder: the folder of one shelf under the mirror root together with the root's
// `.staging` folder. Every disk step on a shelf goes through it, by entry id, and checks that
// what it reaches lies inside the shelf.
//
// Shared by the mirror state, command tasks and the fast road's workers at once: after `open`
// and `carry_files` its fields are read-only, except the tag counter (atomic) and the id map
// and kept ids (each under its own mutex, never held across disk work).

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/result.h"
#include "files/hash_cache.h"
#include "staging/disk_op.h"
#include "staging/snapshot.h"
#include "sys/cloud_files.h"
#include "sys/handle.h"
#include "sys/placeholder_state.h"

namespace tg::mirror::staging {

// The stored files the folder may copy contents from.
struct CarriedFiles {
  std::string store;                 // the folder of stored bytes named by content identity
  std::uint64_t max_file_bytes = 0;  // the largest file that may be taken into the store
};

// A value or the word a step is refused with.
template <typename T>
using Step = Result<T, DiskRefusal>;

class ShelfFolder {
 public:
  // Opens the shelf folder `folder_path` with the staging folder `staging_path`. Errors: "not a
  // shelf's id", "staging is inside the shelf's folder", "shelf folder: {}", "shelf volume: {}",
  // "the shelf's folder is on {}, which does not keep file ids", "staging folder: {}",
  // "staging volume: {}", "staging is on another volume: a move into it would be a copy".
  // With `placeholders_on`, new, moved and restored entries are made placeholders through
  // `maker`; without, `maker` is never called.
  [[nodiscard]] static Result<std::shared_ptr<ShelfFolder>> open(
      std::string_view folder_path, std::string_view staging_path, std::string_view shelf_id,
      bool placeholders_on, const sys::PlaceholderMaker& maker = sys::no_placeholders(),
      const sys::PlaceholderReader& reader = sys::cloud_placeholders());

  // Before the folder is shared: the stored files it may copy from.
  void carry_files(CarriedFiles carried);
  // Replaces the ids the keep command handed over.
  void keep(std::vector<std::string> ids);
  [[nodiscard]] std::set<std::string> kept_ids() const;

  // A fresh tag text: the folder's random tag as 16 hexadecimal digits, then its counter.
  [[nodiscard]] std::string next_tag();

  // The path where a place's name lies, in the folders' final form. With `make_trash`, a missing
  // `.trash` is made for "@trash".
  [[nodiscard]] Step<std::string> resolve_place(const Place& place, bool make_trash);
  // Whether a final path lies in the shelf: within the folder, not within staging, and below the
  // folder no dot-named component but a first ".trash".
  [[nodiscard]] bool check_inside(std::string_view final_path) const;
  // Whether a final path lies below the shelf's `.trash` (not the folder itself).
  [[nodiscard]] bool in_trash(std::string_view final_path) const;

  // Opens the entry with `id` (32 hexadecimal digits), trying the path it was last seen at first.
  [[nodiscard]] sys::SysResult<sys::Handle> open_id(std::string_view id, sys::OpenMode mode);
  // Notes where an entry with `id` now is, or that it is gone (an empty path).
  void remember(const std::string& id, const std::string& path);

  // Walks the folder into a snapshot under a change watch of its own. `root_id`, when given, is
  // the root of an earlier quiet answer: a folder with another id answers "replaced". With
  // `known`, settled notes carry their stamps, and a note still at the stamp `known` names for it
  // is listed without its words; `settle_ns` is how old a change must be for a stamp (tests
  // shorten it). Feeds the id map with every entry it meets. Thread rule: any thread, beside
  // disk operations.
  [[nodiscard]] ScanOutcome snapshot(const std::optional<std::string>& root_id,
                                     const KnownStamps* known = nullptr,
                                     std::int64_t settle_ns = stamp_settle_ns);

  // Finishing the page's work (finish.cpp). Takes copy a file of the folder, named by id, or a
  // staged entry of this shelf into the stored files under `sha256` and answer its size; a
  // refusal is a text. Settle makes entries read-only inside `.trash` and writable outside it.
  // Confirm marks a file in sync with `sha256`. Restore moves a staged entry back to the folder's
  // top level; clean deletes a staged or temporary entry of this shelf.
  [[nodiscard]] Result<std::uint64_t> take_file(std::string_view file_id, std::string_view sha256);
  [[nodiscard]] Result<std::uint64_t> take_staged(std::string_view name, std::string_view sha256);
  void settle(const std::vector<std::string>& lock, const std::vector<std::string>& unlock);
  [[nodiscard]] sys::ConfirmOutcome confirm(std::string_view file_id, std::string_view sha256);
  [[nodiscard]] std::optional<DiskRefusal> restore_staged(std::string_view name,
                                                          std::string_view to);
  [[nodiscard]] std::optional<DiskRefusal> clean_staged(std::string_view name, bool ingested);

  // Carries out one step of the page's plan. Never overwrites or deletes a file: what is
  // replaced or removed is moved into staging first.
  [[nodiscard]] ExecuteAnswer apply(const DiskOp& op);

  [[nodiscard]] const std::string& folder_path() const noexcept { return folder_path_; }
  [[nodiscard]] const std::string& staging_path() const noexcept { return staging_path_; }
  [[nodiscard]] const std::string& shelf_id() const noexcept { return shelf_id_; }
  [[nodiscard]] bool placeholders_on() const noexcept { return placeholders_on_; }
  [[nodiscard]] const std::optional<CarriedFiles>& carried() const noexcept { return carried_; }
  [[nodiscard]] const sys::PlaceholderReader& reader() const noexcept { return *reader_; }
  [[nodiscard]] const sys::PlaceholderMaker& maker() const noexcept { return *maker_; }
  // The folders' own final paths, read from their handles at open.
  [[nodiscard]] const std::string& folder_final() const noexcept { return folder_final_; }
  [[nodiscard]] const std::string& staging_final() const noexcept { return staging_final_; }

 private:
  ShelfFolder() = default;
  Result<std::uint64_t> take_into_store(const sys::Handle& file, std::string_view sha256);

  std::string folder_path_;
  std::string staging_path_;
  std::string folder_final_;
  std::string staging_final_;
  std::string shelf_id_;
  std::optional<CarriedFiles> carried_;
  std::unique_ptr<files::CarriedFiles> scan_files_;  // the store and the scan's hash cache
  sys::Handle folder_handle_;
  std::atomic<std::uint64_t> counter_{0};
  std::uint64_t tag_ = 0;
  bool placeholders_on_ = false;
  const sys::PlaceholderMaker* maker_ = nullptr;
  const sys::PlaceholderReader* reader_ = nullptr;
  mutable std::mutex kept_mutex_;
  std::set<std::string> kept_;
  std::mutex ids_mutex_;
  std::unordered_map<std::string, std::string> id_paths_;
};

}  // namespace tg::mirror::staging
