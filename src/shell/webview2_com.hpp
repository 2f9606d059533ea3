#pragma once
// Small COM helpers of the WebView2 shell: a reference that releases itself, handler objects
// whose Invoke runs a function, and an HRESULT as the text of a message.
#include <windows.h>
#include <unknwn.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>

inline std::string hresult_text(HRESULT result) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(result));
  return text;
}

// A COM reference that releases itself.
template <typename Interface>
class Ref {
 public:
  Ref() = default;
  explicit Ref(Interface* held) : held_(held) {}  // takes over a reference
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { reset(); }
  void reset(Interface* held = nullptr) {
    if (held_) held_->Release();
    held_ = held;
  }
  // Keeps a reference of its own to an object borrowed for a call.
  void keep(Interface* borrowed) {
    if (borrowed) borrowed->AddRef();
    reset(borrowed);
  }
  Interface** out() {
    reset();
    return &held_;
  }
  Interface* get() const { return held_; }
  Interface* operator->() const { return held_; }
  explicit operator bool() const { return held_ != nullptr; }

 private:
  Interface* held_ = nullptr;
};

// A completion or event handler object whose Invoke runs a function.
template <typename Interface, const GUID& kIid, typename... Args>
class Handler final : public Interface {
 public:
  explicit Handler(std::function<HRESULT(Args...)> run) : run_(std::move(run)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    if (iid == IID_IUnknown || iid == kIid) {
      *object = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return run_(args...); }

 private:
  std::atomic<ULONG> references_{1};
  std::function<HRESULT(Args...)> run_;
};

// Creates a handler and hands it to `add` (which takes its own reference).
template <typename Interface, const GUID& kIid, typename... Args, typename Add>
HRESULT with_handler(Add add, std::function<HRESULT(Args...)> run) {
  Ref<Interface> handler(new Handler<Interface, kIid, Args...>(std::move(run)));
  return add(handler.get());
}

// The same for a plain function.
template <typename Interface, const GUID& kIid, typename... Args, typename Add>
HRESULT with_handler(Add add, HRESULT (*run)(Args...)) {
  return with_handler<Interface, kIid>(add, std::function<HRESULT(Args...)>(run));
}
