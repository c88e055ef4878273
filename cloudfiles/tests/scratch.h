#pragma once

// A scratch folder on a real disk (the build tree's, or TG_MIRROR_SCRATCH when a desktop-user
// run hands one over), named after the running test.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "mounts.h"

namespace tg::cloudfiles::testing {

namespace fs = std::filesystem;

class Scratch {
 public:
  Scratch() {
    const char* given = std::getenv("TG_MIRROR_SCRATCH");
    const fs::path base(given != nullptr && *given != '\0' ? given : TG_CLOUDFILES_SCRATCH);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    root_ = base / (name + "." + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  ~Scratch() {
    // A mount a test left below its folder (it failed, or its provider was killed) goes first.
    (void)mounts::detach_below(root_.string());
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  [[nodiscard]] std::string path(const std::string& name = {}) const {
    return name.empty() ? root_.string() : (root_ / name).string();
  }
  std::string write(const std::string& name, const std::string& contents) const {
    std::ofstream(root_ / name, std::ios::binary) << contents;
    return path(name);
  }

 private:
  fs::path root_;
};

// A descriptor closed at the end of the scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  operator int() const { return fd; }  // NOLINT
};

}  // namespace tg::cloudfiles::testing
