/*
 * Carries the page's staging commands to an open ShelfFolder and shapes what it returns as JSON.
 * Each command finds the folder in the state by shelf name and passes on the error when that
 * fails; the shared pointer then keeps the folder alive until the command returns, even if the
 * shelf is closed meanwhile. Commands that take a hash check its form first, so a malformed one
 * never reaches the folder.
 */
#include "mirror_shell/staging_commands.h"

#include "files/content.h"
#include "staging/shelf_folder.h"
#include "staging/staging_list.h"

namespace tg::mirror_shell {
namespace {

using mirror::staging::StagingEntry;
using Folder = std::shared_ptr<mirror::staging::ShelfFolder>;

constexpr const char* not_a_hash = "not a hash";

// Having no refusal is the success, answered as null. A refusal goes out as an error whose text is
// a JSON string, so the page can parse it and tell the word from a plain message such as a failed
// lookup.
Result<nlohmann::ordered_json> refusal_or_null(
    const std::optional<mirror::sys::DiskRefusal>& refused) {
  if (!refused) return nlohmann::ordered_json(nullptr);
  // The word as JSON text, quotation marks included.
  return Error{"\"" + std::string(mirror::sys::refusal_word(*refused)) + "\""};
}

Result<nlohmann::ordered_json> size_answer(const Result<std::uint64_t>& size) {
  if (!size) return Error{size.error()};
  // The nested braces make an object, not an array: a size of 12 gives {"size":12}.
  return nlohmann::ordered_json{{"size", *size}};
}

}  // namespace

Result<nlohmann::ordered_json> staging_listing(const MirrorState& state, std::string_view shelf) {
  Result<Folder> folder = state.shelf_folder(shelf);
  if (!folder) return Error{folder.error()};
  // Begun as an array so that an empty staging folder answers [] and not null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const StagingEntry& entry : mirror::staging::list_staging(**folder)) {
    // There is no default case, so compilers that warn about unhandled enum values point here when
    // a kind is added. Without a case of its own, a new kind would be left out of the list.
    switch (entry.kind) {
      case StagingEntry::Kind::temp:
        list.push_back({{"kind", "temp"}, {"name", entry.name}});
        break;
      case StagingEntry::Kind::foreign:
        list.push_back({{"kind", "foreign"}, {"name", entry.name}});
        break;
      case StagingEntry::Kind::displaced:
        // `text` is present even when the entry has none, as null, so the page can tell a missing
        // text from an empty one.
        list.push_back({{"kind", "displaced"},
                        {"name", entry.name},
                        {"note", entry.note},
                        {"fileName", entry.file_name},
                        {"text", entry.text ? nlohmann::ordered_json(*entry.text)
                                            : nlohmann::ordered_json(nullptr)},
                        {"matches", entry.matches},
                        {"large", entry.large}});
        break;
    }
  }
  return list;
}

Result<nlohmann::ordered_json> take_file(const MirrorState& state, std::string_view shelf,
                                         std::string_view file, std::string_view sha256) {
  if (!mirror::files::is_content_identity(sha256)) return Error{not_a_hash};
  Result<Folder> folder = state.shelf_folder(shelf);
  if (!folder) return Error{folder.error()};
  return size_answer((*folder)->take_file(file, sha256));
}

Result<nlohmann::ordered_json> take_staged(const MirrorState& state, std::string_view shelf,
                                           std::string_view name, std::string_view sha256) {
  if (!mirror::files::is_content_identity(sha256)) return Error{not_a_hash};
  Result<Folder> folder = state.shelf_folder(shelf);
  if (!folder) return Error{folder.error()};
  return size_answer((*folder)->take_staged(name, sha256));
}

Result<nlohmann::ordered_json> clean_staged(const MirrorState& state, std::string_view shelf,
                                            std::string_view name, bool ingested) {
  Result<Folder> folder = state.shelf_folder(shelf);
  if (!folder) return Error{folder.error()};
  // `ingested` is handed to the folder unchanged; what may be cleaned is decided there, and a no
  // comes back as a refusal.
  return refusal_or_null((*folder)->clean_staged(name, ingested));
}

Result<nlohmann::ordered_json> restore_staged(const MirrorState& state, std::string_view shelf,
                                              std::string_view name, std::string_view to) {
  Result<Folder> folder = state.shelf_folder(shelf);
  if (!folder) return Error{folder.error()};
  return refusal_or_null((*folder)->restore_staged(name, to));
}

Result<nlohmann::ordered_json> settle(const MirrorState& state, std::string_view shelf,
                                      const std::vector<std::string>& lock,
                                      const std::vector<std::string>& unlock) {
  Result<Folder> folder = state.shelf_folder(shelf);
  if (!folder) return Error{folder.error()};
  (*folder)->settle(lock, unlock);
  // Null says that the folder was found and settle returned; it tells nothing about single files.
  return nlohmann::ordered_json(nullptr);
}

Result<nlohmann::ordered_json> confirm(const MirrorState& state, std::string_view shelf,
                                       std::string_view file, std::string_view sha256) {
  if (!mirror::files::is_content_identity(sha256)) return Error{not_a_hash};
  Result<Folder> folder = state.shelf_folder(shelf);
  if (!folder) return Error{folder.error()};
  // Indexed by the number of confirm's outcome, so the words must stand in the order of its
  // values: 0 gives "marked" and 2 gives "busy". A new outcome needs its word here, or the index
  // would run past the end.
  static constexpr const char* words[] = {"marked", "left", "busy", "failed"};
  return nlohmann::ordered_json(words[static_cast<int>((*folder)->confirm(file, sha256))]);
}

}  // namespace tg::mirror_shell
