#pragma once

// What the test builds of the program put in the mirror's place on the fast road: a scan of
// "size:<bytes>:<seed>" answers that many bytes of a pattern the page can check, and a scan of
// "slow:<ms>" answers after a wait, so that a page can leave while a worker serves it.

#include <chrono>
#include <string>
#include <thread>

#include "transport/host/attach.h"

namespace tg::transport::testing {

inline std::string stand_in_bytes(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>((i * 31 + (i / 2048) * 7 + seed) & 0xFF);
  }
  return bytes;
}

class StandInMirror final : public host::MirrorRequests {
 public:
  Result<std::string> scan_shelf_folder(const std::string& folder,
                                        const std::optional<std::string>&,
                                        const std::optional<std::string>&) override {
    std::size_t size = 0;
    unsigned seed = 0;
    int waited = 0;
    if (std::sscanf(folder.c_str(), "size:%zu:%u", &size, &seed) == 2) {
      return stand_in_bytes(size, seed);
    }
    if (std::sscanf(folder.c_str(), "slow:%d", &waited) == 1) {
      std::this_thread::sleep_for(std::chrono::milliseconds(waited));
      return std::string("{}");
    }
    return Error{"shelf folder " + folder + " is not open"};
  }
  Result<std::string> execute_disk_op(const std::string& folder, const std::string&) override {
    return Error{"shelf folder " + folder + " is not open"};
  }
};

}  // namespace tg::transport::testing
