#pragma once

namespace desktop_client::platform::windows_impl {

// Holds one reference to a COM object and releases it at the end of the scope.
template <typename T>
struct Com {
  Com() = default;
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  ~Com() {
    if (p) p->Release();
  }
  T** out() { return &p; }
  T* operator->() const { return p; }

  T* p = nullptr;
};

}  // namespace desktop_client::platform::windows_impl
