#pragma once

// A shelf folder on a real disk for the staging tests: the mirror root with `.staging` and one
// shelf folder, opened with the kernel's inode lookup refused as for a desktop user.

#include <memory>
#include <string>

#include "staging/shelf_folder.h"
#include "sys/handle.h"
#include "test_support.h"

namespace tg::mirror::testing {

// Refuses the kernel's lookup of inodes by number, which a desktop user never gets.
class AsDesktopUser {
 public:
  AsDesktopUser() : hook_(script_) { script_.on({sys::faults::Call::open_by_id, "", EPERM}); }
  FaultScript& script() { return script_; }

 private:
  FaultScript script_;
  sys::faults::ScopedHook hook_;
};

struct ShelfFixture {
  Scratch scratch;
  std::shared_ptr<staging::ShelfFolder> shelf;

  ShelfFixture() {
    scratch.mkdir("root/.staging");
    scratch.mkdir("root/Notes");
    auto opened = staging::ShelfFolder::open(scratch.path("root/Notes"),
                                             scratch.path("root/.staging"), "Shelf1", false);
    EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error());
    if (opened) shelf = std::move(opened).value();
  }
  // The id of the entry at `relative` (below the scratch folder).
  [[nodiscard]] std::string id(const std::string& relative) const {
    auto handle = sys::open_attributes(scratch.path(relative));
    EXPECT_TRUE(handle.ok()) << relative;
    if (!handle) return {};
    auto text = sys::file_id_text(*handle);
    return text.ok() ? text->id : std::string();
  }
};

}  // namespace tg::mirror::testing
