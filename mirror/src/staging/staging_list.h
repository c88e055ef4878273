#pragma once

// What the staging folder holds for one shelf: the listing, the description of a staged entry,
// and the rehoming of a shelf's entries to a new shelf id.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "staging/shelf_folder.h"

namespace tg::mirror::staging {

// One entry of the staging folder as a shelf sees it.
struct StagingEntry {
  enum class Kind { temp, displaced, foreign };
  Kind kind = Kind::foreign;
  std::string name;
  // For `displaced` only: the note id and file-name fields and the entry's description.
  std::string note;
  std::string file_name;
  std::optional<std::string> text;
  bool matches = false;
  bool large = false;
};

// What a staged entry holds beside what its name says it should.
struct Description {
  std::optional<std::string> text;
  bool matches = false;
  bool large = false;
};

// Describes the open staged entry `handle` whose digest field is `digest`: a content identity
// (64 digits) is compared with the identity of the entry's present bytes; a short digest (32)
// with the short digest of its whole bytes.
[[nodiscard]] Step<Description> describe_staged(const sys::Handle& handle, std::string_view digest,
                                                const std::optional<CarriedFiles>& carried,
                                                const sys::PlaceholderReader& reader);

// The entries of the staging folder for `shelf`, sorted by name: its temporary entries, its
// staged entries that can be opened and described, and every foreign entry. The layer's own
// private names are passed over; a folder that cannot be listed lists nothing.
[[nodiscard]] std::vector<StagingEntry> list_staging(const ShelfFolder& shelf);

// Gives every temporary and staged entry of shelf `from` in `staging_path` the same name for
// shelf `to`, never replacing; answers how many could not be renamed. Error: "not a shelf's
// name in staging" when either id is not a shelf id.
[[nodiscard]] Result<std::uint64_t> rehome_staging(std::string_view staging_path,
                                                   std::string_view from, std::string_view to);

}  // namespace tg::mirror::staging
