#pragma once

// The one dispatcher both roads call: decodes a request's payload field by field, runs its
// method and writes the answer through the road's writer.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"
#include "transport/mod/answer.h"
#include "transport/mod/held.h"
#include "transport/mod/method.h"

namespace tg::transport {

inline constexpr const char* kNotUtf8 = "a request's text is not UTF-8";

// A scan request's flags: which texts follow the folder's name, in this order.
inline constexpr std::uint32_t kScanRootFollows = 1;   // the root id of an earlier answer
inline constexpr std::uint32_t kScanStampsFollow = 2;  // the stamps the page holds
inline constexpr const char* kUnknownScanFlags =
    "a scan request names flags this shell does not know";

// What a request reaches of the application: the data folder, the held replies and the
// mirror. The run supplies the real one; tests give their own.
// Thread rule: every member may be called from any thread at once.
class TransportApp {
 public:
  virtual ~TransportApp() = default;
  // The data folder (the home folder's `.tesselgrove`), or why there is none.
  [[nodiscard]] virtual Result<std::filesystem::path> app_folder() = 0;
  [[nodiscard]] virtual HeldReplies& held_replies() { return process_held_replies(); }
  // The mirror's scan and disk-operation answers, as JSON text. `known` is the stamps text the
  // page sent, when it sent one.
  [[nodiscard]] virtual Result<std::string> scan_shelf_folder(
      const std::string& folder, const std::optional<std::string>& root_id,
      const std::optional<std::string>& known);
  [[nodiscard]] virtual Result<std::string> execute_disk_op(const std::string& folder,
                                                            const std::string& body);
};

// The data folder in the home folder (see home_folder for the rule).
[[nodiscard]] Result<std::filesystem::path> home_data_folder();

// Serves one request for `source` (a fast-road generation, or kInvokeSource). On failure
// whatever was written has no meaning and the road drops it.
// Thread rule: any thread, several at once; it keeps no state of its own.
[[nodiscard]] Result<void> serve_request(TransportApp& app, std::uint32_t source,
                                         TransportMethod method, Bytes payload,
                                         AnswerWriter& writer);

}  // namespace tg::transport
