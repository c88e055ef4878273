#pragma once

// The op state: one typed store per runtime from which operation bodies borrow what they
// need. Each kind of record is held at most once. Keys are per-type addresses, so the store
// needs no RTTI (V8 from libnode is built without it).
//
// Thread rule: the runtime's one thread.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

namespace tg::helper {

class OpState {
 public:
  // Puts `value` into the store; a second record of the same type is a defect of the build.
  template <typename T>
  void put(T value) {
    if (find(key<T>()) != nullptr) defect("a record was put into the op state twice");
    slots_.push_back({key<T>(), std::make_unique<Box<T>>(std::move(value))});
  }

  // The record, or null when the run has none (an optional record, such as the network).
  template <typename T>
  [[nodiscard]] T* try_borrow() noexcept {
    auto* holder = find(key<T>());
    return holder == nullptr ? nullptr : &static_cast<Box<T>*>(holder)->value;
  }

  // The record an operation cannot work without; missing means the build is wrong.
  template <typename T>
  [[nodiscard]] T& borrow() {
    T* value = try_borrow<T>();
    if (value == nullptr) defect("an operation borrowed a record the op state does not hold");
    return *value;
  }

 private:
  struct Holder {
    virtual ~Holder() = default;
  };
  template <typename T>
  struct Box final : Holder {
    explicit Box(T v) : value(std::move(v)) {}
    T value;
  };
  template <typename T>
  static const void* key() noexcept {
    static const char tag = 0;
    return &tag;
  }
  Holder* find(const void* k) const noexcept {
    for (const auto& slot : slots_) {
      if (slot.first == k) return slot.second.get();
    }
    return nullptr;
  }
  [[noreturn]] static void defect(const char* what) {
    std::fprintf(stderr, "helper: %s\n", what);
    std::abort();
  }

  std::vector<std::pair<const void*, std::unique_ptr<Holder>>> slots_;
};

}  // namespace tg::helper
