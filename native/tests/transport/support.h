#pragma once

// Small helpers for the transport tests: a scratch data folder, an application over it, and a
// builder for request payloads.

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "transport/mod/held.h"
#include "transport/mod/serve.h"

namespace tg::transport::testing {

namespace fs = std::filesystem;

class ScratchFolder {
 public:
  ScratchFolder() {
    char pattern[] = "/tmp/tg-transport-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~ScratchFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A clock the test moves by hand.
struct HandClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  MonotonicClock clock() {
    return [this] { return now; };
  }
  void advance(std::chrono::milliseconds by) { now += by; }
};

// An application whose data folder is a scratch folder, with a table of held replies of its own.
class ScratchApp : public TransportApp {
 public:
  explicit ScratchApp(MonotonicClock clock = &std::chrono::steady_clock::now)
      : replies_(std::move(clock)) {}

  Result<fs::path> app_folder() override {
    if (!folder_error.empty()) return Error{folder_error};
    return data_folder();
  }
  HeldReplies& held_replies() override { return replies_; }
  Result<std::string> execute_disk_op(const std::string& folder, const std::string& body) override {
    executed.push_back(folder + "|" + body);
    return std::string("{\"status\":\"done\"}");
  }
  // Each scan as "folder|root|stamps" ("-" for a text not sent), answered as no folder open.
  Result<std::string> scan_shelf_folder(const std::string& folder,
                                        const std::optional<std::string>& root_id,
                                        const std::optional<std::string>& known) override {
    scanned.push_back(folder + "|" + root_id.value_or("-") + "|" + known.value_or("-"));
    return TransportApp::scan_shelf_folder(folder, root_id, known);
  }

  [[nodiscard]] fs::path data_folder() const { return scratch_.path() / ".tesselgrove"; }
  [[nodiscard]] fs::path files() const { return data_folder() / "files"; }

  std::string folder_error;
  std::vector<std::string> executed;
  std::vector<std::string> scanned;

 private:
  ScratchFolder scratch_;
  HeldReplies replies_;
};

// Builds a payload field by field, little-endian.
class Payload {
 public:
  Payload& u32(std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return *this;
  }
  Payload& u64(std::uint64_t value) {
    for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return *this;
  }
  Payload& text(const std::string& value) {
    u32(static_cast<std::uint32_t>(value.size()));
    return raw(value);
  }
  Payload& raw(const std::string& value) {
    bytes_.insert(bytes_.end(), value.begin(), value.end());
    return *this;
  }
  [[nodiscard]] const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  operator Bytes() const { return bytes_; }  // NOLINT: payloads go where bytes go

 private:
  std::vector<std::uint8_t> bytes_;
};

inline std::string as_text(Bytes bytes) {
  return {bytes.begin(), bytes.end()};
}

inline std::uint64_t u64_at(Bytes bytes, std::size_t at = 0) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | bytes[at + static_cast<std::size_t>(i)];
  return value;
}

// Bytes that differ from page to page, so that a page fetched from the wrong place shows.
inline std::vector<std::uint8_t> patterned(std::size_t size, std::uint32_t seed = 1) {
  std::vector<std::uint8_t> bytes(size);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return bytes;
}

inline const std::string kHex = std::string(64, 'a');
inline const std::string kBytesKey = "b/" + kHex;

}  // namespace tg::transport::testing
