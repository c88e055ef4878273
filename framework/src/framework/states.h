#pragma once

// Managed states: one shared object per type, registered once while the application is
// built and looked up by type for as long as it runs. Each state guards its own fields.

#include <memory>
#include <typeindex>
#include <utility>
#include <vector>

namespace tg::fw {

class ManagedStates {
 public:
  // Registers `state` under its type; a second state of the same type replaces nothing and
  // answers false. Thread rule: while the application is being built.
  template <class T>
  bool manage(std::shared_ptr<T> state) {
    if (get<T>()) return false;
    states_.emplace_back(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(state)));
    return true;
  }

  // Thread rule: any thread (the list no longer changes once the application runs).
  template <class T>
  [[nodiscard]] T* get() const {
    for (const auto& [type, state] : states_) {
      if (type == std::type_index(typeid(T))) return static_cast<T*>(state.get());
    }
    return nullptr;
  }

  [[nodiscard]] std::vector<std::type_index> order() const {
    std::vector<std::type_index> out;
    for (const auto& entry : states_) out.push_back(entry.first);
    return out;
  }

 private:
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> states_;
};

}  // namespace tg::fw
