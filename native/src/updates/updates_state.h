#pragma once

// The managed state `Updates` and the commands update_check and update_install.

#include <mutex>
#include <optional>
#include <string>

#include "updates/service.h"

namespace tg::shell {
class Dispatcher;
}

namespace tg::updates {

class Updates {
 public:
  // The update found by the last successful check, with its verified archive; at most one.
  // Thread rule: any thread, under `mutex`, never across the network or the disk.
  std::mutex mutex;
  std::optional<FoundUpdate> kept;

  // Where a test build's service runs and the key its releases are signed with; the program
  // itself never sets it and asks the service of its host table with the context's key.
  struct TestSource {
    std::string origin;
    std::string pubkey;
    std::chrono::milliseconds limit{10'000};
  };
  void use_test_source(TestSource source) {
    const std::lock_guard lock(mutex);
    test_source_ = std::move(source);
  }
  [[nodiscard]] std::optional<TestSource> test_source() {
    const std::lock_guard lock(mutex);
    return test_source_;
  }

 private:
  std::optional<TestSource> test_source_;
};

void register_update_commands(shell::Dispatcher& dispatcher);

}  // namespace tg::updates
