// A stand-in WebView2 runtime: EmbeddedBrowserWebView.dll with the environment entry point, and
// the environment, controller, web view and event objects behind it, so that the Windows shell
// runs against it under Wine and a test can act as the page.
//
// Like the real runtime it answers on the calling thread's message loop: the entry point creates a
// message-only window on that thread and every answer and every event is posted to it, so handlers
// run on the UI thread and never inside the call that asked. It records how it was called in
// called.txt beside itself.
//
// The test drives it over a loopback control channel: the port is written to control-port.txt
// beside the DLL; each request is one line of JSON, each answer one line of JSON. Requests that
// touch the web view run on the UI thread (posted to the same window, after whatever the host
// posted before) and are answered when done. See `answer_on_ui` for the requests, and
// `freeze_ui_thread` for stopping that thread as a window that hangs.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <objbase.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shell/webview2_interfaces.hpp"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// ---- Text and memory helpers ----

std::wstring widen(const std::string& text) {
  // An empty string is answered here because MultiByteToWideChar treats a source length of 0 as an
  // error.
  if (text.empty()) return {};
  // The first call only measures. The length is passed explicitly, so no terminator is counted:
  // the two UTF-8 bytes of "é" give 1, and the string is then sized to exactly what the second
  // call fills.
  int length =
      ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                        length);
  return wide;
}

// The reverse of `widen`, in the same two steps: measure, then convert into a string of that size.
// A character outside the basic plane is two wchar_t here and four bytes in the result.
std::string narrow(const std::wstring& text) {
  if (text.empty()) return {};
  // The last two arguments, for a default character, have to be null when the target is CP_UTF8;
  // the call fails otherwise.
  int length = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                     nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(), length,
                        nullptr, nullptr);
  return utf8;
}

// A string the caller frees with CoTaskMemFree, as every WebView2 string getter returns.
HRESULT give_text(const std::wstring& text, LPWSTR* out) {
  if (!out) return E_POINTER;
  // One more unit than the text, for the terminator: "abc" takes 4 units, 8 bytes. The allocator
  // has to be the COM task one, since the receiver releases the block with CoTaskMemFree.
  auto* copy = static_cast<LPWSTR>(::CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  if (!copy) return E_OUTOFMEMORY;
  // Copies size() + 1 units from c_str(), so the terminator comes along and needs no line of its
  // own.
  std::copy(text.c_str(), text.c_str() + text.size() + 1, copy);
  *out = copy;
  return S_OK;
}

// Writes a plain value to an out-parameter after the null check. T is deduced from both arguments
// and they have to agree, which is why callers holding a bool name the type, as in
// `give_value<BOOL>(user_, user)`, and callers holding an int for an enum cast it first.
template <class T>
HRESULT give_value(T value, T* out) {
  if (!out) return E_POINTER;
  *out = value;
  return S_OK;
}

// Standard base64 with padding, used to carry response bodies, which may be arbitrary bytes,
// through the JSON answers of the control channel.
std::string base64(const std::string& bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  std::size_t i = 0;
  // Takes whole groups of three bytes. The test is written as i + 2 < size because size - 2 would
  // wrap around to a huge number for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // Each byte goes through uint8_t first: char may be signed, and a byte such as 0xFF would
    // otherwise spread ones over the higher bits of n.
    auto n = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
             (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) | std::uint8_t(bytes[i + 2]);
    // n holds 24 bits, so n >> 18 is at most 63 and needs no mask; the other three digits do.
    // "Man" becomes "TWFu".
    text += {kDigits[n >> 18], kDigits[(n >> 12) & 63], kDigits[(n >> 6) & 63], kDigits[n & 63]};
  }
  // One byte left over: its 8 bits fill two digits, the second padded with zero bits. "M" is 0x4D,
  // so n is 0x4D0000, the digits are 19 and 16, and the text is "TQ==".
  if (i + 1 == bytes.size()) {
    auto n = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    text += {kDigits[n >> 18], kDigits[(n >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    // Two bytes left over: 16 bits fill three digits and one '=' completes the group. "Ma" becomes
    // "TWE=". With nothing left over neither branch runs and no padding is added.
    auto n = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
             (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8);
    text += {kDigits[n >> 18], kDigits[(n >> 12) & 63], kDigits[(n >> 6) & 63], '='};
  }
  return text;
}

// A filter's URI pattern, where `*` stands for any run of characters.
bool wildcard_match(const std::wstring& pattern, const std::wstring& text) {
  // Greedy matching that remembers the latest `*`: `star` is its place in the pattern (npos while
  // none was met) and `resume` the place in the text up to which it has swallowed characters.
  // Going back to the latest star is enough, because an earlier one has already found the shortest
  // run that lets the part after it match.
  std::size_t p = 0, t = 0, star = std::wstring::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == L'*') {
      // The star is tested before plain equality, so a `*` in the pattern is a wildcard even where
      // the text itself has a `*`. It starts by standing for nothing.
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::wstring::npos) {
      // A mismatch after a star: let the star swallow one more character and try the rest of the
      // pattern again. For "a*c" against "abcc", the first c matches too early; the text goes on,
      // so the star takes "bc" and the last c ends the match.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == L'*') ++p;
  // With the text used up, what is left of the pattern may only be stars, skipped above. "a*"
  // matches "a", while "a*b" does not.
  return p == pattern.size();
}

// The folder of this DLL, not of the program that loaded it: the module is looked up by the
// address of this very function. UNCHANGED_REFCOUNT means that no reference to the module is
// taken, so none has to be given back.
std::filesystem::path own_folder() {
  HMODULE self = nullptr;
  ::GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<LPCWSTR>(&own_folder), &self);
  wchar_t path[MAX_PATH];
  DWORD length = ::GetModuleFileNameW(self, path, MAX_PATH);
  std::wstring text(path, length);
  // Cuts off the file name together with the backslash before it, so callers add names with the
  // path operator `/`.
  return text.substr(0, text.rfind(L'\\'));
}

// ---- COM plumbing ----

// An owning interface pointer.
template <class T>
class Ref {
 public:
  // A default Ref holds null. The accessors, `give` and the destructor all accept that state; only
  // `->` needs an object.
  Ref() = default;
  // Left implicit on purpose: setters such as `put_Content` assign a raw interface pointer
  // straight to a Ref member, and the conversion here takes the reference that the member keeps. A
  // null pointer gives an empty Ref.
  Ref(T* object) : object_(object) {  // NOLINT: takes a reference of its own, like a copy
    if (object_) object_->AddRef();
  }
  Ref(const Ref& other) : Ref(other.object_) {}
  // The source is left null, so its destructor releases nothing and the count stays as it was.
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  // Takes its argument by value, so copy and move assignment share this one function. After the
  // swap, `other` holds the old object and releases it on the way out, after the new one is in
  // place; assigning a Ref to itself therefore cannot drop the last reference midway.
  Ref& operator=(Ref other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~Ref() {
    if (object_) object_->Release();
  }
  // Owns `object` without adding a reference (a new object's first one).
  static Ref adopt(T* object) {
    // Going through the pointer constructor would add a second reference and the object would
    // never be freed, so the pointer is set directly.
    Ref ref;
    ref.object_ = object;
    return ref;
  }
  T* get() const { return object_; }
  T* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // Hands a reference to an out-parameter.
  HRESULT give(T** out) const {
    // An empty Ref gives null together with S_OK. That is how getters such as `get_Content` and
    // `get_Response` report a property nobody has set.
    if (!out) return E_POINTER;
    *out = object_;
    if (object_) object_->AddRef();
    return S_OK;
  }

 private:
  T* object_ = nullptr;
};

// Creates an object and holds it by the reference it is born with (`references_` starts at 1), so
// that dropping the last Ref deletes it.
template <class T, class... Args>
Ref<T> make(Args&&... args) {
  return Ref<T>::adopt(new T(std::forward<Args>(args)...));
}

// Reference counting and QueryInterface for an object implementing `Interface`; `ids` are the IIDs
// it answers besides IUnknown (an interface and the ones it derives from).
template <class Interface>
class Com : public Interface {
 public:
  // A copy would carry over a reference count that belongs to the holders of another object.
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    // The out-parameter is set to null before the IID is checked, so a refused caller never sees a
    // stale pointer.
    if (!object) return E_POINTER;
    *object = nullptr;
    // IUnknown is answered for each object without being listed in `ids_`. All listed IIDs get the
    // same pointer, which holds because they are `Interface` itself or interfaces it derives from
    // in a single line.
    if (iid != IID_IUnknown && !answers(iid)) return E_NOINTERFACE;
    *object = static_cast<Interface*>(this);
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  // The count is decremented once and the result kept in a local: after `delete this` no member
  // may be read, not even for the return value.
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  // `ids` has to name each IID the host may ask for, the older versions of a derived interface
  // included; `WebMessageArgs` lists two for that reason.
  explicit Com(std::vector<GUID> ids) : ids_(std::move(ids)) {}
  // Virtual, so that `delete this` in `Release`, which knows only this base, runs the destructor
  // of the complete object and releases the Refs it holds.
  virtual ~Com() = default;

 private:
  bool answers(REFIID iid) const {
    for (const GUID& id : ids_)
      if (iid == id) return true;
    return false;
  }
  // Starts at 1, the reference of whoever created the object. `make` adopts it, and methods that
  // write `new ...` straight into an out-parameter pass it to the caller. Atomic, so that the
  // count holds when references are dropped from different threads.
  std::atomic<ULONG> references_{1};
  std::vector<GUID> ids_;
};

// The handlers registered for one event; a token removes one. Raising goes over a copy, so a
// handler may remove itself or others while it runs.
template <class Handler>
class Handlers {
 public:
  // The counter belongs to the web view and is shared by all its events, so a token from one event
  // never matches an entry of another. Counting starts at 1, which leaves 0 for a token that was
  // never filled in.
  HRESULT add(Handler* handler, EventRegistrationToken* token, std::int64_t& next_token) {
    if (!handler || !token) return E_POINTER;
    token->value = ++next_token;
    list_.emplace_back(token->value, Ref<Handler>(handler));
    return S_OK;
  }
  HRESULT remove(EventRegistrationToken token) {
    // A token that is unknown or already removed matches nothing, and the answer is still S_OK.
    std::erase_if(list_, [&](const auto& entry) { return entry.first == token.value; });
    return S_OK;
  }
  template <class... Args>
  void raise(Args... args) const {
    // The copies hold references of their own, so a handler that removes itself stays alive until
    // its Invoke has returned. It also means that a handler removed by an earlier one is still
    // called in this round, and one added meanwhile waits for the next.
    std::vector<Ref<Handler>> now;
    for (const auto& entry : list_) now.push_back(entry.second);
    // Handlers run here one after the other, in the order they were added, and what they return is
    // ignored. The event arguments are only borrowed: the caller of `raise` keeps them alive and
    // reads the outcome from them afterwards.
    for (const auto& handler : now) handler->Invoke(args...);
  }

 private:
  std::vector<std::pair<std::int64_t, Ref<Handler>>> list_;
};

// A registration for an event the stand-in never raises: the host gets a token, as from the
// runtime.
HRESULT accept_registration(IUnknown* handler, EventRegistrationToken* token,
                            std::int64_t& next_token) {
  // Makes the same null checks and draws from the same counter as `Handlers::add`, so the host
  // cannot tell the two apart by the token. The handler is only compared with null: no reference
  // is taken and nothing is called through it, which is why callers may reinterpret_cast any
  // handler type to IUnknown.
  if (!handler || !token) return E_POINTER;
  token->value = ++next_token;
  return S_OK;
}

// ---- The stage: what the runtime keeps for the life of the process ----

constexpr UINT kRunTask = WM_APP + 1;  // lParam: a heap std::function<void()> to run and delete
// Posted by `Deferral::Complete`. Its arrival in the queue is what makes the wait in
// `Stage::wait_for` return and compare the counters again.
constexpr UINT kWake = WM_APP + 2;     // nothing to do; ends a wait for deferrals

// One message from the host, with the method it came through: "json" from PostWebMessageAsJson,
// "string" from PostWebMessageAsString. The text is UTF-8, ready for the control channel's answer.
struct HostMessage {
  std::string kind;  // "json" or "string"
  std::string text;
};

// Named ahead because the stage holds Refs to both, while the web view in turn keeps a reference
// to the stage.
class Controller;
class WebView;

// The meeting point of the two threads. The UI thread owns the window, the controller and the web
// view; the control thread reaches those by handing work to `post`. Host messages are the
// exception: they are shared directly, under `mutex`.
class Stage {
 public:
  // Runs `task` on the UI thread later, from its message loop; false when that thread is gone.
  bool post(std::function<void()> task) const {
    // A window message carries just two integers, so the task travels as a heap pointer in lParam.
    // Once posted it belongs to `stage_window_procedure`, which deletes it; if posting fails it is
    // still owned here and is deleted below.
    auto* heap = new std::function<void()>(std::move(task));
    if (::PostMessageW(window, kRunTask, 0, reinterpret_cast<LPARAM>(heap))) return true;
    delete heap;
    return false;
  }

  // Waits, dispatching the UI thread's messages, until every deferral taken for an event is
  // completed; the real runtime gives up after a while too.
  struct Deferrals {
    // Counters rather than a list, since the wait only has to compare two numbers. They are atomic
    // because a host may complete a deferral from another thread than the one that waits.
    std::atomic<int> taken{0};
    std::atomic<int> completed{0};
  };
  void wait_for(const Deferrals& deferrals) const {
    // The deadline is fixed once and the remaining time worked out anew in each round, so a steady
    // flow of messages cannot stretch the wait beyond ten seconds.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // With no deferral taken this is 0 < 0, and the function returns at once without dispatching
    // anything. Deferrals therefore have to be taken while the event's handlers run, or during
    // this wait.
    while (deferrals.completed < deferrals.taken) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // Out of time: the caller goes on with whatever the handlers have set so far.
      // MWMO_INPUTAVAILABLE in the wait below makes it return for messages already in the queue
      // that an earlier peek has seen; without it such a message could leave the thread asleep.
      if (left <= 0ms) return;
      ::MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(left.count()), QS_ALLINPUT,
                                    MWMO_INPUTAVAILABLE);
      MSG message;
      // The counters are compared before each message, so dispatching stops as soon as the last
      // deferral completes and the remaining messages are left to the host's own loop.
      while (deferrals.completed < deferrals.taken &&
             ::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        // PeekMessage has taken the quit message out of the queue. It is posted again with its
        // exit code, since the host's loop would otherwise never learn that it should end.
        if (message.message == WM_QUIT) {  // for the loop that owns the thread
          ::PostQuitMessage(static_cast<int>(message.wParam));
          return;
        }
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
      }
    }
  }

  // Messages the host posted to the page; the control thread reads them.
  void record_host_message(std::string kind, std::string text) {
    {
      // The lock ends with this block, before the notification, so the control thread that wakes
      // up does not run straight into a mutex still held here.
      std::lock_guard lock(mutex);
      host_messages.push_back({std::move(kind), std::move(text)});
    }
    changed.notify_all();
  }

  // The target of each posted task and wake-up. It has to be set before the control thread starts,
  // because that thread posts to it.
  HWND window = nullptr;  // message-only, on the UI thread
  // The DLL's own folder, where the control port is published.
  std::filesystem::path folder;

  // The newest controller and its web view; used on the UI thread only.
  Ref<Controller> controller;
  // Empty until the first controller task has run. The references keep both objects available to
  // the control channel even after the host has released its own.
  Ref<WebView> webview;

  // `changed` is signalled after each recorded message, and `answer_messages` waits on it with
  // this mutex.
  std::mutex mutex;
  std::condition_variable changed;
  // Only ever appended to. Reading moves the index below instead of erasing, so the unread
  // messages are the ones from `host_messages_read` to the end.
  std::vector<HostMessage> host_messages;  // guarded by `mutex`
  std::size_t host_messages_read = 0;      // guarded by `mutex`

  // Set while the UI thread runs; reset while a test holds it stopped (see freeze_ui_thread).
  HANDLE thawed = ::CreateEventW(nullptr, TRUE, TRUE, nullptr);
};

// Read and written in `stage_for_this_thread` alone, without a lock, so environment requests are
// expected from one thread. The stage must outlive everything, because the detached control thread
// and each web view and environment hold plain references to it.
Stage* g_stage = nullptr;  // created by the first environment request, never freed

// The receiving end of `Stage::post`. It runs whenever some loop on the UI thread dispatches
// messages: the host's own, or the one inside `Stage::wait_for`, so a task can run while an event
// is still waiting for its deferrals.
LRESULT CALLBACK stage_window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kRunTask) {
    // Ownership is taken before the task runs, so the heap function is deleted whichever way the
    // call ends.
    std::unique_ptr<std::function<void()>> task(reinterpret_cast<std::function<void()>*>(lparam));
    (*task)();
    return 0;
  }
  if (message == kWake) return 0;
  return ::DefWindowProcW(window, message, wparam, lparam);
}

// ---- Objects the events hand out ----

class Deferral final : public Com<ICoreWebView2Deferral> {
 public:
  // Counts itself as taken on construction, so the number is right before the host even holds the
  // pointer. From then on the event waits for this deferral until `Complete` is called; releasing
  // it without completing leaves the wait to run to its deadline.
  Deferral(std::shared_ptr<Stage::Deferrals> deferrals, HWND wake)
      : Com({kIidDeferral}), deferrals_(std::move(deferrals)), wake_(wake) {
    ++deferrals_->taken;
  }
  HRESULT STDMETHODCALLTYPE Complete() override {
    // The exchange lets just the first call through. A second one would push `completed` up for a
    // deferral that was never finished and end the wait while another is still open.
    if (completed_.exchange(true)) return S_OK;
    // Counted before the wake-up is posted: the waiting thread compares the counters when the
    // message arrives and has to find the new value.
    ++deferrals_->completed;
    ::PostMessageW(wake_, kWake, 0, 0);
    return S_OK;
  }

 private:
  // Shared rather than borrowed, since the host may hold a deferral beyond the ten seconds the
  // event waits and complete it after the event's own objects are gone.
  std::shared_ptr<Stage::Deferrals> deferrals_;
  HWND wake_;
  std::atomic<bool> completed_{false};
};

// What an event with deferrals shares with the stage that raised it.
struct DeferralSource {
  // Each call makes a new deferral, and its first reference goes to the caller. All deferrals of
  // one event count in the same pair of numbers.
  HRESULT take(ICoreWebView2Deferral** out) const {
    if (!out) return E_POINTER;
    *out = new Deferral(deferrals, wake);
    return S_OK;
  }
  // Copies of a source share these counters. That is what lets the web view hand one copy to the
  // event arguments and wait on the one it kept.
  std::shared_ptr<Stage::Deferrals> deferrals = std::make_shared<Stage::Deferrals>();
  // Null until `WebView::deferral_source` fills in the stage's window; a deferral posts its
  // wake-up there.
  HWND wake = nullptr;
};

class File final : public Com<ICoreWebView2File> {
 public:
  explicit File(std::wstring path) : Com({kIidFile}), path_(std::move(path)) {}
  HRESULT STDMETHODCALLTYPE get_Path(LPWSTR* path) override { return give_text(path_, path); }

 private:
  std::wstring path_;
};

class ObjectCollection final : public Com<ICoreWebView2ObjectCollectionView> {
 public:
  // Keeps the items as IUnknown, as the interface hands them out; the host asks each one for the
  // interface it wants. The collection holds a reference to each item for as long as it lives.
  explicit ObjectCollection(std::vector<Ref<IUnknown>> items)
      : Com({kIidObjectCollectionView}), items_(std::move(items)) {}
  HRESULT STDMETHODCALLTYPE get_Count(UINT32* value) override {
    return give_value(static_cast<UINT32>(items_.size()), value);
  }
  HRESULT STDMETHODCALLTYPE GetValueAtIndex(UINT32 index, IUnknown** value) override {
    if (!value) return E_POINTER;
    // Covers the empty collection too, where even index 0 is out of range.
    if (index >= items_.size()) return E_INVALIDARG;
    return items_[index].give(value);
  }

 private:
  std::vector<Ref<IUnknown>> items_;
};

// A request's headers: a plain list (the stand-in's requests carry none unless the host sets some).
class RequestHeaders final : public Com<ICoreWebView2HttpRequestHeaders> {
 public:
  RequestHeaders() : Com({kIidHttpRequestHeaders}) {}
  HRESULT STDMETHODCALLTYPE GetHeader(LPCWSTR name, LPWSTR* value) override {
    if (!name) return E_INVALIDARG;
    // Header names compare without regard to case, so "range" finds "Range".
    for (const auto& [key, text] : headers_)
      if (::lstrcmpiW(key.c_str(), name) == 0) return give_text(text, value);
    return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
  }
  HRESULT STDMETHODCALLTYPE GetHeaders(LPCWSTR,
                                       ICoreWebView2HttpHeadersCollectionIterator**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Contains(LPCWSTR name, BOOL* contains) override {
    if (!name) return E_INVALIDARG;
    // Looks for the same match as `GetHeader`, but a missing name is an ordinary FALSE with S_OK
    // here instead of an error.
    BOOL found = FALSE;
    for (const auto& entry : headers_) found = found || ::lstrcmpiW(entry.first.c_str(), name) == 0;
    return give_value(found, contains);
  }
  HRESULT STDMETHODCALLTYPE SetHeader(LPCWSTR name, LPCWSTR value) override {
    if (!name || !value) return E_INVALIDARG;
    // Removing first keeps at most one entry for a name, whatever its case was. The new value goes
    // to the end of the list, so the order follows the latest setting.
    RemoveHeader(name);
    headers_.emplace_back(name, value);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RemoveHeader(LPCWSTR name) override {
    if (!name) return E_INVALIDARG;
    std::erase_if(headers_,
                  [&](const auto& entry) { return ::lstrcmpiW(entry.first.c_str(), name) == 0; });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetIterator(ICoreWebView2HttpHeadersCollectionIterator**) override {
    return E_NOTIMPL;
  }

 private:
  std::vector<std::pair<std::wstring, std::wstring>> headers_;
};

// A response's headers, kept as the raw text the host gave ("Name: value" lines).
class ResponseHeaders final : public Com<ICoreWebView2HttpResponseHeaders> {
 public:
  // The text is stored as given and not checked. Lookups parse it afresh each time, so there is no
  // second form that could drift away from what `raw` reports to the test.
  explicit ResponseHeaders(std::wstring raw)
      : Com({kIidHttpResponseHeaders}), raw_(std::move(raw)) {}
  const std::wstring& raw() const { return raw_; }
  HRESULT STDMETHODCALLTYPE AppendHeader(LPCWSTR name, LPCWSTR value) override {
    if (!name || !value) return E_INVALIDARG;
    // The line break goes between entries, not after the last: "A: 1" followed by B with value 2
    // gives "A: 1\r\nB: 2".
    if (!raw_.empty()) raw_ += L"\r\n";
    raw_ += std::wstring(name) + L": " + value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Contains(LPCWSTR name, BOOL* contains) override {
    if (!name) return E_INVALIDARG;
    return give_value(find(name) ? TRUE : FALSE, contains);
  }
  HRESULT STDMETHODCALLTYPE GetHeader(LPCWSTR name, LPWSTR* value) override {
    if (!name) return E_INVALIDARG;
    auto found = find(name);
    return found ? give_text(*found, value) : HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
  }
  HRESULT STDMETHODCALLTYPE GetHeaders(LPCWSTR,
                                       ICoreWebView2HttpHeadersCollectionIterator**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetIterator(ICoreWebView2HttpHeadersCollectionIterator**) override {
    return E_NOTIMPL;
  }

 private:
  // Goes through the raw text line by line and returns the value of the first line whose name
  // matches. nullopt means no such header, which differs from a header with an empty value.
  std::optional<std::wstring> find(const std::wstring& name) const {
    std::size_t start = 0;
    // `start` may equal the size, when the text ends with a line feed. substr then gives an empty
    // line, which has no colon and is skipped; the missing line feed ends the loop.
    while (start <= raw_.size()) {
      std::size_t end = raw_.find(L'\n', start);
      std::wstring line =
          raw_.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
      // Lines are split at the line feed alone, so both "\r\n" and "\n" separate headers; the
      // carriage return of the former is dropped here.
      if (!line.empty() && line.back() == L'\r') line.pop_back();
      std::size_t colon = line.find(L':');
      // A line without a colon cannot name a header and is passed over. The first colon splits the
      // line, so a value such as a URL may contain more of them.
      if (colon != std::wstring::npos &&
          ::lstrcmpiW(line.substr(0, colon).c_str(), name.c_str()) == 0) {
        std::size_t value = line.find_first_not_of(L" \t", colon + 1);
        // Blanks between the colon and the value are left out. When nothing but blanks follows, as
        // in "B: ", the result is an empty string and not a missing header.
        return value == std::wstring::npos ? std::wstring() : line.substr(value);
      }
      if (end == std::wstring::npos) break;
      start = end + 1;
    }
    return std::nullopt;
  }
  std::wstring raw_;
};

class Request final : public Com<ICoreWebView2WebResourceRequest> {
 public:
  // The header list is made together with the request and never replaced, so `get_Headers` gives
  // the same object each time and needs no null check on it.
  Request(std::wstring uri, std::wstring method)
      : Com({kIidWebResourceRequest}),
        uri_(std::move(uri)),
        method_(std::move(method)),
        headers_(make<RequestHeaders>()) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return give_text(uri_, uri); }
  HRESULT STDMETHODCALLTYPE put_Uri(LPCWSTR uri) override {
    // Assigns and then answers S_OK through the comma operator. Null is turned away first, because
    // a wstring cannot be assigned from a null pointer.
    return uri ? (uri_ = uri, S_OK) : E_INVALIDARG;
  }
  HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* method) override {
    return give_text(method_, method);
  }
  HRESULT STDMETHODCALLTYPE put_Method(LPCWSTR method) override {
    return method ? (method_ = method, S_OK) : E_INVALIDARG;
  }
  HRESULT STDMETHODCALLTYPE get_Content(IStream** content) override {
    return content_.give(content);
  }
  HRESULT STDMETHODCALLTYPE put_Content(IStream* content) override {
    // The raw pointer turns into a Ref, which takes a reference of its own; the stream held before
    // is released. Null clears the content.
    content_ = content;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpRequestHeaders** headers) override {
    // Written out by hand instead of through `Ref::give`, whose out-parameter would have to be a
    // pointer to the concrete class rather than to its interface. The caller receives a reference
    // of its own.
    if (!headers) return E_POINTER;
    *headers = headers_.get();
    headers_->AddRef();
    return S_OK;
  }

 private:
  std::wstring uri_, method_;
  Ref<IStream> content_;
  Ref<RequestHeaders> headers_;
};

class Response final : public Com<ICoreWebView2WebResourceResponse> {
 public:
  // `content` may be null, for a response without a body. The stream is referenced, not read, at
  // this point; reading waits until `describe`.
  Response(IStream* content, int status, std::wstring reason, std::wstring headers)
      : Com({kIidWebResourceResponse}),
        content_(content),
        status_(status),
        reason_(std::move(reason)),
        headers_(make<ResponseHeaders>(std::move(headers))) {}
  HRESULT STDMETHODCALLTYPE get_Content(IStream** content) override {
    return content_.give(content);
  }
  HRESULT STDMETHODCALLTYPE put_Content(IStream* content) override {
    content_ = content;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpResponseHeaders** headers) override {
    if (!headers) return E_POINTER;
    *headers = headers_.get();
    headers_->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_StatusCode(int* status) override {
    return give_value(status_, status);
  }
  HRESULT STDMETHODCALLTYPE put_StatusCode(int status) override {
    status_ = status;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ReasonPhrase(LPWSTR* reason) override {
    return give_text(reason_, reason);
  }
  HRESULT STDMETHODCALLTYPE put_ReasonPhrase(LPCWSTR reason) override {
    return reason ? (reason_ = reason, S_OK) : E_INVALIDARG;
  }

  // What the page would receive: the body read from the stream's current position, as the runtime
  // reads it.
  json describe() const {
    // Reading moves the stream's position, so a second call on the same response finds only what
    // is left, normally nothing. `page_requests` calls this once for each request.
    std::string body;
    if (content_) {
      char chunk[65536];
      ULONG got = 0;
      // A stream may report its end with S_FALSE, which SUCCEEDED accepts, so the byte count is
      // what ends the loop. A failing read also ends it, and what had been read until then is the
      // body.
      while (SUCCEEDED(content_->Read(chunk, sizeof chunk, &got)) && got > 0)
        body.append(chunk, got);
    }
    return {{"status", status_},
            {"reason", narrow(reason_)},
            {"headers", narrow(headers_->raw())},
            {"body_base64", base64(body)}};
  }

 private:
  Ref<IStream> content_;
  int status_;
  std::wstring reason_;
  Ref<ResponseHeaders> headers_;
};

// ---- Event arguments ----

class NavigationArgs final : public Com<ICoreWebView2NavigationStartingEventArgs> {
 public:
  // Handlers answer through `put_Cancel`, and `WebView::page_navigates` reads the result with
  // `cancelled` after they have all run. With several handlers, the last one to set the flag
  // decides.
  NavigationArgs(std::wstring uri, bool user, UINT64 id)
      : Com({kIidNavigationStartingEventArgs}), uri_(std::move(uri)), user_(user), id_(id) {}
  bool cancelled() const { return cancel_; }
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return give_text(uri_, uri); }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* user) override {
    return give_value<BOOL>(user_, user);
  }
  HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* redirected) override {
    return give_value<BOOL>(FALSE, redirected);
  }
  HRESULT STDMETHODCALLTYPE get_RequestHeaders(ICoreWebView2HttpRequestHeaders** headers) override {
    // A new empty list for each call: what the host sets on it is not kept with the event.
    if (!headers) return E_POINTER;
    *headers = new RequestHeaders();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* cancel) override {
    return give_value<BOOL>(cancel_, cancel);
  }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override {
    cancel_ = cancel != FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override { return give_value(id_, id); }

 private:
  std::wstring uri_;
  bool user_;
  UINT64 id_;
  bool cancel_ = false;
};

class NewWindowArgs final : public Com<ICoreWebView2NewWindowRequestedEventArgs> {
 public:
  // The host's answer is collected in `handled_` and `new_window_`. Both are read after the
  // deferrals are done, so a handler may take a deferral, return, and set them later.
  NewWindowArgs(std::wstring uri, bool user, DeferralSource deferrals)
      : Com({kIidNewWindowRequestedEventArgs}),
        uri_(std::move(uri)),
        user_(user),
        deferrals_(std::move(deferrals)) {}
  bool handled() const { return handled_; }
  bool has_new_window() const { return static_cast<bool>(new_window_); }
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return give_text(uri_, uri); }
  HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2* window) override {
    new_window_ = window;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2** window) override {
    return new_window_.give(window);
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override {
    handled_ = handled != FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* handled) override {
    return give_value<BOOL>(handled_, handled);
  }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* user) override {
    return give_value<BOOL>(user_, user);
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** deferral) override {
    return deferrals_.take(deferral);
  }
  HRESULT STDMETHODCALLTYPE get_WindowFeatures(ICoreWebView2WindowFeatures** features) override {
    // The pointer is cleared before the refusal, so a caller that overlooks the result does not
    // use an uninitialised one.
    if (features) *features = nullptr;
    return E_NOTIMPL;
  }

 private:
  std::wstring uri_;
  bool user_;
  DeferralSource deferrals_;
  bool handled_ = false;
  Ref<ICoreWebView2> new_window_;
};

class PermissionArgs final : public Com<ICoreWebView2PermissionRequestedEventArgs> {
 public:
  // `kind` is the number from the test's request, kept as an int and cast to the enum when the
  // host asks for it, so a test can also send kinds the header does not name.
  PermissionArgs(std::wstring uri, int kind, bool user, DeferralSource deferrals)
      : Com({kIidPermissionRequestedEventArgs}),
        uri_(std::move(uri)),
        kind_(kind),
        user_(user),
        deferrals_(std::move(deferrals)) {}
  int state() const { return state_; }
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return give_text(uri_, uri); }
  HRESULT STDMETHODCALLTYPE get_PermissionKind(COREWEBVIEW2_PERMISSION_KIND* kind) override {
    return give_value(static_cast<COREWEBVIEW2_PERMISSION_KIND>(kind_), kind);
  }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* user) override {
    return give_value<BOOL>(user_, user);
  }
  HRESULT STDMETHODCALLTYPE get_State(COREWEBVIEW2_PERMISSION_STATE* state) override {
    return give_value(static_cast<COREWEBVIEW2_PERMISSION_STATE>(state_), state);
  }
  HRESULT STDMETHODCALLTYPE put_State(COREWEBVIEW2_PERMISSION_STATE state) override {
    state_ = state;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** deferral) override {
    return deferrals_.take(deferral);
  }

 private:
  std::wstring uri_;
  int kind_;
  bool user_;
  DeferralSource deferrals_;
  // Stays at the default unless a handler decides. `page_asks_permission` returns this number, so
  // a test can tell an undecided request from an allowed or denied one.
  int state_ = COREWEBVIEW2_PERMISSION_STATE_DEFAULT;
};

class ProcessFailedArgs final : public Com<ICoreWebView2ProcessFailedEventArgs> {
 public:
  explicit ProcessFailedArgs(int kind) : Com({kIidProcessFailedEventArgs}), kind_(kind) {}
  HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* kind) override {
    return give_value(static_cast<COREWEBVIEW2_PROCESS_FAILED_KIND>(kind_), kind);
  }

 private:
  int kind_;
};

class ResourceArgs final : public Com<ICoreWebView2WebResourceRequestedEventArgs> {
 public:
  // Carries the request to the host and the host's response back. `page_requests` reads the
  // response once the deferrals are done.
  ResourceArgs(Ref<Request> request, int context, DeferralSource deferrals)
      : Com({kIidWebResourceRequestedEventArgs}),
        request_(std::move(request)),
        context_(context),
        deferrals_(std::move(deferrals)) {}
  // An empty Ref here means that the host was asked but gave no response.
  const Ref<ICoreWebView2WebResourceResponse>& response() const { return response_; }
  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) override {
    if (!request) return E_POINTER;
    *request = request_.get();
    request_->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** response) override {
    return response_.give(response);
  }
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) override {
    response_ = response;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** deferral) override {
    return deferrals_.take(deferral);
  }
  HRESULT STDMETHODCALLTYPE
  get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* context) override {
    return give_value(static_cast<COREWEBVIEW2_WEB_RESOURCE_CONTEXT>(context_), context);
  }

 private:
  Ref<Request> request_;
  int context_;
  DeferralSource deferrals_;
  Ref<ICoreWebView2WebResourceResponse> response_;
};

class WebMessageArgs final : public Com<ICoreWebView2WebMessageReceivedEventArgs2> {
 public:
  // The message stays as the JSON text the page sent and is widened or parsed when the host asks.
  // Both IIDs are listed because the event hands out the first version of the interface and the
  // host gets to the attached objects by asking for the second.
  WebMessageArgs(std::wstring source, std::string json_text, Ref<ObjectCollection> objects)
      : Com({kIidWebMessageReceivedEventArgs, kIidWebMessageReceivedEventArgs2}),
        source_(std::move(source)),
        json_text_(std::move(json_text)),
        objects_(std::move(objects)) {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) override {
    return give_text(source_, source);
  }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* text) override {
    return give_text(widen(json_text_), text);
  }
  // Like the runtime: only a message that is a JSON string has a string form.
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* text) override {
    if (!text) return E_POINTER;
    *text = nullptr;
    // The last argument turns exceptions off: text that does not parse gives a discarded value,
    // which is not a string, and so ends in the same E_INVALIDARG as an object or a number. The
    // text "hi" with its quotes gives hi without them.
    json message = json::parse(json_text_, nullptr, false);
    if (!message.is_string()) return E_INVALIDARG;
    return give_text(widen(message.get<std::string>()), text);
  }
  HRESULT STDMETHODCALLTYPE
  get_AdditionalObjects(ICoreWebView2ObjectCollectionView** objects) override {
    // `page_posts` passes a collection even when no files are attached, so the host gets an empty
    // collection and not null.
    if (!objects) return E_POINTER;
    *objects = objects_.get();
    objects_->AddRef();
    return S_OK;
  }

 private:
  std::wstring source_;
  std::string json_text_;
  Ref<ObjectCollection> objects_;
};

// ---- Settings, web view, controller, environment ----

class Settings final : public Com<ICoreWebView2Settings> {
 public:
  // The properties by name, in the interface's order.
  static constexpr std::array<const char*, 9> kNames = {
      "IsScriptEnabled",       "IsWebMessageEnabled",  "AreDefaultScriptDialogsEnabled",
      "IsStatusBarEnabled",    "AreDevToolsEnabled",   "AreDefaultContextMenusEnabled",
      "AreHostObjectsAllowed", "IsZoomControlEnabled", "IsBuiltInErrorPageEnabled"};
  // Positions in both `values_` and `kNames`, so the order here has to match the order of the
  // names above. If the two drift apart, `describe` reports a setting under another one's name.
  enum Index {
    kScript,
    kWebMessage,
    kScriptDialogs,
    kStatusBar,
    kDevTools,
    kContextMenus,
    kHostObjects,
    kZoom,
    kErrorPage
  };

  // The array is zero from its initialiser and then filled, so a setting the host never touches is
  // reported as on.
  Settings() : Com({kIidSettings}) { values_.fill(TRUE); }  // the runtime's defaults: all on
  bool on(Index index) const { return values_[index] != FALSE; }
  json describe() const {
    json all = json::object();
    // Compared with FALSE to get a JSON true or false; the BOOL itself would appear as a number.
    for (std::size_t i = 0; i < kNames.size(); ++i) all[kNames[i]] = values_[i] != FALSE;
    return all;
  }

  HRESULT STDMETHODCALLTYPE get_IsScriptEnabled(BOOL* value) override {
    return get(kScript, value);
  }
  HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL value) override { return put(kScript, value); }
  HRESULT STDMETHODCALLTYPE get_IsWebMessageEnabled(BOOL* value) override {
    return get(kWebMessage, value);
  }
  HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL value) override {
    return put(kWebMessage, value);
  }
  HRESULT STDMETHODCALLTYPE get_AreDefaultScriptDialogsEnabled(BOOL* value) override {
    return get(kScriptDialogs, value);
  }
  HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL value) override {
    return put(kScriptDialogs, value);
  }
  HRESULT STDMETHODCALLTYPE get_IsStatusBarEnabled(BOOL* value) override {
    return get(kStatusBar, value);
  }
  HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL value) override {
    return put(kStatusBar, value);
  }
  HRESULT STDMETHODCALLTYPE get_AreDevToolsEnabled(BOOL* value) override {
    return get(kDevTools, value);
  }
  HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL value) override {
    return put(kDevTools, value);
  }
  HRESULT STDMETHODCALLTYPE get_AreDefaultContextMenusEnabled(BOOL* value) override {
    return get(kContextMenus, value);
  }
  HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL value) override {
    return put(kContextMenus, value);
  }
  HRESULT STDMETHODCALLTYPE get_AreHostObjectsAllowed(BOOL* value) override {
    return get(kHostObjects, value);
  }
  HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL value) override {
    return put(kHostObjects, value);
  }
  HRESULT STDMETHODCALLTYPE get_IsZoomControlEnabled(BOOL* value) override {
    return get(kZoom, value);
  }
  HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL value) override {
    return put(kZoom, value);
  }
  HRESULT STDMETHODCALLTYPE get_IsBuiltInErrorPageEnabled(BOOL* value) override {
    return get(kErrorPage, value);
  }
  HRESULT STDMETHODCALLTYPE put_IsBuiltInErrorPageEnabled(BOOL value) override {
    return put(kErrorPage, value);
  }

 private:
  HRESULT get(Index index, BOOL* value) const { return give_value(values_[index], value); }
  HRESULT put(Index index, BOOL value) {
    // Stores just TRUE or FALSE, whatever non-zero value the host passes: 2 reads back as 1.
    values_[index] = value ? TRUE : FALSE;
    return S_OK;
  }
  std::array<BOOL, kNames.size()> values_{};
};

// Two sides meet here. The `page_...` methods act as the page: they build event arguments, raise
// the event, wait for deferrals where the event has them and return what the host decided. The
// interface methods below are what the host calls; they register handlers or record the call for
// `describe`. Apart from recording host messages nothing is locked, so all of it belongs on the UI
// thread.
class WebView final : public Com<ICoreWebView2> {
 public:
  explicit WebView(Stage& stage)
      : Com({kIidCoreWebView2}), stage_(stage), settings_(make<Settings>()) {}

  // ---- What the page does (the control channel), on the UI thread ----

  bool page_navigates(const std::wstring& uri, bool user, bool frame) {
    // Ids start at 1 and are shared by page and frame navigations, so no two navigations of a web
    // view have the same one.
    auto args = make<NavigationArgs>(uri, user, ++navigation_ids_);
    (frame ? frame_navigation_starting_ : navigation_starting_).raise(this, args.get());
    // The address changes only when the host let a navigation of the page itself through. A
    // cancelled one, or one inside a frame, leaves `source_` as it was.
    if (!args->cancelled() && !frame) source_ = uri;
    return args->cancelled();
  }
  json page_opens_window(const std::wstring& uri, bool user) {
    // The arguments get a copy and this one stays here for the wait; both refer to the same
    // counters.
    DeferralSource deferrals = deferral_source();
    auto args = make<NewWindowArgs>(uri, user, deferrals);
    new_window_requested_.raise(this, args.get());
    // A handler that took a deferral may have returned without deciding. The arguments are read
    // after this wait, so that a late answer still counts.
    stage_.wait_for(*deferrals.deferrals);
    return {{"handled", args->handled()}, {"new_window", args->has_new_window()}};
  }
  json page_requests(const std::wstring& uri, const std::wstring& method, int context) {
    // The answer for a request the host does not see: all keys are present, so a test can read
    // them without checking first.
    json answer = {{"intercepted", false},
                   {"status", nullptr},
                   {"reason", ""},
                   {"headers", ""},
                   {"body_base64", ""}};
    // One matching filter is enough. A filter matches when its context is ALL or equal to the
    // request's and its pattern fits the whole address.
    bool filtered = false;
    for (const auto& [pattern, filter_context] : filters_)
      filtered =
          filtered ||
          ((filter_context == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL || filter_context == context) &&
           wildcard_match(pattern, uri));
    // As the filters decide what is intercepted, a registered handler alone is not enough: without
    // a match no event is raised.
    if (!filtered) return answer;
    DeferralSource deferrals = deferral_source();
    auto args = make<ResourceArgs>(make<Request>(uri, method), context, deferrals);
    web_resource_requested_.raise(this, args.get());
    stage_.wait_for(*deferrals.deferrals);
    // True from here on even if the host sets no response; the status then stays null, which tells
    // "asked, but not answered" from a real reply.
    answer["intercepted"] = true;
    // `describe` is not part of the interface, hence the cast to the concrete class. It relies on
    // the host passing a response made by `CreateWebResourceResponse`; an object of another class
    // would be misread.
    if (auto* response = static_cast<Response*>(args->response().get()))
      answer.update(response->describe());
    return answer;
  }
  // False when the host turned web messages off: the page then has no way to post.
  bool page_posts(const std::wstring& source, const std::string& json_text,
                  const std::vector<std::wstring>& files) {
    if (!settings_->on(Settings::kWebMessage)) return false;
    std::vector<Ref<IUnknown>> objects;
    for (const auto& path : files) {
      // The local Ref and the one added to the list each hold a reference; when the local one
      // ends, the list keeps the file alive.
      auto file = make<File>(path);
      objects.emplace_back(static_cast<ICoreWebView2File*>(file.get()));
    }
    auto args = make<WebMessageArgs>(source, json_text, make<ObjectCollection>(std::move(objects)));
    // The event is declared with the first version of the arguments, so the derived object is
    // passed as its base.
    web_message_received_.raise(this,
                                static_cast<ICoreWebView2WebMessageReceivedEventArgs*>(args.get()));
    return true;
  }
  int page_asks_permission(const std::wstring& uri, int kind, bool user) {
    DeferralSource deferrals = deferral_source();
    auto args = make<PermissionArgs>(uri, kind, user, deferrals);
    permission_requested_.raise(this, args.get());
    stage_.wait_for(*deferrals.deferrals);
    // The number of the state the host chose, or of the default state when it chose none.
    return args->state();
  }
  void page_asks_to_close() {
    // This event has no arguments. The null is given a type because `raise` is a template and
    // would otherwise deduce nullptr_t.
    window_close_requested_.raise(this, static_cast<IUnknown*>(nullptr));
  }
  void process_fails(int kind) {
    auto args = make<ProcessFailedArgs>(kind);
    process_failed_.raise(this, args.get());
  }

  const std::wstring& source() const { return source_; }
  // The web view's part of the `state` request: what the host has asked for so far, in the order
  // it asked. The lists only grow, apart from the filters, so a test sees the whole history.
  json describe() const {
    json filters = json::array();
    for (const auto& [pattern, context] : filters_)
      filters.push_back({{"uri", narrow(pattern)}, {"context", context}});
    json scripts = json::array(), navigations = json::array(), executed = json::array();
    for (const auto& script : scripts_) scripts.push_back(narrow(script));
    for (const auto& uri : navigations_) navigations.push_back(narrow(uri));
    for (const auto& script : executed_) executed.push_back(narrow(script));
    return {{"source", narrow(source_)},  {"scripts", scripts},
            {"filters", filters},         {"settings", settings_->describe()},
            {"navigations", navigations}, {"reloads", reloads_},
            {"executed", executed}};
  }

  // ---- ICoreWebView2 ----

  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) override {
    // The same settings object is given out each time, so a change the host makes through any
    // pointer takes effect here.
    if (!settings) return E_POINTER;
    *settings = settings_.get();
    settings_->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) override { return give_text(source_, uri); }
  // The event comes later from the message loop, as from the runtime.
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    if (!uri) return E_INVALIDARG;
    // Noted when the host asks, before any handler has seen the navigation, so a navigation that
    // is later cancelled is listed as well.
    navigations_.emplace_back(uri);
    // The task holds a reference to the web view and a copy of the address: the host may release
    // the one and free the other as soon as this call returns.
    Ref<WebView> self(this);
    std::wstring target(uri);
    // Raised as a page navigation that no user started, the same path a test takes with
    // `navigate`. The handlers may cancel it, and then `source_` does not change.
    stage_.post([self, target] { self->page_navigates(target, false, false); });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE
  add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                         EventRegistrationToken* token) override {
    return navigation_starting_.add(handler, token, next_token_);
  }
  HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventRegistrationToken token) override {
    return navigation_starting_.remove(token);
  }
  HRESULT STDMETHODCALLTYPE add_ContentLoading(ICoreWebView2ContentLoadingEventHandler* handler,
                                               EventRegistrationToken* token) override {
    return accept_registration(reinterpret_cast<IUnknown*>(handler), token, next_token_);
  }
  HRESULT STDMETHODCALLTYPE remove_ContentLoading(EventRegistrationToken) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE add_SourceChanged(ICoreWebView2SourceChangedEventHandler* handler,
                                              EventRegistrationToken* token) override {
    return accept_registration(reinterpret_cast<IUnknown*>(handler), token, next_token_);
  }
  HRESULT STDMETHODCALLTYPE remove_SourceChanged(EventRegistrationToken) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE add_HistoryChanged(ICoreWebView2HistoryChangedEventHandler* handler,
                                               EventRegistrationToken* token) override {
    return accept_registration(reinterpret_cast<IUnknown*>(handler), token, next_token_);
  }
  HRESULT STDMETHODCALLTYPE remove_HistoryChanged(EventRegistrationToken) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE
  add_NavigationCompleted(ICoreWebView2NavigationCompletedEventHandler* handler,
                          EventRegistrationToken* token) override {
    return accept_registration(reinterpret_cast<IUnknown*>(handler), token, next_token_);
  }
  HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(EventRegistrationToken) override {
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  add_FrameNavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                              EventRegistrationToken* token) override {
    return frame_navigation_starting_.add(handler, token, next_token_);
  }
  HRESULT STDMETHODCALLTYPE remove_FrameNavigationStarting(EventRegistrationToken token) override {
    return frame_navigation_starting_.remove(token);
  }
  HRESULT STDMETHODCALLTYPE
  add_FrameNavigationCompleted(ICoreWebView2NavigationCompletedEventHandler* handler,
                               EventRegistrationToken* token) override {
    return accept_registration(reinterpret_cast<IUnknown*>(handler), token, next_token_);
  }
  HRESULT STDMETHODCALLTYPE remove_FrameNavigationCompleted(EventRegistrationToken) override {
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  add_ScriptDialogOpening(ICoreWebView2ScriptDialogOpeningEventHandler* handler,
                          EventRegistrationToken* token) override {
    return accept_registration(reinterpret_cast<IUnknown*>(handler), token, next_token_);
  }
  HRESULT STDMETHODCALLTYPE remove_ScriptDialogOpening(EventRegistrationToken) override {
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  add_PermissionRequested(ICoreWebView2PermissionRequestedEventHandler* handler,
                          EventRegistrationToken* token) override {
    return permission_requested_.add(handler, token, next_token_);
  }
  HRESULT STDMETHODCALLTYPE remove_PermissionRequested(EventRegistrationToken token) override {
    return permission_requested_.remove(token);
  }
  HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* handler,
                                              EventRegistrationToken* token) override {
    return process_failed_.add(handler, token, next_token_);
  }
  HRESULT STDMETHODCALLTYPE remove_ProcessFailed(EventRegistrationToken token) override {
    return process_failed_.remove(token);
  }
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script,
      ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override {
    if (!script) return E_INVALIDARG;
    scripts_.emplace_back(script);
    if (handler) {
      Ref<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler> done(handler);
      // The id is the number of scripts added so far, "1" for the first. The task captures the
      // string by value because the pointer passed to Invoke has to be valid when the task runs.
      std::wstring id = std::to_wstring(scripts_.size());
      stage_.post([done, id] { done->Invoke(S_OK, id.c_str()); });
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE
  ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* handler) override {
    if (!script) return E_INVALIDARG;
    // Recorded like the scripts above and not run. The handler gets "null", the JSON text a script
    // without a result would give.
    executed_.emplace_back(script);
    if (handler) {
      Ref<ICoreWebView2ExecuteScriptCompletedHandler> done(handler);
      stage_.post([done] { done->Invoke(S_OK, L"null"); });
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CapturePreview(COREWEBVIEW2_CAPTURE_PREVIEW_IMAGE_FORMAT, IStream*,
                                           ICoreWebView2CapturePreviewCompletedHandler*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Reload() override {
    // Counted and nothing more: no navigation event follows a reload.
    ++reloads_;
    return S_OK;
  }
  // As the runtime, a message that is not JSON is refused.
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR message) override {
    if (!message) return E_INVALIDARG;
    std::string text = narrow(message);
    // The check runs on the UTF-8 form, and that same text is what gets recorded, unchanged in its
    // spacing and key order.
    if (!json::accept(text)) return E_INVALIDARG;
    stage_.record_host_message("json", std::move(text));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR message) override {
    if (!message) return E_INVALIDARG;
    stage_.record_host_message("string", narrow(message));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* handler,
                         EventRegistrationToken* token) override {
    return web_message_received_.add(handler, token, next_token_);
  }
  HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventRegistrationToken token) override {
    return web_message_received_.remove(token);
  }
  HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethod(
      LPCWSTR, LPCWSTR, ICoreWebView2CallDevToolsProtocolMethodCompletedHandler*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32* value) override {
    // There is no separate browser process, so the host's own process id is given: a process that
    // certainly exists while the host runs.
    return give_value<UINT32>(::GetCurrentProcessId(), value);
  }
  HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL* value) override {
    return give_value<BOOL>(FALSE, value);
  }
  HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL* value) override {
    return give_value<BOOL>(FALSE, value);
  }
  HRESULT STDMETHODCALLTYPE GoBack() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GoForward() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE
  GetDevToolsProtocolEventReceiver(LPCWSTR, ICoreWebView2DevToolsProtocolEventReceiver**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Stop() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE
  add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* handler,
                         EventRegistrationToken* token) override {
    return new_window_requested_.add(handler, token, next_token_);
  }
  HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(EventRegistrationToken token) override {
    return new_window_requested_.remove(token);
  }
  HRESULT STDMETHODCALLTYPE
  add_DocumentTitleChanged(ICoreWebView2DocumentTitleChangedEventHandler* handler,
                           EventRegistrationToken* token) override {
    return accept_registration(reinterpret_cast<IUnknown*>(handler), token, next_token_);
  }
  HRESULT STDMETHODCALLTYPE remove_DocumentTitleChanged(EventRegistrationToken) override {
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_DocumentTitle(LPWSTR* title) override {
    return give_text(L"", title);
  }
  HRESULT STDMETHODCALLTYPE AddHostObjectToScript(LPCWSTR, VARIANT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RemoveHostObjectFromScript(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE OpenDevToolsWindow() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_ContainsFullScreenElementChanged(
      ICoreWebView2ContainsFullScreenElementChangedEventHandler* handler,
      EventRegistrationToken* token) override {
    return accept_registration(reinterpret_cast<IUnknown*>(handler), token, next_token_);
  }
  HRESULT STDMETHODCALLTYPE
  remove_ContainsFullScreenElementChanged(EventRegistrationToken) override {
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ContainsFullScreenElement(BOOL* value) override {
    return give_value<BOOL>(FALSE, value);
  }
  HRESULT STDMETHODCALLTYPE
  add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler* handler,
                           EventRegistrationToken* token) override {
    return web_resource_requested_.add(handler, token, next_token_);
  }
  HRESULT STDMETHODCALLTYPE remove_WebResourceRequested(EventRegistrationToken token) override {
    return web_resource_requested_.remove(token);
  }
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(
      const LPCWSTR uri, const COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override {
    if (!uri) return E_INVALIDARG;
    // Duplicates are kept; `page_requests` still raises the event once for a request, since it
    // only asks whether some filter matches.
    filters_.emplace_back(uri, context);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RemoveWebResourceRequestedFilter(
      const LPCWSTR uri, const COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override {
    if (!uri) return E_INVALIDARG;
    // Removes every entry with exactly this pattern and context, duplicates included. The pattern
    // is compared as text, not as a wildcard.
    auto removed = std::erase_if(filters_, [&](const auto& filter) {
      return filter.first == uri && filter.second == context;
    });
    // The number of erased entries doubles as the test: 0 means there was no such filter, which is
    // an error here, unlike the removal of an unknown event token.
    return removed ? S_OK : HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
  }
  HRESULT STDMETHODCALLTYPE
  add_WindowCloseRequested(ICoreWebView2WindowCloseRequestedEventHandler* handler,
                           EventRegistrationToken* token) override {
    return window_close_requested_.add(handler, token, next_token_);
  }
  HRESULT STDMETHODCALLTYPE remove_WindowCloseRequested(EventRegistrationToken token) override {
    return window_close_requested_.remove(token);
  }

 private:
  // Makes fresh counters for one event, so a deferral left open by an earlier event cannot hold up
  // a later one.
  DeferralSource deferral_source() const {
    DeferralSource source;
    source.wake = stage_.window;
    return source;
  }

  // A plain reference: the stage is never freed, so it outlives each web view.
  Stage& stage_;
  Ref<Settings> settings_;
  std::wstring source_ = L"about:blank";
  std::vector<std::wstring> scripts_, navigations_, executed_;
  std::vector<std::pair<std::wstring, int>> filters_;
  int reloads_ = 0;
  UINT64 navigation_ids_ = 0;
  // The one counter that all events of this web view draw their tokens from.
  std::int64_t next_token_ = 0;
  Handlers<ICoreWebView2NavigationStartingEventHandler> navigation_starting_,
      frame_navigation_starting_;
  Handlers<ICoreWebView2NewWindowRequestedEventHandler> new_window_requested_;
  Handlers<ICoreWebView2WebResourceRequestedEventHandler> web_resource_requested_;
  Handlers<ICoreWebView2WebMessageReceivedEventHandler> web_message_received_;
  Handlers<ICoreWebView2PermissionRequestedEventHandler> permission_requested_;
  Handlers<ICoreWebView2WindowCloseRequestedEventHandler> window_close_requested_;
  Handlers<ICoreWebView2ProcessFailedEventHandler> process_failed_;
};

// The host's handle on the view's place in its window. There is nothing to lay out or draw, so
// bounds, visibility and parent are just stored, for the host to read back and for `describe` to
// report.
class Controller final : public Com<ICoreWebView2Controller> {
 public:
  Controller(HWND parent, Ref<WebView> webview)
      : Com({kIidController}), parent_(parent), webview_(std::move(webview)) {}

  HWND parent() const { return parent_; }
  json describe() const {
    // Bounds are listed as left, top, right, bottom, so a width is the third number minus the
    // first.
    return {{"bounds", {bounds_.left, bounds_.top, bounds_.right, bounds_.bottom}},
            {"visible", visible_ != FALSE},
            {"closed", closed_}};
  }

  HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* visible) override {
    return give_value(visible_, visible);
  }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override {
    visible_ = visible ? TRUE : FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Bounds(RECT* bounds) override {
    return give_value(bounds_, bounds);
  }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override {
    bounds_ = bounds;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ZoomFactor(double* zoom) override {
    return give_value(zoom_, zoom);
  }
  HRESULT STDMETHODCALLTYPE put_ZoomFactor(double) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(
      ICoreWebView2ZoomFactorChangedEventHandler* handler, EventRegistrationToken* token) override {
    return accept_registration(reinterpret_cast<IUnknown*>(handler), token, next_token_);
  }
  HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(EventRegistrationToken) override {
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT, double) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE
  add_MoveFocusRequested(ICoreWebView2MoveFocusRequestedEventHandler* handler,
                         EventRegistrationToken* token) override {
    return accept_registration(reinterpret_cast<IUnknown*>(handler), token, next_token_);
  }
  HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(EventRegistrationToken) override {
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_GotFocus(ICoreWebView2FocusChangedEventHandler* handler,
                                         EventRegistrationToken* token) override {
    return accept_registration(reinterpret_cast<IUnknown*>(handler), token, next_token_);
  }
  HRESULT STDMETHODCALLTYPE remove_GotFocus(EventRegistrationToken) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE add_LostFocus(ICoreWebView2FocusChangedEventHandler* handler,
                                          EventRegistrationToken* token) override {
    return accept_registration(reinterpret_cast<IUnknown*>(handler), token, next_token_);
  }
  HRESULT STDMETHODCALLTYPE remove_LostFocus(EventRegistrationToken) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE
  add_AcceleratorKeyPressed(ICoreWebView2AcceleratorKeyPressedEventHandler* handler,
                            EventRegistrationToken* token) override {
    return accept_registration(reinterpret_cast<IUnknown*>(handler), token, next_token_);
  }
  HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(EventRegistrationToken) override {
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* parent) override {
    return give_value(parent_, parent);
  }
  HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND parent) override {
    parent_ = parent;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Close() override {
    // Only noted. The web view stays usable and the stage keeps its references, so a test can
    // still ask for the state and see that the host closed the controller.
    closed_ = true;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** webview) override {
    if (!webview) return E_POINTER;
    *webview = webview_.get();
    webview_->AddRef();
    return S_OK;
  }

 private:
  HWND parent_;
  Ref<WebView> webview_;
  RECT bounds_{0, 0, 0, 0};
  BOOL visible_ = TRUE;
  double zoom_ = 1.0;
  bool closed_ = false;
  std::int64_t next_token_ = 0;
};

// The host's handler must answer to its own IID, as the runtime asks it.
template <class Handler>
bool answers_to(Handler* handler, const GUID& iid) {
  Handler* same = nullptr;
  // A handler that reports success but hands back null is refused as well.
  if (FAILED(handler->QueryInterface(iid, reinterpret_cast<void**>(&same))) || !same) return false;
  // QueryInterface has added a reference for the pointer it returned. It was only a test, so the
  // reference goes back at once.
  same->Release();
  return true;
}

class Environment final : public Com<ICoreWebView2Environment> {
 public:
  explicit Environment(Stage& stage) : Com({kIidEnvironment}), stage_(stage) {}

  // The controller and its web view come later from the message loop; they become the ones the
  // control channel acts on.
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
    if (!handler) return E_POINTER;
    // Checked during the call, so a wrong window is refused directly; past these checks the result
    // arrives through the handler.
    if (!::IsWindow(parent)) return E_INVALIDARG;
    if (!answers_to(handler, kIidControllerCompletedHandler)) return E_NOINTERFACE;
    Ref<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> done(handler);
    // The task captures the stage and not this object, which the host may release before the task
    // runs.
    Stage& stage = stage_;
    bool posted = stage_.post([&stage, done, parent] {
      auto webview = make<WebView>(stage);
      auto controller = make<Controller>(parent, webview);
      // Both are set before the handler is invoked, so work that runs while the handler is still
      // busy finds the new web view. An earlier pair is released here and the control channel
      // moves on to the new one.
      stage.webview = webview;
      stage.controller = controller;
      // The controller is borrowed for the length of the call; a host that wants to keep it adds a
      // reference.
      done->Invoke(S_OK, controller.get());
    });
    return posted ? S_OK : E_UNEXPECTED;
  }
  HRESULT STDMETHODCALLTYPE
  CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                            ICoreWebView2WebResourceResponse** response) override {
    // Reason and headers may be null and then become empty strings. The new response starts with
    // one reference, which goes to the host.
    if (!response) return E_POINTER;
    *response = new Response(content, status, reason ? reason : L"", headers ? headers : L"");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* version) override {
    return give_text(L"100.0.0.0", version);
  }
  HRESULT STDMETHODCALLTYPE
  add_NewBrowserVersionAvailable(ICoreWebView2NewBrowserVersionAvailableEventHandler* handler,
                                 EventRegistrationToken* token) override {
    return accept_registration(reinterpret_cast<IUnknown*>(handler), token, next_token_);
  }
  HRESULT STDMETHODCALLTYPE remove_NewBrowserVersionAvailable(EventRegistrationToken) override {
    return S_OK;
  }

 private:
  Stage& stage_;
  std::int64_t next_token_ = 0;
};

// ---- The control channel ----

json error_answer(const std::string& text) { return {{"error", text}}; }

// Left, top, right, bottom in an array, which the JSON library turns into a list of four numbers.
std::array<int, 4> rect_of(const RECT& rect) {
  return {rect.left, rect.top, rect.right, rect.bottom};
}

// The host's top-level window, as a person would see it.
json describe_window(HWND window) {
  // A window already destroyed gives JSON null, while the rest of the state is still reported.
  if (!::IsWindow(window)) return nullptr;
  int length = ::GetWindowTextLengthW(window);
  // One unit more than the title, because GetWindowText writes a terminator. Its return value, the
  // units really copied without the terminator, then sets the final size.
  std::wstring title(static_cast<std::size_t>(length) + 1, L'\0');
  title.resize(static_cast<std::size_t>(::GetWindowTextW(window, title.data(), length + 1)));
  RECT client{}, outer{};
  ::GetClientRect(window, &client);
  ::GetWindowRect(window, &outer);
  MONITORINFO monitor{};
  // The structure's size has to be set before the call; GetMonitorInfo fails without it.
  monitor.cbSize = sizeof monitor;
  ::GetMonitorInfoW(::MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &monitor);
  // WM_GETMINMAXINFO is sent by hand here, so the system's usual limits have to be filled in
  // first. A host that leaves a field alone then reports the system's value, and one that sets a
  // minimum reports its own.
  MINMAXINFO limits{};
  limits.ptMinTrackSize = {::GetSystemMetrics(SM_CXMINTRACK), ::GetSystemMetrics(SM_CYMINTRACK)};
  limits.ptMaxTrackSize = {::GetSystemMetrics(SM_CXMAXTRACK), ::GetSystemMetrics(SM_CYMAXTRACK)};
  ::SendMessageW(window, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&limits));
  // A window can have an icon of its own or one from its class, and either counts. The small icon
  // has a third source, ICON_SMALL2, which may be one the system made from the others.
  bool big_icon = ::SendMessageW(window, WM_GETICON, ICON_BIG, 0) != 0 ||
                  ::GetClassLongPtrW(window, GCLP_HICON) != 0;
  bool small_icon = ::SendMessageW(window, WM_GETICON, ICON_SMALL, 0) != 0 ||
                    ::SendMessageW(window, WM_GETICON, ICON_SMALL2, 0) != 0 ||
                    ::GetClassLongPtrW(window, GCLP_HICONSM) != 0;
  return {{"title", narrow(title)},
          {"client", {client.right - client.left, client.bottom - client.top}},
          {"rect", rect_of(outer)},
          {"work_area", rect_of(monitor.rcWork)},
          {"min_track", {limits.ptMinTrackSize.x, limits.ptMinTrackSize.y}},
          {"style", static_cast<std::uint32_t>(::GetWindowLongPtrW(window, GWL_STYLE))},
          {"ex_style", static_cast<std::uint32_t>(::GetWindowLongPtrW(window, GWL_EXSTYLE))},
          {"has_icon_big", big_icon},
          {"has_icon_small", small_icon},
          {"visible", ::IsWindowVisible(window) != FALSE},
          {"iconic", ::IsIconic(window) != FALSE},
          {"zoomed", ::IsZoomed(window) != FALSE},
          {"dpi", ::GetDpiForWindow(window)},
          {"dpi_awareness", static_cast<int>(::GetAwarenessFromDpiAwarenessContext(
                                ::GetWindowDpiAwarenessContext(window)))}};
}

// A request acting on the web view, carried out on the UI thread. Requests:
//   state                              what the host set up and its window
//   dpi_changed dpi rect               the host window is told of a new scale, as when moved to
//                                      another monitor, with the rectangle the system suggests;
//                                      then as state
//   navigate uri user frame            the page follows a link: NavigationStarting (or
//                                      FrameNavigationStarting); {"cancelled"}
//   new_window uri user                NewWindowRequested; {"handled","new_window"}
//   request uri method context         WebResourceRequested when a filter matches;
//                                      {"intercepted","status","reason","headers","body_base64"}
//   post json source? files?           WebMessageReceived with the page's message; {} (or
//                                      {"delivered":false} when the host turned messages off)
//   permission uri kind user           PermissionRequested; {"state"}
//   close_requested                    WindowCloseRequested; {}
//   process_failed kind                ProcessFailed; {}
// Events that take deferrals are answered once every deferral is completed (or after 10 s).
std::optional<json> answer_on_ui(Stage& stage, const std::string& op, const json& request) {
  // Also used by `dpi_changed` below for its answer. It works before there is a web view, so a
  // test can poll it while the host starts.
  if (op == "state") {
    // Without a web view the same keys are given with empty values. "source" being null is the
    // sign that none has been created yet.
    json state = stage.webview ? stage.webview->describe() : json{{"source", nullptr},
                                                                  {"scripts", json::array()},
                                                                  {"filters", json::array()},
                                                                  {"settings", nullptr},
                                                                  {"navigations", json::array()},
                                                                  {"reloads", 0},
                                                                  {"executed", json::array()}};
    state["controller"] = stage.controller ? stage.controller->describe() : json(nullptr);
    state["window"] =
        stage.controller ? describe_window(stage.controller->parent()) : json(nullptr);
    return state;
  }
  if (op == "dpi_changed") {
    if (!stage.controller) return error_answer("no web view yet");
    // `at` throws when a key is missing, and `get` when it has the wrong type. `answer_line`
    // catches both and sends the message text back as the error, so the requests need no checks of
    // their own here.
    auto r = request.at("rect").get<std::vector<int>>();
    RECT suggested{r.at(0), r.at(1), r.at(2), r.at(3)};
    // Both halves of wParam carry the scale, one for each axis: 144, which is 150 %, is sent as
    // 0x00900090. The window belongs to this thread, so SendMessage returns after the host has
    // handled the change, and the state given next already shows it.
    auto dpi = request.at("dpi").get<WORD>();
    ::SendMessageW(stage.controller->parent(), WM_DPICHANGED, MAKEWPARAM(dpi, dpi),
                   reinterpret_cast<LPARAM>(&suggested));
    return answer_on_ui(stage, "state", request);
  }
  static const std::vector<std::string> kPageOps = {
      "navigate",   "new_window",      "request",       "post",
      "permission", "close_requested", "process_failed"};
  // Checked before the web view, so a misspelt op is reported as unknown even while there is no
  // web view. nullopt is what `answer_line` turns into that error.
  if (std::find(kPageOps.begin(), kPageOps.end(), op) == kPageOps.end()) return std::nullopt;
  if (!stage.webview) return error_answer("no web view yet");
  WebView& webview = *stage.webview.get();
  // For keys that are required: a missing one throws. Optional ones are read with `value` and a
  // default instead.
  auto text = [&](const char* key) { return widen(request.at(key).get<std::string>()); };
  if (op == "navigate")
    return json{{"cancelled", webview.page_navigates(text("uri"), request.value("user", false),
                                                     request.value("frame", false))}};
  if (op == "new_window")
    return webview.page_opens_window(text("uri"), request.value("user", false));
  if (op == "request")
    return webview.page_requests(
        text("uri"), widen(request.value("method", std::string("GET"))),
        request.value("context", static_cast<int>(COREWEBVIEW2_WEB_RESOURCE_CONTEXT_OTHER)));
  if (op == "post") {
    std::vector<std::wstring> files;
    for (const auto& path : request.value("files", json::array()))
      files.push_back(widen(path.get<std::string>()));
    // Without a source of its own the message comes from the page now shown. A test sets it to act
    // as another origin.
    std::wstring source = request.contains("source") ? text("source") : webview.source();
    std::string message = request.at("json").get<std::string>();
    // "json" is a string that itself contains JSON, so a page posting the string hi is sent as
    // "\"hi\"". Text that does not parse is refused here and never reaches the host.
    if (!json::accept(message))
      return error_answer("\"json\" is the JSON text of the page's message");
    if (!webview.page_posts(source, message, files)) return json{{"delivered", false}};
    return json::object();
  }
  if (op == "permission")
    return json{{"state", webview.page_asks_permission(text("uri"), request.at("kind").get<int>(),
                                                       request.value("user", false))}};
  if (op == "close_requested") {
    webview.page_asks_to_close();
    return json::object();
  }
  // The one op of `kPageOps` not handled above. A new name in that list needs a branch of its own
  // before this line, or it would end up here.
  webview.process_fails(request.at("kind").get<int>());  // process_failed
  return json::object();
}

// {"op":"messages","count":K,"wait_ms":M}: waits on this thread (the host posts on the UI thread)
// until K messages are unread, then hands over and marks read every unread one.
json answer_messages(Stage& stage, const json& request) {
  // Without these keys one message is asked for and nothing is waited for, so the call simply
  // takes what is there.
  auto count = request.value("count", std::size_t{1});
  auto wait = std::chrono::milliseconds(request.value("wait_ms", 0));
  std::unique_lock lock(stage.mutex);
  // The result is not looked at: when time runs out the answer holds the unread messages there
  // are, perhaps none, and the test sees the shortage from the list. With 5 recorded and 3 read, 2
  // are unread, so a count of 2 returns at once.
  stage.changed.wait_for(
      lock, wait, [&] { return stage.host_messages.size() - stage.host_messages_read >= count; });
  json messages = json::array();
  // The lock is still held, so a message arriving now is either in this answer or left unread for
  // the next, never lost between the two.
  for (; stage.host_messages_read < stage.host_messages.size(); ++stage.host_messages_read) {
    const HostMessage& message = stage.host_messages[stage.host_messages_read];
    messages.push_back({{"kind", message.kind}, {"text", message.text}});
  }
  return {{"messages", messages}};
}

// Runs `work` on the UI thread, after whatever was posted there before; false if it did not run
// within a minute (no message loop, or the thread is gone).
bool run_on_ui(const Stage& stage, std::function<void()> work) {
  // The state of one call: whether the work is done, and the means to wait for it.
  struct Job {
    std::mutex mutex;
    std::condition_variable done_changed;
    bool done = false;
  };
  // Shared with the posted task. If the wait below gives up, the task may still run later and
  // needs a mutex and flag that exist then. The same goes for whatever `work` captures.
  auto job = std::make_shared<Job>();
  bool posted = stage.post([job, work = std::move(work)] {
    work();
    {
      std::lock_guard lock(job->mutex);
      job->done = true;
    }
    job->done_changed.notify_all();
  });
  if (!posted) return false;
  std::unique_lock lock(job->mutex);
  // The flag is tested before waiting, so work that finished before this line was reached is not
  // missed. This must not be called on the UI thread, which would then be waiting for itself.
  return job->done_changed.wait_for(lock, 60s, [&] { return job->done; });
}

// {"op":"freeze"}: the UI thread stops, as the thread of a window that hangs does, until
// {"op":"thaw"}; answered once it has stopped. Both are answered here, on the control thread:
// the UI thread is what stops.
json freeze_ui_thread(Stage& stage) {
  // A manual-reset event, not yet set. Both this function and the task hold it, and the handle is
  // closed when the later of the two lets go, so a late task never signals a closed handle.
  std::shared_ptr<void> stopped(::CreateEventW(nullptr, TRUE, FALSE, nullptr), ::CloseHandle);
  ::ResetEvent(stage.thawed);
  // The task first reports that it runs and then blocks the thread inside it. `thawed` was reset
  // before posting; the other way round, the task could find it still set and pass straight
  // through.
  bool posted = stage.post([&stage, stopped] {
    ::SetEvent(stopped.get());
    ::WaitForSingleObject(stage.thawed, INFINITE);
  });
  // If the thread did not stop in time, the event is set again, so that the task does not block
  // the thread for good should it run later.
  if (!posted || ::WaitForSingleObject(stopped.get(), 60000) != WAIT_OBJECT_0) {
    ::SetEvent(stage.thawed);
    return error_answer("the web view's thread did not stop");
  }
  return json::object();
}

// Turns one request line into one answer line. "messages", "freeze" and "thaw" are carried out on
// this, the control thread, so they work while the UI thread is stopped; all other ops go to the
// UI thread and wait for it. Failures become an "error" answer and not an exception, so the
// connection goes on.
std::string answer_line(Stage& stage, const std::string& line) {
  json answer;
  try {
    json request = json::parse(line);
    if (!request.is_object() || !request.contains("op") || !request["op"].is_string()) {
      answer = error_answer("a request is a JSON object with an \"op\"");
    } else if (std::string op = request["op"].get<std::string>(); op == "messages") {
      answer = answer_messages(stage, request);
    } else if (op == "freeze") {
      answer = freeze_ui_thread(stage);
    } else if (op == "thaw") {
      ::SetEvent(stage.thawed);
      answer = json::object();
    } else {
      // Shared with the UI thread, which may still run the work after a timeout here.
      auto result = std::make_shared<std::optional<json>>();
      // `op` and `request` are copied into the work for the same reason that `result` is shared:
      // this function may have returned by the time it runs.
      bool ran = run_on_ui(stage, [&stage, op, request, result] {
        // Caught inside the work because it runs in a window procedure: an exception must not
        // travel through the system's message dispatch, nor would it reach the catch below, which
        // is on another thread.
        try {
          auto answered = answer_on_ui(stage, op, request);
          *result = answered ? std::move(*answered) : error_answer("unknown op: " + op);
        } catch (const std::exception& failure) {
          *result = error_answer(failure.what());
        }
      });
      // `ran` is tested first. After a timeout the UI thread may be writing the result at this
      // moment, so it must not be read then.
      answer = ran && *result ? **result : error_answer("the web view's thread did not answer");
    }
  } catch (const std::exception& failure) {
    answer = error_answer(std::string("bad request: ") + failure.what());
  }
  // Without indentation the dump has no line breaks, and those inside strings are escaped, so the
  // line feed added here is the only one. Bytes that are not valid UTF-8 are replaced; by default
  // the library would throw.
  return answer.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

// `send` may take just part of the bytes, so the loop continues from where it stopped. false means
// that the connection is gone.
bool send_all(SOCKET socket, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    int n = ::send(socket, bytes.data() + sent, static_cast<int>(bytes.size() - sent), 0);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// One connection at a time; a closed or broken connection only ends that connection.
void serve(Stage& stage, SOCKET listener) {
  for (;;) {
    SOCKET client = ::accept(listener, nullptr, nullptr);
    // The short pause keeps a lasting failure of `accept` from turning this endless loop into a
    // busy one.
    if (client == INVALID_SOCKET) {
      ::Sleep(50);
      continue;
    }
    // Bytes received but not yet answered. They belong to this connection, so half a request from
    // a broken one never runs into the next.
    std::string pending;
    char chunk[4096];
    for (;;) {
      // All complete lines are answered before more is received. A read may bring several requests
      // at once or end in the middle of one; with "A\nB\nC" in hand, A and B are answered and C
      // waits for its line feed.
      std::size_t newline = pending.find('\n');
      if (newline != std::string::npos) {
        std::string line = pending.substr(0, newline);
        pending.erase(0, newline + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // A blank line gets no answer at all, so a client must not wait for one.
        if (line.empty()) continue;
        if (!send_all(client, answer_line(stage, line))) break;
        continue;
      }
      int got = ::recv(client, chunk, sizeof chunk, 0);
      // 0 is a connection the client closed, a negative number an error. Either way the socket is
      // closed below and the next client is accepted.
      if (got <= 0) break;
      pending.append(chunk, static_cast<std::size_t>(got));
    }
    ::closesocket(client);
  }
}

// Listens on a free loopback port, publishes it in control-port.txt (written under another name
// and renamed, so a reader never sees half of it) and serves on a thread of its own.
void start_control_channel(Stage& stage) {
  WSADATA data;
  if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return;
  SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (listener == INVALID_SOCKET) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Bound to the loopback address, so the channel can be reached from this machine only.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  int size = sizeof address;
  // The socket already listens before its port is published, so whoever finds the port file can
  // connect at once, even before the serving thread has reached `accept`.
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 4) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ::closesocket(listener);
    return;
  }
  std::filesystem::path port_file = stage.folder / L"control-port.txt";
  std::filesystem::path partial = stage.folder / L"control-port.txt.partial";
  // The stream is a temporary: it is flushed and closed at the end of this statement, so the file
  // is complete when it is renamed on the next line. The port is held in network byte order and
  // turned round for the text.
  std::ofstream(partial, std::ios::binary | std::ios::trunc) << ntohs(address.sin_port);
  ::MoveFileExW(partial.c_str(), port_file.c_str(), MOVEFILE_REPLACE_EXISTING);
  // The thread lives as long as the process, like the runtime's own.
  std::thread([&stage, listener] { serve(stage, listener); }).detach();
}

// The stage of the first environment request, with its window on the calling (UI) thread.
Stage* stage_for_this_thread() {
  // Later requests share the first one's stage, and so its window and thread: their answers arrive
  // on the loop of the thread that asked first.
  if (g_stage) return g_stage;
  // As in `own_folder`, finds the DLL's own module, so that the window class is registered under
  // the library that holds its procedure and not under the program.
  HMODULE self = nullptr;
  ::GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<LPCWSTR>(&stage_window_procedure), &self);
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = stage_window_procedure;
  window_class.hInstance = self;
  window_class.lpszClassName = L"ZorvStandInWebView2";
  ::RegisterClassExW(&window_class);
  // HWND_MESSAGE makes the window message-only: it is never shown and gets no broadcasts, but has
  // a queue on this thread to post to. The result of registering the class is not checked, since a
  // missing class makes this call fail.
  HWND window = ::CreateWindowExW(0, window_class.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                  nullptr, self, nullptr);
  // `g_stage` is still null, so the next request tries again. The caller reads the reason with
  // GetLastError.
  if (!window) return nullptr;
  auto* stage = new Stage();
  // Window and folder are set before the channel starts: it writes the port file to the folder,
  // and its thread posts to the window as soon as a request comes in.
  stage->window = window;
  stage->folder = own_folder();
  start_control_channel(*stage);
  g_stage = stage;
  return stage;
}

}  // namespace

extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE
CreateWebViewEnvironmentWithOptionsInternal(
    bool checked, int runtime_type, PCWSTR user_data_folder, IUnknown* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  std::wstring folder = user_data_folder ? user_data_folder : L"";
  // Written before anything is checked, so refused calls are recorded as well. The file is
  // truncated each time and holds the latest call only, for instance "1 0 0" and the user data
  // folder; the third field tells whether options were passed.
  std::ofstream(own_folder() / L"called.txt", std::ios::binary)
      << checked << " " << runtime_type << " " << (options != nullptr) << " " << narrow(folder)
      << "\n";
  // The remaining checks answer directly through the return value, and the handler is then never
  // called. After a successful post it is the other way round: S_OK now, and the environment
  // through the handler.
  if (!handler) return E_POINTER;
  if (!answers_to(handler, kIidEnvironmentCompletedHandler)) return E_NOINTERFACE;
  // A runtime that can no longer start, as a test asks by leaving this file beside the DLL.
  if (std::filesystem::exists(own_folder() / L"refuse-environment.txt")) return E_FAIL;
  Stage* stage = stage_for_this_thread();
  if (!stage) return HRESULT_FROM_WIN32(::GetLastError());
  // Keeps the handler alive until the task has run, since the host may release its own reference
  // when this call returns.
  Ref<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> done(handler);
  bool posted = stage->post([stage, done] {
    // This Ref ends with the task. A host that wants the environment beyond the handler's Invoke
    // has to add a reference there.
    auto environment = make<Environment>(*stage);
    done->Invoke(S_OK, environment.get());
  });
  // Fails when the stage's window can no longer be posted to; the handler has not been called then
  // and will not be.
  return posted ? S_OK : E_UNEXPECTED;
}
