// The stand-in WebView2 runtime the Windows shell's tests run against: a host window on this
// thread's message loop gets its environment and controller the way the runtime gives them (later,
// from the loop), and a second thread acts as the page through the control channel, over a real
// socket.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <gtest/gtest.h>
#include <shlwapi.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shell/webview2_com.hpp"
#include "shell/webview2_interfaces.hpp"
#include "test_support.hpp"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A null pointer gives an empty string, so a getter that leaves its out pointer null needs no
// check by the caller.
std::string utf8(const wchar_t* text) {
  if (!text) return {};
  // Passing -1 makes the call count the terminating null as well: L"hi" gives a length of 3.
  int length = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, -1, narrow.data(), length, nullptr, nullptr);
  // Drops the terminator that the conversion wrote into the string, so "hi" ends with size 2 and
  // compares equal to a plain literal.
  narrow.pop_back();
  return narrow;
}

// A string a getter handed over, which the caller frees.
std::string take(LPWSTR text) {
  // The text has to be copied before CoTaskMemFree, and the pointer is dead afterwards. Null
  // passes through both calls and gives an empty string.
  std::string narrow = utf8(text);
  ::CoTaskMemFree(text);
  return narrow;
}

// Runs this thread's message loop until `done`; false after `limit`.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  // The condition is tested before the deadline on each round, so a condition that already holds
  // succeeds even with no time left. The deadline is looked at only between rounds, not while
  // queued messages are being dispatched.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    // The queue is drained completely, because MsgWaitForMultipleObjects wakes only for input that
    // arrived since the queue was last looked at. The 20 ms limit on that wait covers conditions
    // set by another thread without a message, such as `finished` in the test. The null window
    // filter also lets through timers that belong to no window, which is how answer_late gets
    // called.
    MSG message;
    while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }
  }
  return true;
}

// The page's side: one connection to the control channel, a line of JSON each way.
class Page {
 public:
  // Connects to the loopback address only. The result of the connection is not reported here; it
  // shows in the answers that ask returns.
  explicit Page(int port) : socket_(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<u_short>(port));
    ::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  ~Page() { ::closesocket(socket_); }
  // Sends one request and blocks until its answer line is complete, so requests and answers stay
  // in step on a connection. It must not run on the thread that pumps messages, since answers that
  // depend on the host's handlers need that loop to keep turning.
  json ask(const std::string& request) {
    std::string line = request + "\n";
    ::send(socket_, line.data(), static_cast<int>(line.size()), 0);
    // Reading a byte at a time stops exactly at the newline and takes nothing from a later answer.
    // A closed connection also ends the loop, with whatever arrived so far.
    std::string answer;
    char c = 0;
    while (::recv(socket_, &c, 1, 0) == 1 && c != '\n') answer += c;
    // With exceptions turned off, text that is not JSON, including an empty answer, yields a
    // discarded value, which then fails the comparison in the test instead of throwing on the
    // page's thread.
    return json::parse(answer, nullptr, false);
  }

 private:
  SOCKET socket_;
};

// A resource request answered later, as a host answering from another source would: the handler
// takes a deferral and a timer sets the response and completes it.
struct LateAnswer {
  // Borrowed from the test, which keeps its own reference until the end. The other two pointers
  // are owned by this slot and released in answer_late. There is a single slot, so only one
  // request can be waiting at a time.
  ICoreWebView2Environment* environment = nullptr;
  ICoreWebView2WebResourceRequestedEventArgs* args = nullptr;
  ICoreWebView2Deferral* deferral = nullptr;
} g_late;

// Runs from DispatchMessageW on the thread that set the timer. A Win32 timer repeats until it is
// killed, so it is killed first; a second run would use references that were already released.
void CALLBACK answer_late(HWND, UINT, UINT_PTR timer, DWORD) {
  ::KillTimer(nullptr, timer);
  // The length of 5 leaves out the literal's terminator, so the body is exactly "hello", which the
  // page sees as "aGVsbG8=" in base64.
  IStream* body = ::SHCreateMemStream(reinterpret_cast<const BYTE*>("hello"), 5);
  ICoreWebView2WebResourceResponse* response = nullptr;
  g_late.environment->CreateWebResourceResponse(body, 200, L"OK", L"Content-Type: text/plain",
                                                &response);
  // The response has to be in place before Complete, which tells the runtime that the request can
  // be finished. The local references are dropped once the arguments object has the response.
  g_late.args->put_Response(response);
  response->Release();
  body->Release();
  g_late.deferral->Complete();
  g_late.deferral->Release();
  g_late.args->Release();
}

TEST(StandInWebView2, AnswersOnTheMessageLoopAndTheTestActsAsThePage) {
  ScratchFolder scratch;
  // The runtime is loaded from a copy inside the scratch folder, the same folder from which
  // control-port.txt is read later.
  fs::path dll = scratch.path() / "EmbeddedBrowserWebView.dll";
  fs::copy_file(ZORV_STANDIN_WEBVIEW2, dll);
  HMODULE runtime = ::LoadLibraryW(dll.c_str());
  ASSERT_TRUE(runtime);
  // GetProcAddress returns a generic function pointer. Going through void (*)() is the usual way
  // to change its type without a compiler warning about mismatched function types.
  auto create =
      reinterpret_cast<CreateWebViewEnvironmentWithOptionsInternalFn>(reinterpret_cast<void (*)()>(
          ::GetProcAddress(runtime, "CreateWebViewEnvironmentWithOptionsInternal")));
  ASSERT_TRUE(create);
  // A message-only window: these tests run without a display.
  HWND window = ::CreateWindowExW(0, L"STATIC", L"Stand-in host", 0, 0, 0, 640, 480, HWND_MESSAGE,
                                  nullptr, nullptr, nullptr);
  ASSERT_TRUE(window);
  // Kept so that the navigation handler can record whether it was called on the thread that owns
  // the window.
  const DWORD ui_thread = ::GetCurrentThreadId();

  // The environment and the controller arrive from the loop, never inside the call.
  ICoreWebView2Environment* environment = nullptr;
  auto* environment_done =
      new Handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                  kIidEnvironmentCompletedHandler, HRESULT, ICoreWebView2Environment*>(
          [&](HRESULT result, ICoreWebView2Environment* created) {
            // The pointer is only lent for the length of the callback, so the test takes its own
            // reference and releases it at the end.
            EXPECT_EQ(result, S_OK);
            (environment = created)->AddRef();
            return S_OK;
          });
  ASSERT_EQ(create(true, 0, (scratch.path() / "data").c_str(), nullptr, environment_done), S_OK);
  // Drops the creating reference. The callback comes later, so from here the handler lives on the
  // reference the runtime holds.
  environment_done->Release();
  // Still null right after the call, which proves the callback did not run inside it; only pumping
  // the loop below delivers it.
  EXPECT_EQ(environment, nullptr);
  ASSERT_TRUE(pump_until([&] { return environment != nullptr; }));

  ICoreWebView2Controller* controller = nullptr;
  auto* controller_done =
      new Handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                  kIidControllerCompletedHandler, HRESULT, ICoreWebView2Controller*>(
          [&](HRESULT result, ICoreWebView2Controller* created) {
            EXPECT_EQ(result, S_OK);
            (controller = created)->AddRef();
            return S_OK;
          });
  ASSERT_EQ(environment->CreateCoreWebView2Controller(window, controller_done), S_OK);
  controller_done->Release();
  // The same check as for the environment: creation has been accepted, but nothing is delivered
  // before the loop runs.
  EXPECT_EQ(controller, nullptr);
  ASSERT_TRUE(pump_until([&] { return controller != nullptr; }));
  ICoreWebView2* webview = nullptr;
  ASSERT_EQ(controller->get_CoreWebView2(&webview), S_OK);
  // These bounds differ from the window's 640 by 480, so the state read at the end shows that this
  // call was recorded.
  controller->put_Bounds(RECT{0, 0, 320, 200});

  // The host's side: what it handles and what it asks of the page.
  struct Navigation {
    std::string uri;
    BOOL user;
    bool on_ui_thread;
  };
  // Handlers append here without a lock because they run on the loop's thread, which the
  // on_ui_thread flag confirms for each entry.
  std::vector<Navigation> navigations;
  auto* navigation =
      new Handler<ICoreWebView2NavigationStartingEventHandler, kIidNavigationStartingEventHandler,
                  ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs*>(
          [&](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
            LPWSTR uri = nullptr;
            BOOL user = FALSE;
            args->get_Uri(&uri);
            args->get_IsUserInitiated(&user);
            navigations.push_back({take(uri), user, ::GetCurrentThreadId() == ui_thread});
            // The entry is recorded before the decision, so a cancelled navigation still counts
            // among those seen. The page's blocked.html is cancelled and its next.html goes ahead.
            if (navigations.back().uri.find("blocked") != std::string::npos) args->put_Cancel(TRUE);
            return S_OK;
          });
  auto* resource = new Handler<ICoreWebView2WebResourceRequestedEventHandler,
                               kIidWebResourceRequestedEventHandler, ICoreWebView2*,
                               ICoreWebView2WebResourceRequestedEventArgs*>(
      [&](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
        g_late = {environment, args, nullptr};
        // The arguments are used after this handler has returned, so they need a reference that
        // outlasts the call.
        args->AddRef();
        // The deferral keeps the request open past the return. Without it the request would be
        // finished with no response set, before the timer fires 50 ms later.
        args->GetDeferral(&g_late.deferral);
        ::SetTimer(nullptr, 0, 50, answer_late);
        return S_OK;
      });
  std::string message_json, message_source;
  HRESULT message_as_string = S_OK;
  std::vector<std::string> message_files;
  auto* message =
      new Handler<ICoreWebView2WebMessageReceivedEventHandler, kIidWebMessageReceivedEventHandler,
                  ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs*>(
          [&](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
            LPWSTR text = nullptr;
            args->get_WebMessageAsJson(&text);
            message_json = take(text);
            args->get_Source(&text);
            message_source = take(text);
            // The posted message is a JSON object, not a string, so E_INVALIDARG is the expected
            // result. The text is not taken in that case.
            message_as_string = args->TryGetWebMessageAsString(&text);
            // Attached files are reachable only through this second version of the arguments. If
            // the query fails, the file list simply stays empty.
            ICoreWebView2WebMessageReceivedEventArgs2* with_objects = nullptr;
            if (SUCCEEDED(args->QueryInterface(kIidWebMessageReceivedEventArgs2,
                                               reinterpret_cast<void**>(&with_objects)))) {
              ICoreWebView2ObjectCollectionView* objects = nullptr;
              with_objects->get_AdditionalObjects(&objects);
              UINT32 count = 0;
              objects->get_Count(&count);
              for (UINT32 i = 0; i < count; ++i) {
                IUnknown* object = nullptr;
                ICoreWebView2File* file = nullptr;
                objects->GetValueAtIndex(i, &object);
                // The collection holds plain IUnknown objects, so each is asked whether it is a
                // file. The two interface pointers are separate references: the file's is released
                // only when the query succeeded, the object's on each pass.
                if (SUCCEEDED(object->QueryInterface(kIidFile, reinterpret_cast<void**>(&file)))) {
                  file->get_Path(&text);
                  message_files.push_back(take(text));
                  file->Release();
                }
                object->Release();
              }
              objects->Release();
              with_objects->Release();
            }
            return S_OK;
          });
  // The page's other requests: a permission the host grants, a window it handles itself, closing
  // and a failed process it only notes.
  auto* permission =
      new Handler<ICoreWebView2PermissionRequestedEventHandler, kIidPermissionRequestedEventHandler,
                  ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs*>(
          [&](ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs* args) {
            COREWEBVIEW2_PERMISSION_KIND kind{};
            args->get_PermissionKind(&kind);
            // Grants only clipboard reading and denies other kinds, so the allowed state in the
            // page's answer shows that the kind it sent, 6, reached the host.
            args->put_State(kind == COREWEBVIEW2_PERMISSION_KIND_CLIPBOARD_READ
                                ? COREWEBVIEW2_PERMISSION_STATE_ALLOW
                                : COREWEBVIEW2_PERMISSION_STATE_DENY);
            return S_OK;
          });
  auto* new_window =
      new Handler<ICoreWebView2NewWindowRequestedEventHandler, kIidNewWindowRequestedEventHandler,
                  ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs*>(
          [&](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
            // Marks the request handled without supplying a window, which the page sees as handled
            // true and new_window false.
            return args->put_Handled(TRUE);
          });
  int close_requests = 0;
  auto* close = new Handler<ICoreWebView2WindowCloseRequestedEventHandler,
                            kIidWindowCloseRequestedEventHandler, ICoreWebView2*, IUnknown*>(
      [&](ICoreWebView2*, IUnknown*) { return ++close_requests, S_OK; });
  // Starts at zero, the value for an exited browser process. The page reports kind 1, so the final
  // check cannot pass unless the handler ran.
  COREWEBVIEW2_PROCESS_FAILED_KIND failed_kind{};
  auto* failed = new Handler<ICoreWebView2ProcessFailedEventHandler, kIidProcessFailedEventHandler,
                             ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs*>(
      [&](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
        return args->get_ProcessFailedKind(&failed_kind);
      });
  // Each registration overwrites the token. That is enough here because no handler is removed
  // during the test.
  EventRegistrationToken token{};
  ASSERT_EQ(webview->add_PermissionRequested(permission, &token), S_OK);
  ASSERT_EQ(webview->add_NewWindowRequested(new_window, &token), S_OK);
  ASSERT_EQ(webview->add_WindowCloseRequested(close, &token), S_OK);
  ASSERT_EQ(webview->add_ProcessFailed(failed, &token), S_OK);
  // The element type is spelled out because the handlers have different pointer types, from which
  // a plain braced list could not be deduced.
  for (IUnknown* handler : std::initializer_list<IUnknown*>{permission, new_window, close, failed})
    handler->Release();
  // The handlers are registered before Navigate and before the page thread starts, so the first
  // navigation is seen too.
  ASSERT_EQ(webview->add_NavigationStarting(navigation, &token), S_OK);
  ASSERT_EQ(webview->add_WebResourceRequested(resource, &token), S_OK);
  ASSERT_EQ(webview->add_WebMessageReceived(message, &token), S_OK);
  navigation->Release();
  resource->Release();
  message->Release();
  webview->AddWebResourceRequestedFilter(L"https://app.test/*",
                                         COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  webview->AddScriptToExecuteOnDocumentCreated(L"window.started = true;", nullptr);
  std::string executed;
  auto* execute_done =
      new Handler<ICoreWebView2ExecuteScriptCompletedHandler, kIidExecuteScriptCompletedHandler,
                  HRESULT, LPCWSTR>([&](HRESULT, LPCWSTR result) {
        executed = utf8(result);
        return S_OK;
      });
  webview->ExecuteScript(L"document.title", execute_done);
  execute_done->Release();
  // Both messages are posted before a page connects and must be kept in order until the page asks
  // for them. The malformed one after them is refused, so it must not show up in the page's list.
  EXPECT_EQ(webview->PostWebMessageAsJson(L"{\"hello\":1}"), S_OK);
  EXPECT_EQ(webview->PostWebMessageAsString(L"hi"), S_OK);
  EXPECT_EQ(webview->PostWebMessageAsJson(L"{not json"), E_INVALIDARG);
  EXPECT_EQ(webview->Navigate(L"https://app.test/index.html"), S_OK);

  // The page's side, from another thread while this one runs the loop.
  int port = std::stoi(read_file_bytes(scratch.path() / "control-port.txt"));
  // Filled by the page thread and read here only after the join, so the vector itself needs no
  // lock.
  std::vector<json> answers;
  std::atomic<bool> finished{false};
  std::thread page_thread([&] {
    {
      // The inner block closes this connection before the next one opens, which checks that the
      // channel accepts a new page after the first has gone.
      Page page(port);
      // The order fixes the index of each answer. Adjacent literals without a comma join into one
      // request, as in the elsewhere.test and post entries, so the list holds 13 requests, and the
      // state query makes 14 answers.
      for (const char* request : {
               R"({"op":"navigate","uri":"https://app.test/blocked.html","user":true})",
               R"({"op":"navigate","uri":"https://app.test/next.html","user":true})",
               R"({"op":"request","uri":"https://app.test/data.txt","method":"GET","context":8})",
               R"({"op":"request","uri":"https://elsewhere.test/data.txt",)"
               R"("method":"GET","context":8})",
               R"({"op":"post","json":"{\"kind\":\"drop\"}",)"
               R"("files":["C:\\dropped\\a.txt","C:\\dropped\\b.txt"]})",
               R"({"op":"messages","count":2,"wait_ms":5000})",
               R"({"op":"messages","count":1,"wait_ms":100})",
               R"(not json)",
               R"({"op":"fly"})",
               R"({"op":"permission","uri":"https://app.test/","kind":6,"user":true})",
               R"({"op":"new_window","uri":"https://app.test/popup.html","user":true})",
               R"({"op":"close_requested"})",
               R"({"op":"process_failed","kind":1})",
           })
        answers.push_back(page.ask(request));
    }
    Page again(port);  // a new connection once the first is closed
    answers.push_back(again.ask(R"({"op":"state"})"));
    // Set last, once every answer is stored. No window message goes with it, so the loop notices
    // it on its next wake-up.
    finished = true;
  });
  // The loop has to run during the whole exchange, because the handlers and the timer for the late
  // answer are served from it while the page thread blocks on its socket.
  bool page_finished = pump_until([&] { return finished.load(); }, 60s);
  if (!page_finished) page_thread.detach();
  ASSERT_TRUE(page_finished);
  page_thread.join();
  // Checked before the indexing below, which would run past the end if an answer were missing.
  ASSERT_EQ(answers.size(), 14u);

  EXPECT_EQ(answers[0], json({{"cancelled", true}}));
  EXPECT_EQ(answers[1], json({{"cancelled", false}}));
  EXPECT_EQ(answers[2], json({{"intercepted", true},
                              {"status", 200},
                              {"reason", "OK"},
                              {"headers", "Content-Type: text/plain"},
                              {"body_base64", "aGVsbG8="}}));
  EXPECT_EQ(answers[3]["intercepted"], false);
  EXPECT_EQ(answers[3]["status"], nullptr);
  EXPECT_EQ(answers[4], json::object());
  EXPECT_EQ(answers[5], json::parse(R"({"messages":[{"kind":"json","text":"{\"hello\":1}"},)"
                                    R"({"kind":"string","text":"hi"}]})"));
  // The two posted messages were consumed by the request before, so after its 100 ms wait this one
  // gets an empty list.
  EXPECT_EQ(answers[6], json::parse(R"({"messages":[]})"));
  // Bad input, whether not JSON or an unknown op, gets an error answer and leaves the connection
  // usable: the requests after it are answered normally.
  EXPECT_TRUE(answers[7].contains("error")) << answers[7];
  EXPECT_TRUE(answers[8].contains("error")) << answers[8];
  EXPECT_EQ(answers[9], json({{"state", COREWEBVIEW2_PERMISSION_STATE_ALLOW}}));
  EXPECT_EQ(answers[10], json({{"handled", true}, {"new_window", false}}));
  EXPECT_EQ(answers[11], json::object());
  EXPECT_EQ(answers[12], json::object());
  EXPECT_EQ(close_requests, 1);
  EXPECT_EQ(failed_kind, COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED);

  const json& state = answers[13];
  // The cancelled navigation left no trace in the source, which is the last page that was allowed.
  EXPECT_EQ(state["source"], "https://app.test/next.html");
  // Lists only what the host asked for through Navigate. The page's own navigations appear in the
  // handler's record instead.
  EXPECT_EQ(state["navigations"], json::array({"https://app.test/index.html"}));
  EXPECT_EQ(state["filters"], json::parse(R"([{"uri":"https://app.test/*","context":0}])"));
  EXPECT_EQ(state["scripts"], json::array({"window.started = true;"}));
  EXPECT_EQ(state["executed"], json::array({"document.title"}));
  EXPECT_EQ(state["settings"]["IsScriptEnabled"], true);
  EXPECT_EQ(state["controller"],
            json::parse(R"({"bounds":[0,0,320,200],"visible":true,"closed":false})"));
  EXPECT_EQ(state["window"]["title"], "Stand-in host");
  EXPECT_EQ(state["window"]["visible"], false);

  // What the host's handlers saw, all on this thread: the host's own navigation is not the user's.
  ASSERT_EQ(navigations.size(), 3u);
  EXPECT_EQ(navigations[0].uri, "https://app.test/index.html");
  EXPECT_FALSE(navigations[0].user);
  EXPECT_EQ(navigations[1].uri, "https://app.test/blocked.html");
  EXPECT_TRUE(navigations[1].user);
  for (const auto& seen : navigations) EXPECT_TRUE(seen.on_ui_thread) << seen.uri;
  EXPECT_EQ(message_json, R"({"kind":"drop"})");
  EXPECT_EQ(message_source, "https://app.test/next.html");
  EXPECT_EQ(message_as_string, E_INVALIDARG);
  EXPECT_EQ(message_files, (std::vector<std::string>{"C:\\dropped\\a.txt", "C:\\dropped\\b.txt"}));
  // The script's result arrives as JSON text, so this is the word null and not an empty string.
  EXPECT_EQ(executed, "null");

  // Gives back the references taken above, the web view and its controller before the environment,
  // while the host window still exists.
  webview->Release();
  controller->Release();
  environment->Release();
  ::DestroyWindow(window);
}

}  // namespace
