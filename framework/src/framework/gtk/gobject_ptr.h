#pragma once

// Owning references to GObjects: one reference, dropped with the holder.

#include <glib-object.h>

#include <utility>

namespace tg::fw::gtk {

template <class T>
class GObjectPtr {
 public:
  GObjectPtr() = default;
  // Adopts a reference the caller already holds (a "transfer full" result).
  static GObjectPtr adopt(T* object) {
    GObjectPtr out;
    out.object_ = object;
    return out;
  }
  // Takes a new reference of its own.
  static GObjectPtr share(T* object) {
    if (object) g_object_ref(object);
    return adopt(object);
  }
  GObjectPtr(GObjectPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  GObjectPtr& operator=(GObjectPtr&& other) noexcept {
    if (this != &other) {
      reset();
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  GObjectPtr(const GObjectPtr&) = delete;
  GObjectPtr& operator=(const GObjectPtr&) = delete;
  ~GObjectPtr() { reset(); }

  void reset() {
    if (object_) g_object_unref(std::exchange(object_, nullptr));
  }
  [[nodiscard]] T* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  T* object_ = nullptr;
};

}  // namespace tg::fw::gtk
