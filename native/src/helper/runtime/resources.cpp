/*
 * Hands out resource numbers, looks them up and closes them, telling a closed resource so that its
 * watchers can cancel.
 */
#include "helper/runtime/resources.h"

namespace tg::helper {

void CancelHandle::on_close() {
  // The list is moved out first: a cancel that calls watch again would otherwise grow the vector
  // being walked.
  auto watchers = std::move(watchers_);
  watchers_.clear();
  for (auto& cancel : watchers) cancel();
}

ResourceId ResourceTable::add(std::unique_ptr<Resource> resource) {
  const ResourceId id = next_++;
  resources_.emplace(id, std::move(resource));
  return id;
}

Resource* ResourceTable::get(ResourceId id) const noexcept {
  auto it = resources_.find(id);
  return it == resources_.end() ? nullptr : it->second.get();
}

// name() stands in for a type check and makes the static_cast valid, so no other Resource may
// answer `cancelHandle`.
CancelHandle* ResourceTable::cancel_handle(ResourceId id) const noexcept {
  Resource* resource = get(id);
  if (resource == nullptr || resource->name() != "cancelHandle") return nullptr;
  return static_cast<CancelHandle*>(resource);
}

void ResourceTable::close(ResourceId id) {
  auto it = resources_.find(id);
  if (it == resources_.end()) return;
  // Out of the table first: a watcher that closes more resources sees a consistent table.
  std::unique_ptr<Resource> resource = std::move(it->second);
  resources_.erase(it);
  resource->on_close();
}

}  // namespace tg::helper
