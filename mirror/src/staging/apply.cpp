// Carrying out the page's disk operations in a shelf folder. Every entry is reached by its id
// and checked to be the one the page meant; nothing a person wrote is overwritten or deleted:
// a file about to be replaced or removed is renamed into staging first, and new contents are
// written in full to a temporary entry in staging and renamed into place, never replacing.
//
// Flush order, so that after a kill or a power cut each file is at its place or in staging,
// never neither: new contents are on disk (file and staging folder) before anything moves; a
// move aside flushes staging and then the shelf folder; the rename into place flushes the shelf
// folder and then staging. Each rename is one step of the file system's journal.

#include <string>

#include "files/content.h"
#include "files/hashing.h"
#include "staging/shelf_folder.h"
#include "staging/staged_names.h"
#include "staging/staging_list.h"
#include "sys/entry_ops.h"
#include "sys/file_io.h"
#include "sys/paths.h"
#include "sys/sha256.h"

namespace tg::mirror::staging {
namespace {

using sys::DiskRefusal;
using sys::OpenMode;

// Narrows a system error to the refusal reasons the page is answered with; every failed system
// call in this file that is reported passes through here.
DiskRefusal word(const sys::SysError& error) {
  return sys::disk_refusal_of(error);
}

// An entry found at its place with its id, open.
struct Found {
  // Stays open from the check to the end of the step, so renames and deletes act through the entry
  // that was checked, not through a second lookup of its path.
  sys::Handle handle;
  // The place as resolved before the step. It is not updated by a rename, so afterwards it still
  // names the folder the entry left.
  std::string path;
};

// Best effort: the change it follows has already happened, so neither a folder that cannot be
// opened nor a failed flush turns the step into a refusal.
void flush_parent_of(const std::string& path) {
  sys::SysResult<sys::Handle> folder = sys::open_attributes(sys::split_path(path).parent);
  if (folder) (void)sys::flush_folder(folder->fd());
}

// Flushes the folders a rename changed: the new one, then the old one when it is another.
void flush_both(const std::string& to, const std::string& from) {
  flush_parent_of(to);
  // The parents are compared as text; a rename within one folder needs only the one flush.
  if (sys::split_path(to).parent != sys::split_path(from).parent) flush_parent_of(from);
}

void remove_quietly(const std::string& path) {
  sys::SysResult<sys::Handle> entry = sys::open_attributes(path);
  if (entry) (void)sys::delete_by_handle(*entry);
}

Step<std::string> id_at(const std::string& path) {
  sys::SysResult<sys::Handle> entry = sys::open_attributes(path);
  if (!entry) return word(entry.error());
  sys::SysResult<sys::FileIdText> id = sys::file_id_text(*entry);
  if (!id) return word(id.error());
  return std::move(id->id);
}

// The kind of placeholder a file's expected or new contents call for.
void make_placeholder(const ShelfFolder& shelf, const std::string& path, std::string_view text) {
  // The conversion results below are dropped on purpose: the contents are already at their place,
  // and a file left unconverted still holds them.
  if (!shelf.placeholders_on()) return;
  // A text that yields a content identity stands for a carried file, and that identity goes into
  // its placeholder; any other text is a note's own words and gets an empty one.
  if (const auto identity = files::content_identity_of(text)) {
    (void)shelf.maker().convert(path, sys::PlaceholderMaker::Kind::file, *identity);
  } else {
    (void)shelf.maker().convert(path, sys::PlaceholderMaker::Kind::note, {});
  }
}

// One overload for each alternative of `DiskOp`, chosen by `std::visit`; a new alternative without
// an overload here does not compile. The overloads resolve and check first, then change the disk,
// then tell the shelf folder through `remember` where the id now stands.
class Applier {
 public:
  explicit Applier(ShelfFolder& shelf) : shelf_(shelf) {}

  ExecuteAnswer operator()(const Mkdir& op);
  ExecuteAnswer operator()(const Movedir& op);
  ExecuteAnswer operator()(const Rmdir& op);
  ExecuteAnswer operator()(const Create& op);
  ExecuteAnswer operator()(const Write& op);
  ExecuteAnswer operator()(const Move& op);
  ExecuteAnswer operator()(const Remove& op);

 private:
  Step<Found> open_dir_at(const std::string& dir, const Place& place);
  Step<Found> open_file_at(const std::string& file, const Place& place, const std::string& expect);
  Step<std::string> write_temp(const std::string& text);
  Step<std::string> place_temp(const std::string& temp, const std::string& target,
                               const std::string& text);
  Step<Displaced> move_aside(Found& found, const std::string& note, const std::string& expect);
  void trash_rule(const std::string& old_path, const std::string& new_path);

  ShelfFolder& shelf_;
};

// Both ways of missing the folder, nothing at the place or another folder under the same name,
// answer `moved`. Places where an entry should already stand are resolved with false, places about
// to be filled with true.
Step<Found> Applier::open_dir_at(const std::string& dir, const Place& place) {
  Step<std::string> path = shelf_.resolve_place(place, false);
  if (!path) return path.error();
  sys::SysResult<sys::Handle> handle = sys::open_attributes(*path);
  if (!handle) {
    if (handle.error().is(sys::win32::file_not_found) ||
        handle.error().is(sys::win32::path_not_found)) {
      return DiskRefusal::moved;
    }
    return word(handle.error());
  }
  sys::SysResult<sys::FileIdText> id = sys::file_id_text(*handle);
  if (!id) return word(id.error());
  if (id->id != dir) return DiskRefusal::moved;
  return Found{std::move(handle).value(), std::move(path).value()};
}

// Succeeds only when id, kind and contents all agree with the page. The id is compared first, so a
// different file at the same place is `moved`, whatever it contains, and `changed` is kept for the
// right file with other contents.
Step<Found> Applier::open_file_at(const std::string& file, const Place& place,
                                  const std::string& expect) {
  Step<std::string> path = shelf_.resolve_place(place, false);
  if (!path) return path.error();
  sys::SysResult<sys::Handle> handle = sys::open_for_staging(*path);
  if (!handle) return word(handle.error());
  sys::SysResult<sys::FileIdText> id = sys::file_id_text(*handle);
  if (!id) return word(id.error());
  if (id->id != file) return DiskRefusal::moved;
  // A link has no contents of its own to hold what the page expects.
  if (handle->path_only()) return DiskRefusal::changed;
  // Another program writing the file now would have its writes moved aside with it.
  if (sys::held_for_writing(*handle)) return DiskRefusal::busy;
  // The page expects either a note's literal words or a reference made of identity and size; a
  // reference is compared by hashing the file and building the same reference from the result.
  if (files::is_content_reference(expect)) {
    sys::SysResult<std::optional<files::ContentHash>> hash =
        files::hash_present_file(*handle, shelf_.reader());
    if (!hash) return word(hash.error());
    // No hash, even without an error, counts as changed: nothing then shows that the file is what
    // the page means.
    if (!*hash || files::content_reference((*hash)->identity, (*hash)->size) != expect) {
      return DiskRefusal::changed;
    }
  } else {
    sys::SysResult<std::string> bytes = sys::read_all_from_start(*handle, expect.size());
    if (!bytes) return word(bytes.error());
    // Byte for byte, so "a\n" expected and "a\r\n" found is a change.
    if (*bytes != expect) return DiskRefusal::changed;
  }
  return Found{std::move(handle).value(), std::move(path).value()};
}

// Answers the path of a finished temporary entry, which the caller must then place or remove.
// Words are written out; a reference becomes a placeholder when placeholders are on, and otherwise
// a verified copy from the store.
Step<std::string> Applier::write_temp(const std::string& text) {
  // The shelf id in the name is what `clean_staged` later checks before it deletes a leftover
  // temporary entry.
  const std::string path =
      sys::join_path(shelf_.staging_final(), temp_name(shelf_.shelf_id(), shelf_.next_tag()));
  if (!files::is_content_reference(text)) {
    sys::SysResult<void> written = sys::write_durably(path, text);
    if (!written) {
      remove_quietly(path);
      return word(written.error());
    }
    return path;
  }
  const std::string_view identity = files::content_identity_of(text).value_or("");
  // Only identity and size are needed here; no contents are copied. A reference without a readable
  // size is refused before anything is created.
  if (shelf_.placeholders_on()) {
    const std::optional<std::uint64_t> size = files::content_size_of(text);
    if (!size) return DiskRefusal::failed;
    sys::SysResult<void> made = shelf_.maker().create(path, identity, *size);
    if (!made) return word(made.error());
    return path;
  }
  // The identity is about to become a file name under the store, so its form is checked before it
  // is joined to that path.
  if (!shelf_.carried() || !files::is_content_identity(identity)) return DiskRefusal::failed;
  const std::string source = sys::join_path(shelf_.carried()->store, identity);
  if (!files::copy_verified(source, path, identity)) return DiskRefusal::failed;
  return path;
}

// Takes over `temp`: it is either renamed to `target` or removed. The answer is the id of the file
// now at `target`, read after the placeholder conversion.
Step<std::string> Applier::place_temp(const std::string& temp, const std::string& target,
                                      const std::string& text) {
  sys::SysResult<void> moved = sys::move_file_write_through(temp, target);
  if (!moved) {
    remove_quietly(temp);
    return word(moved.error());
  }
  make_placeholder(shelf_, target, text);
  Step<std::string> id = id_at(target);
  if (id) shelf_.remember(*id, target);
  return id;
}

// Fails only before or at its rename, so a refusal means the file is still at its place. Once the
// rename is done, it answers a `Displaced` whatever happens next.
Step<Displaced> Applier::move_aside(Found& found, const std::string& note,
                                    const std::string& expect) {
  if (!is_stageable_note_id(note)) return DiskRefusal::invalid_name;
  // The digest travels in the staged name, so `clean_staged` can later tell, without the page,
  // whether the entry still holds what was expected.
  const std::string digest = files::is_content_reference(expect)
                                 ? std::string(files::content_identity_of(expect).value_or(""))
                                 : sys::short_digest(expect);
  const std::string name = staged_name(shelf_.shelf_id(), note, digest, shelf_.next_tag(),
                                       sys::split_path(found.path).name);
  sys::SysResult<void> renamed =
      sys::rename_by_handle(found.handle, sys::join_path(shelf_.staging_final(), name));
  if (!renamed) return word(renamed.error());
  (void)sys::flush_folder(found.handle.parent_fd());
  // By now the handle's parent is staging, flushed just above, while `found.path` still names the
  // old place; this flushes the folder the file left.
  flush_parent_of(found.path);
  // A file moved aside is always reported: what cannot be read back is described as unknown
  // (no text, no match) and still tells the page where the file went.
  Displaced displaced;
  Step<Description> description =
      describe_staged(found.handle, digest, shelf_.carried(), shelf_.reader());
  if (description) {
    displaced.text = std::move(description->text);
    displaced.matches = description->matches;
    displaced.large = description->large;
  }
  displaced.name = name;
  displaced.note = note;
  // Read back from the staged name, so the page sees the same file name a later parse of that
  // entry gives.
  const std::optional<StagedName> parsed = parse_staged_name(name);
  displaced.file_name = parsed ? parsed->file_name : sys::split_path(found.path).name;
  return displaced;
}

// Read-only follows the trash: moving in, or within it, sets the flag, and moving out clears it. A
// move with both ends outside leaves the flag as it was, so one set by the user survives.
void Applier::trash_rule(const std::string& old_path, const std::string& new_path) {
  const bool now_in_trash = shelf_.in_trash(new_path);
  if (shelf_.in_trash(old_path) || now_in_trash) sys::set_read_only(new_path, now_in_trash);
}

ExecuteAnswer Applier::operator()(const Mkdir& op) {
  Step<std::string> path = shelf_.resolve_place(op.at, true);
  if (!path) return Refused{path.error(), {}};
  if (sys::SysResult<void> made = sys::make_directory(*path); !made) {
    return Refused{word(made.error()), {}};
  }
  flush_parent_of(*path);
  if (shelf_.placeholders_on()) {
    (void)shelf_.maker().convert(*path, sys::PlaceholderMaker::Kind::folder, {});
  }
  Step<std::string> id = id_at(*path);
  if (!id) return Refused{id.error(), {}};
  shelf_.remember(*id, *path);
  // `Done` takes folder id, file id and displaced file in that order; a step fills just the ones
  // it has.
  return Done{*id, {}, {}};
}

ExecuteAnswer Applier::operator()(const Movedir& op) {
  Step<Found> found = open_dir_at(op.dir, op.from);
  if (!found) return Refused{found.error(), {}};
  Step<std::string> target = shelf_.resolve_place(op.to, true);
  if (!target) return Refused{target.error(), {}};
  // Asked before the rename, since the handle's path changes with it; `trash_rule` below needs the
  // old one.
  const std::string current =
      sys::final_path(found->handle).ok() ? *sys::final_path(found->handle) : std::string();
  // A folder cannot go inside itself: moving ".../a" to ".../a/b" is refused as `outside`.
  if (!current.empty() && sys::is_within(*target, current)) {
    return Refused{DiskRefusal::outside, {}};
  }
  if (sys::SysResult<void> renamed = sys::rename_by_handle(found->handle, *target); !renamed) {
    return Refused{word(renamed.error()), {}};
  }
  flush_both(*target, found->path);
  trash_rule(current.empty() ? found->path : current, *target);
  shelf_.remember(op.dir, *target);
  return Done{op.dir, {}, {}};
}

ExecuteAnswer Applier::operator()(const Rmdir& op) {
  Step<Found> found = open_dir_at(op.dir, op.at);
  if (!found) return Refused{found.error(), {}};
  if (sys::SysResult<void> removed = sys::delete_by_handle(found->handle); !removed) {
    return Refused{word(removed.error()), {}};
  }
  flush_parent_of(found->path);
  // The id has no place any more, hence the empty path; `Write` and `Remove` do the same for a
  // file moved aside.
  shelf_.remember(op.dir, {});
  return Done{};
}

ExecuteAnswer Applier::operator()(const Create& op) {
  Step<std::string> path = shelf_.resolve_place(op.at, true);
  if (!path) return Refused{path.error(), {}};
  // An early answer that saves writing the contents. A file that appears after this check is met
  // by the rename in `place_temp`, which does not replace.
  if (sys::open_attributes(*path).ok()) return Refused{DiskRefusal::exists, {}};
  Step<std::string> temp = write_temp(op.text);
  if (!temp) return Refused{temp.error(), {}};
  Step<std::string> id = place_temp(*temp, *path, op.text);
  if (!id) return Refused{id.error(), {}};
  if (shelf_.in_trash(*path)) sys::set_read_only(*path, true);
  return Done{{}, *id, {}};
}

ExecuteAnswer Applier::operator()(const Write& op) {
  Step<Found> found = open_file_at(op.file, op.at, op.expect);
  if (!found) return Refused{found.error(), {}};
  // Written before the old file is touched, so a full disk or a missing stored file refuses the
  // step with the old file still at its place.
  Step<std::string> temp = write_temp(op.text);
  if (!temp) return Refused{temp.error(), {}};
  Step<Displaced> displaced = move_aside(*found, op.note, op.expect);
  if (!displaced) {
    remove_quietly(*temp);
    return Refused{displaced.error(), {}};
  }
  // The new contents arrive as another file with an id of its own, which `Done` reports; the old
  // id leaves with the file in staging.
  shelf_.remember(op.file, {});
  Step<std::string> id = place_temp(*temp, found->path, op.text);
  // The old file is already in staging, so even this refusal carries `displaced`, to let the page
  // find it.
  if (!id) return Refused{id.error(), *displaced};
  if (shelf_.in_trash(found->path)) sys::set_read_only(found->path, true);
  return Done{{}, *id, *displaced};
}

// The file itself is renamed, so it keeps its id and nothing passes through staging.
ExecuteAnswer Applier::operator()(const Move& op) {
  Step<Found> found = open_file_at(op.file, op.from, op.expect);
  if (!found) return Refused{found.error(), {}};
  Step<std::string> target = shelf_.resolve_place(op.to, true);
  if (!target) return Refused{target.error(), {}};
  if (sys::SysResult<void> renamed = sys::rename_by_handle(found->handle, *target); !renamed) {
    return Refused{word(renamed.error()), {}};
  }
  flush_both(*target, found->path);
  // `op.expect` was just checked against the file, so it tells which kind of placeholder the file
  // should be.
  make_placeholder(shelf_, *target, op.expect);
  trash_rule(found->path, *target);
  shelf_.remember(op.file, *target);
  return Done{{}, op.file, {}};
}

// Nothing is deleted here: the file waits in staging until `restore_staged` puts it back or
// `clean_staged` deletes it.
ExecuteAnswer Applier::operator()(const Remove& op) {
  Step<Found> found = open_file_at(op.file, op.at, op.expect);
  if (!found) return Refused{found.error(), {}};
  Step<Displaced> displaced = move_aside(*found, op.note, op.expect);
  if (!displaced) return Refused{displaced.error(), {}};
  shelf_.remember(op.file, {});
  return Done{{}, {}, *displaced};
}

}  // namespace

ExecuteAnswer ShelfFolder::apply(const DiskOp& op) {
  // Holds nothing but a reference to this shelf folder, so a fresh one for each step carries no
  // state over from the last.
  Applier applier(*this);
  return std::visit(applier, op);
}

}  // namespace tg::mirror::staging
