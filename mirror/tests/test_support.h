#pragma once

// A scratch folder on a real disk for each test, and a scripted fault hook.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mounts.h"
#include "sys/faults.h"
#include "sys/win_error.h"

namespace tg::mirror::sys {
// Failures show the word, not the bytes of the enumeration.
inline void PrintTo(DiskRefusal refusal, std::ostream* out) {
  *out << refusal_word(refusal);
}
}  // namespace tg::mirror::sys

namespace tg::mirror::testing {

namespace fs = std::filesystem;

// Where scratch folders go: TG_MIRROR_SCRATCH when set (the runs as a desktop user hand over a
// folder that user owns), else the build tree's.
inline fs::path scratch_base() {
  const char* given = std::getenv("TG_MIRROR_SCRATCH");
  return fs::path(given != nullptr && *given != '\0' ? given : TG_MIRROR_SCRATCH);
}

// A fresh folder named after the running test, removed when the test ends.
class Scratch {
 public:
  Scratch() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    root_ = scratch_base() / (name + "." + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  ~Scratch() {
    // A mount a test left below its folder (it failed, or its provider was killed) goes first.
    (void)mounts::detach_below(root_.string());
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  [[nodiscard]] std::string path(const std::string& relative = {}) const {
    return relative.empty() ? root_.string() : (root_ / relative).string();
  }
  // Writes `contents` to `relative`, making the folders above it.
  std::string write(const std::string& relative, const std::string& contents) const {
    const fs::path file = root_ / relative;
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << contents;
    return file.string();
  }
  std::string mkdir(const std::string& relative) const {
    fs::create_directories(root_ / relative);
    return (root_ / relative).string();
  }
  [[nodiscard]] std::string read(const std::string& relative) const {
    std::ifstream in(root_ / relative, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  [[nodiscard]] bool exists(const std::string& relative) const {
    return fs::exists(fs::symlink_status(root_ / relative));
  }
  // The names in a folder, sorted.
  [[nodiscard]] std::vector<std::string> names(const std::string& relative = {}) const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(root_ / relative)) {
      out.push_back(entry.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  fs::path root_;
};

// A fault hook driven by rules: the first rule that matches a call decides it. A rule may fail
// the call with an errno, or run an action (and let the call go on), a given number of times.
class FaultScript : public sys::faults::Hook {
 public:
  struct Rule {
    sys::faults::Call call;
    std::string name;  // empty matches any name
    int error = 0;     // errno to fail with; 0 lets the call run
    int times = -1;    // how many calls it decides; -1 for all
    std::function<void()> action = {};
  };

  FaultScript& on(Rule rule) {
    rules_.push_back(std::move(rule));
    return *this;
  }
  int fail(const sys::faults::Site& site) override {
    // The watcher's thread asks too.
    const std::lock_guard lock(mutex_);
    for (Rule& rule : rules_) {
      if (rule.call != site.call || rule.times == 0) continue;
      if (!rule.name.empty() && rule.name != site.name) continue;
      if (rule.times > 0) --rule.times;
      ++hits_;
      if (rule.action) rule.action();
      return rule.error;
    }
    return 0;
  }
  bool sleep(std::chrono::milliseconds wait) override {
    const std::lock_guard lock(mutex_);
    waits.push_back(wait.count());
    return true;
  }
  [[nodiscard]] int hits() const {
    const std::lock_guard lock(mutex_);
    return hits_;
  }

  std::vector<long long> waits;

 private:
  mutable std::mutex mutex_;
  std::vector<Rule> rules_;
  int hits_ = 0;
};

// Points the home trash at a folder of the scratch (same volume), restoring the old value.
class TrashHome {
 public:
  explicit TrashHome(const std::string& data_home) {
    if (const char* old = std::getenv("XDG_DATA_HOME")) old_ = old;
    setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    fs::create_directories(data_home);
  }
  ~TrashHome() {
    if (old_) {
      setenv("XDG_DATA_HOME", old_->c_str(), 1);
    } else {
      unsetenv("XDG_DATA_HOME");
    }
  }
  TrashHome(const TrashHome&) = delete;
  TrashHome& operator=(const TrashHome&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace tg::mirror::testing
