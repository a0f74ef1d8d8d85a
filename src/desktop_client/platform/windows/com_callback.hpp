#pragma once

// One template for every completion and event handler the embedded web view calls back: a
// lambda becomes a COM object of the handler's interface. The lambda runs inside the web
// view's own call frames, so nothing may escape it: a failure ends there with one line and
// the HRESULT E_FAIL.

#include <windows.h>
#include <unknwn.h>

#include <atomic>
#include <exception>
#include <string>
#include <utility>

#include "desktop_client/util/console.hpp"

namespace desktop_client::platform::windows_impl {

template <typename Interface, typename Function, typename Method = decltype(&Interface::Invoke)>
class ComCallback;

template <typename Interface, typename Function, typename... Args>
class ComCallback<Interface, Function, HRESULT (STDMETHODCALLTYPE Interface::*)(Args...)> final
    : public Interface {
 public:
  ComCallback(const IID& iid, Function function, const char* what)
      : iid_(iid), function_(std::move(function)), what_(what) {}

  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override {
    try {
      return function_(args...);
    } catch (const std::exception& e) {
      error_line(std::string("[Window] ") + what_ + ": " + e.what());
    } catch (...) {
      error_line(std::string("[Window] ") + what_ + ": unknown failure");
    }
    return E_FAIL;
  }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid_)) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 private:
  ~ComCallback() = default;

  const IID iid_;
  Function function_;
  const char* what_;
  std::atomic<ULONG> refs_{1};
};

// A handler object holding one reference, which the caller hands on (the web view takes its
// own) and then releases: callback<I>(IID_I, "what", lambda). what names the step in failures.
template <typename Interface, typename Function>
Interface* callback(const IID& iid, const char* what, Function function) {
  return new ComCallback<Interface, Function>(iid, std::move(function), what);
}

}  // namespace desktop_client::platform::windows_impl
