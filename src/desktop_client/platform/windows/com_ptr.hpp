#pragma once

#include <utility>

namespace desktop_client::platform::windows_impl {

// Holds one reference to a COM object and releases it at the end of the scope.
template <typename T>
struct Com {
  Com() = default;
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  Com(Com&& other) noexcept : p(std::exchange(other.p, nullptr)) {}
  Com& operator=(Com&& other) noexcept {
    if (this != &other) reset(std::exchange(other.p, nullptr));
    return *this;
  }
  ~Com() { reset(); }
  T** out() {
    reset();
    return &p;
  }
  T* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
  // Takes over the reference q carries (none: holds nothing).
  void reset(T* q = nullptr) {
    if (p) p->Release();
    p = q;
  }
  // A new reference to q.
  static Com share(T* q) {
    Com c;
    if (q) q->AddRef();
    c.p = q;
    return c;
  }

  T* p = nullptr;
};

}  // namespace desktop_client::platform::windows_impl
