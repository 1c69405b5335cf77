// Owners for GLib/GObject resources.
//
// Ownership rule: a GObjectPtr holds exactly one strong reference. adopt() takes over a reference
// the caller already owns (the result of a *_new() call); retain() adds one of its own (for a
// borrowed pointer, e.g. a signal argument). Widgets inside a container are owned by the
// container; keep only raw pointers to them.
#pragma once

#include <glib-object.h>

#include <memory>
#include <utility>

namespace quillory::platform::gtk {

template <class T>
class GObjectPtr {
 public:
  GObjectPtr() = default;
  static GObjectPtr adopt(T* owned) { return GObjectPtr(owned); }
  static GObjectPtr retain(T* borrowed) {
    if (borrowed) g_object_ref(borrowed);
    return GObjectPtr(borrowed);
  }
  GObjectPtr(const GObjectPtr& other) : ptr_(other.ptr_) {
    if (ptr_) g_object_ref(ptr_);
  }
  GObjectPtr(GObjectPtr&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  GObjectPtr& operator=(GObjectPtr other) noexcept {
    std::swap(ptr_, other.ptr_);
    return *this;
  }
  ~GObjectPtr() { reset(); }

  void reset() {
    if (auto* p = std::exchange(ptr_, nullptr)) g_object_unref(p);
  }
  T* get() const { return ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }

 private:
  explicit GObjectPtr(T* p) : ptr_(p) {}
  T* ptr_ = nullptr;
};

struct GFreeDeleter {
  void operator()(void* p) const { g_free(p); }
};
// A string the caller must g_free().
using GCharPtr = std::unique_ptr<char, GFreeDeleter>;

struct GErrorDeleter {
  void operator()(GError* e) const { g_error_free(e); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

struct GVariantDeleter {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
// One strong reference to a GVariant. A floating value (fresh from g_variant_new*) must be
// sunk first: GVariantPtr(g_variant_ref_sink(v)).
using GVariantPtr = std::unique_ptr<GVariant, GVariantDeleter>;

struct GVariantIterDeleter {
  void operator()(GVariantIter* i) const { g_variant_iter_free(i); }
};
using GVariantIterPtr = std::unique_ptr<GVariantIter, GVariantIterDeleter>;

}  // namespace quillory::platform::gtk
