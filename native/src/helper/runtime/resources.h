#pragma once

// The resource table: numbered resources that asynchronous operations hold open (a cancel
// handle, a socket). Closing a resource removes it and tells it, so what waits on it can
// give up.
//
// Thread rule: the runtime's one thread.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

namespace tg::helper {

using ResourceId = std::uint32_t;

class Resource {
 public:
  virtual ~Resource() = default;
  [[nodiscard]] virtual std::string_view name() const noexcept = 0;
  // Called once, when the resource leaves the table through `close`.
  virtual void on_close() {}
};

// A cancel handle: operations that watch it register what to do when it closes.
class CancelHandle final : public Resource {
 public:
  [[nodiscard]] std::string_view name() const noexcept override { return "cancelHandle"; }
  // `cancel` runs when the handle closes; it must not assume the operation is still pending.
  void watch(std::function<void()> cancel) { watchers_.push_back(std::move(cancel)); }
  void on_close() override;

 private:
  std::vector<std::function<void()>> watchers_;
};

class ResourceTable {
 public:
  ResourceId add(std::unique_ptr<Resource> resource);
  // The resource when it is still open, else null.
  [[nodiscard]] Resource* get(ResourceId id) const noexcept;
  // The cancel handle of that number, or null when it is closed, unknown or another kind.
  [[nodiscard]] CancelHandle* cancel_handle(ResourceId id) const noexcept;
  // Closes the resource when it is still open; an unknown number is ignored.
  void close(ResourceId id);
  // Drops every resource without telling them (the runtime is going away).
  void clear() noexcept { resources_.clear(); }
  [[nodiscard]] std::size_t size() const noexcept { return resources_.size(); }

 private:
  std::map<ResourceId, std::unique_ptr<Resource>> resources_;
  ResourceId next_ = 0;
};

}  // namespace tg::helper
