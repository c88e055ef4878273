#pragma once

// The asset protocol's scope: the files a page may load by path. A request is judged on the
// real path of the file actually opened, so links and ".." cannot lead out of the scope.

#include <filesystem>
#include <mutex>
#include <vector>

#include "base/result.h"

namespace tg::fw {

class AssetScope {
 public:
  // Allows a folder: its direct files, or everything below it when `recursive`. The folder's
  // real path is what counts; it must exist. Thread rule: any thread.
  [[nodiscard]] Result<void> allow_directory(const std::filesystem::path& folder, bool recursive);

  // Opens the file named by the absolute `path` for reading and answers its descriptor when
  // the file it reaches is a regular file inside the scope; the caller closes it.
  // Thread rule: any thread.
  [[nodiscard]] Result<int> open(const std::filesystem::path& path) const;

  // Whether a real (resolved) path lies inside the scope.
  [[nodiscard]] bool contains(const std::filesystem::path& real_path) const;

 private:
  struct Entry {
    std::filesystem::path folder;  // real path
    bool recursive;
  };
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace tg::fw
