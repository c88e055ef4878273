#pragma once

// The road from the hydration service to the page: the request for contents the stored files
// do not hold yet, the asker that hands it on, and the one counter every fetch id comes from.

#include <cstdint>
#include <string>

namespace tg::mirror::hydrate {

// A fetch the page is asked for.
struct FetchRequest {
  std::uint64_t id = 0;  // unique for the life of the process
  std::string folder;    // the shelf folder that holds the placeholder (lower-case normal form)
  std::string sha256;    // the placeholder's content identity
  std::uint64_t size = 0;
};

// Tells the page about a fetch. Thread rule: any thread, several at once.
class FetchAsker {
 public:
  virtual ~FetchAsker() = default;
  // True when the request was handed on (not that anyone listens).
  [[nodiscard]] virtual bool ask(const FetchRequest& request) = 0;
};

// A fresh fetch id. Ids are drawn from one counter for the whole process, so an answer to a
// fetch of an earlier connection never names a fetch of a later one. Thread rule: any thread.
[[nodiscard]] std::uint64_t next_fetch_id() noexcept;

}  // namespace tg::mirror::hydrate
