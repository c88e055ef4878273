// The bytes the page sends on the invoke road, read and served as the program does: the body's
// method code and request id, then the method's own fields through the request reader. The
// stored-file methods reach a scratch data folder of this process, emptied every few hundred
// inputs so that the fuzzer's keys do not pile up.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "transport/mod/invoke.h"

namespace {

class ScratchApp final : public tg::transport::TransportApp {
 public:
  ScratchApp() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tg-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    folder_ = pattern;
  }
  ~ScratchApp() override {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  static ScratchApp& instance() {
    static ScratchApp app;
    return app;
  }
  tg::Result<std::filesystem::path> app_folder() override { return folder_; }
  void empty_now_and_then() {
    if (++runs_ % 256 != 0) return;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder_, ignored))
      std::filesystem::remove_all(entry.path(), ignored);
  }

 private:
  std::filesystem::path folder_;
  unsigned runs_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& app = ScratchApp::instance();
  auto request = tg::transport::read_transport_call(tg::transport::Bytes(data, size));
  if (request) (void)tg::transport::run_transport_call(app, *request);
  app.empty_now_and_then();
  return 0;
}
