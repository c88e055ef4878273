#pragma once

// The stored files as the page's commands see them: listing, the sweep of parts left by
// interrupted uploads, the room left on the disk, removal guarded by the listing's times, and
// touching a content so that a later clean-up keeps it.
//
// Thread rule: any thread; every call works on the disk as it finds it.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace tg::transport {

struct StoredFile {
  std::string rel;
  std::uint64_t size = 0;
  std::uint64_t modified_at = 0;  // milliseconds since 1970, 0 for earlier times
};

struct StoreListing {
  std::string root;
  std::vector<StoredFile> files;
};

struct DiskRoom {
  std::uint64_t free = 0;
  std::uint64_t total = 0;
};

// The files folder of a data folder.
[[nodiscard]] std::filesystem::path files_folder(const std::filesystem::path& data_folder);

// Every stored file below b, then below t; part files are left out.
[[nodiscard]] Result<std::vector<StoredFile>> list_stored(const std::filesystem::path& files);

// Removes every part file below `folder`, at any depth; folders stay.
[[nodiscard]] Result<void> sweep_parts(const std::filesystem::path& folder);

[[nodiscard]] Result<StoreListing> files_open(const std::filesystem::path& data_folder);
[[nodiscard]] Result<std::vector<StoredFile>> files_stored(
    const std::filesystem::path& data_folder);
[[nodiscard]] Result<DiskRoom> files_room(const std::filesystem::path& data_folder);
[[nodiscard]] Result<void> files_remove(
    const std::filesystem::path& data_folder, const std::vector<std::string>& rels,
    const std::optional<std::vector<std::optional<std::uint64_t>>>& listed_at);
[[nodiscard]] Result<void> files_touch(const std::filesystem::path& data_folder,
                                       const std::string& rel);

// The answers as the page receives them.
[[nodiscard]] nlohmann::ordered_json to_json(const StoredFile& file);
[[nodiscard]] nlohmann::ordered_json to_json(const std::vector<StoredFile>& files);
[[nodiscard]] nlohmann::ordered_json to_json(const StoreListing& listing);
[[nodiscard]] nlohmann::ordered_json to_json(const DiskRoom& room);

}  // namespace tg::transport
