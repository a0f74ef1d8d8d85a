// A stand-in for the embedded web view's loader, WebView2Loader.dll: it exports the loader's two
// functions and implements, in the program's own process, the parts of the web view's interfaces
// that the program uses. Nothing is rendered; it is driven by a test as a page would drive it.
//
// TALLOWIN_WV2_STANDIN names a folder. The stand-in appends one JSON object per line to
// "log.txt" there for everything the program asks of it (environment, controller, settings,
// scripts registered, navigations, scripts evaluated, refused downloads and windows), and reads
// commands from "commands.txt", one JSON object per line, each run on the program's UI thread:
//   {"do":"commit","uri":U}                  the page navigates itself to U (starting, loading)
//   {"do":"message","source":S,"text":T}     the document at S posts the web message T
//   {"do":"message_then_commit",...}         both at once: the page is replaced right after
//   {"do":"download","uri":U}                the page starts an engine download of U
//   {"do":"new_window","uri":U}              the page asks for a new window on U
//   {"do":"process_failed","kind":K}         a process of the web view ended (the SDK's kinds)
//   {"do":"window_info"}                     logs whether the program's window has its icons
// Objects are never freed: the stand-in lives as long as the process.
#define CINTERFACE
#define COBJMACROS
#include <windows.h>
#include <objbase.h>

#include "WebView2.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop_client/util/json.hpp"

namespace {

using desktop_client::Json;

// ---- text and the log ---------------------------------------------------------------------------

std::string utf8(const wchar_t* text) {
  // A null or empty pointer gives an empty string, so log entries built from optional arguments
  // still get a string value rather than failing.
  if (text == nullptr || *text == L'\0') return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  // With a length of -1 the converted count includes the terminating zero, which is then dropped:
  // L"ab" gives n = 3 and a string of length 2.
  out.resize(static_cast<std::size_t>(n) - 1);
  return out;
}

// The length is passed explicitly, so no terminator is counted and no trim is needed, unlike utf8
// above.
std::wstring utf16(const std::string& text) {
  if (text.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// COM out-parameter strings are allocated with CoTaskMemAlloc because the caller frees them with
// CoTaskMemFree; the copy includes the terminating zero, hence size + 1.
LPWSTR co_text(const std::wstring& text) {
  auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  std::copy(text.c_str(), text.c_str() + text.size() + 1, out);
  return out;
}

// The folder is read again on every call rather than cached, so each log line and each poll of the
// command file uses the current value.
std::wstring folder() {
  wchar_t value[1024] = {};
  GetEnvironmentVariableW(L"TALLOWIN_WV2_STANDIN", value, 1024);
  return value;
}

// log runs both on the thread that calls the loader's functions and on the UI thread, so appends
// to log.txt are serialized here.
std::mutex log_mutex;

void log(Json entry) {
  std::lock_guard lock(log_mutex);
  std::ofstream out(std::filesystem::path(folder() + L"\\log.txt"), std::ios::binary | std::ios::app);
  // An indent of -1 keeps each entry on one line, and the replace handler substitutes invalid
  // UTF-8 instead of throwing, so the file stays one JSON object per line.
  out << entry.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
}

// ---- generic COM objects ------------------------------------------------------------------------

HRESULT STDMETHODCALLTYPE not_implemented() { return E_NOTIMPL; }

// Every object starts with its vtable and the interfaces it answers to.
struct Base {
  // The vtable pointer comes first so that a pointer to the object is usable as a pointer to the
  // COM interface.
  const void* vtbl;
  const IID* const* iids;  // null-terminated
};

// IUnknown always matches; otherwise the object's list is scanned. The same pointer is returned
// for every listed interface, which works because each object uses the vtable layout of its newest
// version, and that layout begins with the slots of every older one.
HRESULT STDMETHODCALLTYPE query(void* self, REFIID riid, void** out) {
  auto* base = static_cast<Base*>(self);
  bool known = IsEqualIID(riid, IID_IUnknown);
  for (const IID* const* iid = base->iids; !known && *iid != nullptr; ++iid) known = IsEqualIID(riid, **iid);
  *out = known ? self : nullptr;
  return known ? S_OK : E_NOINTERFACE;
}
// Reference counts are fixed values: no object is ever freed, so AddRef and Release only need to
// return something plausible.
ULONG STDMETHODCALLTYPE add_ref(void*) { return 2; }
ULONG STDMETHODCALLTYPE release(void*) { return 1; }

// A vtable whose every slot answers E_NOTIMPL until set; the x64 calling convention lets one
// function stand for every signature that ignores its arguments.
template <typename Vtbl>
Vtbl* make_vtbl() {
  // Every slot is first set to not_implemented, the three IUnknown slots included, and those three
  // are then overwritten with the real functions.
  auto* vtbl = new Vtbl;
  auto** slots = reinterpret_cast<void**>(vtbl);
  for (std::size_t i = 0; i < sizeof(Vtbl) / sizeof(void*); ++i) slots[i] = reinterpret_cast<void*>(&not_implemented);
  vtbl->QueryInterface = reinterpret_cast<decltype(vtbl->QueryInterface)>(reinterpret_cast<void*>(&query));
  vtbl->AddRef = reinterpret_cast<decltype(vtbl->AddRef)>(reinterpret_cast<void*>(&add_ref));
  vtbl->Release = reinterpret_cast<decltype(vtbl->Release)>(reinterpret_cast<void*>(&release));
  return vtbl;
}

// Event arguments of every kind: one object shape, a vtable per kind.
struct Args {
  // One shape serves every event kind; uri backs Uri and Source, text the message, id the
  // navigation id, and kind the failure kind.
  Base base;
  std::wstring uri;
  std::wstring text;
  UINT64 id = 0;
  int kind = 0;
  // cancel and handled are written by the program's handlers and read back afterwards for the log.
  BOOL cancel = FALSE;
  BOOL handled = FALSE;
  // Set only for download-starting arguments, where it is handed out as the download operation.
  Args* operation = nullptr;
};

Args* self_of(void* p) { return static_cast<Args*>(p); }

// ---- the web view's state (UI thread) -----------------------------------------------------------

struct Handlers {
  // Each list holds handlers with a reference taken in keep; every event is delivered to all of
  // them in registration order.
  std::vector<ICoreWebView2NavigationStartingEventHandler*> navigation;
  std::vector<ICoreWebView2ContentLoadingEventHandler*> loading;
  std::vector<ICoreWebView2WebMessageReceivedEventHandler*> message;
  std::vector<ICoreWebView2ProcessFailedEventHandler*> failed;
  std::vector<ICoreWebView2NewWindowRequestedEventHandler*> new_window;
  std::vector<ICoreWebView2DownloadStartingEventHandler*> download;
} handlers;

// The current page: get_Source reports it, and commit replaces it between the starting and loading
// events.
std::wstring source = L"about:blank";
// Navigation ids start at 1 and increase by one with each commit.
UINT64 next_navigation = 1;
// A message-only window; its thread is the one on which all later work runs.
HWND ui_window = nullptr;
// The window most recently given to controller creation, queried for icons by window_info.
HWND parent_window = nullptr;
// The private message that carries a queued std::function to ui_procedure.
constexpr UINT kRun = WM_APP + 0x5a;

// Static objects whose vtables and interface lists are filled in by make_objects.
Base environment_object;
Base controller_object;
Base webview_object;
Base settings_object;

// Runs work on the UI thread, after the caller returns (as the web view's completions come).
template <typename Work>
void later(Work work) {
  // The function is heap-allocated and its pointer travels in lParam; ui_procedure takes ownership
  // and deletes it after running it. Posting, rather than calling, means the work runs only after
  // the current caller returns, even on the UI thread.
  PostMessageW(ui_window, kRun, 0, reinterpret_cast<LPARAM>(new std::function<void()>(std::move(work))));
}

template <typename Handler>
HRESULT keep(std::vector<Handler*>& list, Handler* handler, EventRegistrationToken* token) {
  // The handler is kept alive with a reference; the token is its 1-based position, so the first
  // navigation handler gets token 1.
  handler->lpVtbl->AddRef(handler);
  list.push_back(handler);
  if (token != nullptr) token->value = static_cast<INT64>(list.size());
  return S_OK;
}

// The web view object is handed out as an ICoreWebView2 pointer; its vtable is the ICoreWebView2_4
// layout.
ICoreWebView2* webview() { return reinterpret_cast<ICoreWebView2*>(&webview_object); }

// Casting through void* lets a function taking void* self fill a slot whose declared type takes
// the interface pointer.
#define SET(vtbl, method, function) \
  (vtbl)->method = reinterpret_cast<decltype((vtbl)->method)>(reinterpret_cast<void*>(&(function)))

// ---- event arguments ------------------------------------------------------------------------------

HRESULT STDMETHODCALLTYPE args_uri(void* self, LPWSTR* out) {
  *out = co_text(self_of(self)->uri);
  return S_OK;
}
// Serves TryGetWebMessageAsString, so every message is delivered as a string.
HRESULT STDMETHODCALLTYPE args_text(void* self, LPWSTR* out) {
  *out = co_text(self_of(self)->text);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE args_id(void* self, UINT64* out) {
  *out = self_of(self)->id;
  return S_OK;
}
// Shared by IsRedirected, IsUserInitiated and IsErrorPage, which always read as false.
HRESULT STDMETHODCALLTYPE args_false(void*, BOOL* out) {
  *out = FALSE;
  return S_OK;
}
// Stored so that start_download can log afterwards whether the program refused the download.
HRESULT STDMETHODCALLTYPE args_put_cancel(void* self, BOOL value) {
  self_of(self)->cancel = value;
  return S_OK;
}
// Read back by ask_new_window and logged after the handlers have run.
HRESULT STDMETHODCALLTYPE args_put_handled(void* self, BOOL value) {
  self_of(self)->handled = value;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE args_kind(void* self, COREWEBVIEW2_PROCESS_FAILED_KIND* out) {
  *out = static_cast<COREWEBVIEW2_PROCESS_FAILED_KIND>(self_of(self)->kind);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE args_operation(void* self, ICoreWebView2DownloadOperation** out) {
  *out = reinterpret_cast<ICoreWebView2DownloadOperation*>(self_of(self)->operation);
  return S_OK;
}

template <typename Vtbl>
Args* make_args(const IID& iid, void (*fill)(Vtbl*)) {
  // The vtable for each argument type is built once, on the first call; each type here is made
  // from a single call site, so that first fill is the only one.
  static Vtbl* vtbl = [&] {
    Vtbl* v = make_vtbl<Vtbl>();
    fill(v);
    return v;
  }();
  auto* args = new Args;
  args->base.vtbl = vtbl;
  // Each arguments object gets its own interface list, naming only the one interface it answers to
  // besides IUnknown.
  args->base.iids = new const IID*[2]{&iid, nullptr};
  return args;
}

// ---- what the page does (UI thread) -----------------------------------------------------------

void commit(const std::wstring& uri) {
  // The starting and loading events of one commit share this id.
  const UINT64 id = next_navigation++;
  Args* starting = make_args<ICoreWebView2NavigationStartingEventArgsVtbl>(
      IID_ICoreWebView2NavigationStartingEventArgs, [](auto* v) {
        SET(v, get_Uri, args_uri);
        SET(v, get_NavigationId, args_id);
        SET(v, get_IsRedirected, args_false);
        SET(v, get_IsUserInitiated, args_false);
      });
  starting->uri = uri;
  starting->id = id;
  // Handlers run synchronously; during them Source still reports the previous page, since source
  // changes only after they all return.
  for (auto* h : handlers.navigation) {
    h->lpVtbl->Invoke(h, webview(), reinterpret_cast<ICoreWebView2NavigationStartingEventArgs*>(starting));
  }
  source = uri;
  Args* loading = make_args<ICoreWebView2ContentLoadingEventArgsVtbl>(
      IID_ICoreWebView2ContentLoadingEventArgs, [](auto* v) {
        SET(v, get_NavigationId, args_id);
        SET(v, get_IsErrorPage, args_false);
      });
  loading->id = id;
  for (auto* h : handlers.loading) {
    h->lpVtbl->Invoke(h, webview(), reinterpret_cast<ICoreWebView2ContentLoadingEventArgs*>(loading));
  }
  // Logged once both event loops have finished, so a test reading the log knows the program's
  // handlers have already seen the navigation.
  log({{"ev", "committed"}, {"uri", utf8(uri.c_str())}});
}

void post_message(const std::wstring& from, const std::wstring& text) {
  // The source comes from the command, not from the current page, so a test can post as a document
  // other than the one committed.
  Args* args = make_args<ICoreWebView2WebMessageReceivedEventArgsVtbl>(
      IID_ICoreWebView2WebMessageReceivedEventArgs, [](auto* v) {
        SET(v, get_Source, args_uri);
        SET(v, TryGetWebMessageAsString, args_text);
      });
  args->uri = from;
  args->text = text;
  for (auto* h : handlers.message) {
    h->lpVtbl->Invoke(h, webview(), reinterpret_cast<ICoreWebView2WebMessageReceivedEventArgs*>(args));
  }
}

void start_download(const std::wstring& uri) {
  Args* operation = make_args<ICoreWebView2DownloadOperationVtbl>(IID_ICoreWebView2DownloadOperation,
                                                                  [](auto* v) { SET(v, get_Uri, args_uri); });
  operation->uri = uri;
  Args* args = make_args<ICoreWebView2DownloadStartingEventArgsVtbl>(
      IID_ICoreWebView2DownloadStartingEventArgs, [](auto* v) {
        SET(v, get_DownloadOperation, args_operation);
        SET(v, put_Cancel, args_put_cancel);
        SET(v, put_Handled, args_put_handled);
      });
  args->operation = operation;
  for (auto* h : handlers.download) {
    h->lpVtbl->Invoke(h, webview(), reinterpret_cast<ICoreWebView2DownloadStartingEventArgs*>(args));
  }
  // cancel is read after every handler has run, so the log records whether the program refused the
  // download.
  log({{"ev", "download"}, {"uri", utf8(uri.c_str())}, {"cancel", args->cancel != FALSE}});
}

void ask_new_window(const std::wstring& uri) {
  Args* args = make_args<ICoreWebView2NewWindowRequestedEventArgsVtbl>(
      IID_ICoreWebView2NewWindowRequestedEventArgs, [](auto* v) {
        SET(v, get_Uri, args_uri);
        SET(v, put_Handled, args_put_handled);
        SET(v, get_IsUserInitiated, args_false);
      });
  args->uri = uri;
  for (auto* h : handlers.new_window) {
    h->lpVtbl->Invoke(h, webview(), reinterpret_cast<ICoreWebView2NewWindowRequestedEventArgs*>(args));
  }
  // As with downloads, handled reflects what the program's handlers set.
  log({{"ev", "new_window"}, {"uri", utf8(uri.c_str())}, {"handled", args->handled != FALSE}});
}

// The number from the command is passed through unchanged as the SDK's failure kind.
void fail_process(int kind) {
  Args* args = make_args<ICoreWebView2ProcessFailedEventArgsVtbl>(
      IID_ICoreWebView2ProcessFailedEventArgs, [](auto* v) { SET(v, get_ProcessFailedKind, args_kind); });
  args->kind = kind;
  for (auto* h : handlers.failed) {
    h->lpVtbl->Invoke(h, webview(), reinterpret_cast<ICoreWebView2ProcessFailedEventArgs*>(args));
  }
}

void run_command(const std::string& line) {
  // Parsing with exceptions off gives a discarded value for malformed text, which is not an
  // object, so bad lines are skipped.
  const Json command = Json::parse(line, nullptr, false);
  if (!command.is_object()) return;
  // An unknown or missing "do" matches no branch and does nothing.
  const std::string what = command.value("do", "");
  const auto text = [&](const char* key) { return utf16(command.value(key, "")); };
  if (what == "commit") commit(text("uri"));
  // For message_then_commit both steps run inside one UI task, so no other queued work can run
  // between the message and the replacement of the page.
  if (what == "message" || what == "message_then_commit") post_message(text("source"), text("text"));
  if (what == "message_then_commit") commit(text("uri"));
  if (what == "download") start_download(text("uri"));
  if (what == "new_window") ask_new_window(text("uri"));
  // A missing kind defaults to 0.
  if (what == "process_failed") fail_process(command.value("kind", 0));
  if (what == "window_info") {
    // WM_GETICON returns a nonzero handle only when an icon has been set on the window.
    log({{"ev", "window"},
         {"icon_big", SendMessageW(parent_window, WM_GETICON, ICON_BIG, 0) != 0},
         {"icon_small", SendMessageW(parent_window, WM_GETICON, ICON_SMALL, 0) != 0}});
  }
}

// Reads new lines of commands.txt and hands each to the UI thread.
void read_commands() {
  // The offset of the first unhandled byte survives across polls; the whole file is reread every
  // 20 ms and only text after this offset is taken.
  std::size_t done = 0;
  for (;;) {
    std::ifstream in(std::filesystem::path(folder() + L"\\commands.txt"), std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t end;
    // Only lines ended by a newline are taken; a partly written last line waits for a later poll.
    while ((end = all.find('\n', done)) != std::string::npos) {
      std::string line = all.substr(done, end - done);
      done = end + 1;
      // The line is copied into the task, because the buffer it came from is rebuilt on the next
      // poll.
      later([line] { run_command(line); });
    }
    Sleep(20);
  }
}

LRESULT CALLBACK ui_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kRun) {
    // The unique_ptr takes back the allocation made in later and deletes it once the work returns.
    std::unique_ptr<std::function<void()>> work(reinterpret_cast<std::function<void()>*>(lparam));
    (*work)();
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace

namespace {

// ---- ICoreWebView2 (up to _4) -------------------------------------------------------------------

HRESULT STDMETHODCALLTYPE wv_settings(void*, ICoreWebView2Settings** out) {
  *out = reinterpret_cast<ICoreWebView2Settings*>(&settings_object);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE wv_source(void*, LPWSTR* out) {
  *out = co_text(source);
  return S_OK;
}
// The navigation is logged at once, but its events come later on the UI thread, after Navigate has
// returned, as a real navigation completes asynchronously.
HRESULT STDMETHODCALLTYPE wv_navigate(void*, LPCWSTR uri) {
  log({{"ev", "navigate"}, {"uri", utf8(uri)}});
  std::wstring target = uri;
  later([target] { commit(target); });
  return S_OK;
}
HRESULT STDMETHODCALLTYPE wv_navigate_to_string(void*, LPCWSTR html) {
  log({{"ev", "navigate_to_string"}, {"html", utf8(html)}});
  // Navigating to a string commits about:blank; the HTML itself is only logged.
  later([] { commit(L"about:blank"); });
  return S_OK;
}
HRESULT STDMETHODCALLTYPE wv_reload(void*) {
  log({{"ev", "reload"}});
  // source is read when the task runs, not when Reload is called, so a commit queued earlier
  // decides what is reloaded.
  later([] { commit(source); });
  return S_OK;
}
// The completion handler gets a reference before it is queued and is invoked later with S_OK and
// the same id for every script.
HRESULT STDMETHODCALLTYPE wv_add_script(void*, LPCWSTR script,
                                        ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* done) {
  log({{"ev", "add_script"}, {"script", utf8(script)}});
  if (done != nullptr) {
    done->lpVtbl->AddRef(done);
    later([done] {
      log({{"ev", "add_script_done"}});
      done->lpVtbl->Invoke(done, S_OK, L"script-1");
    });
  }
  return S_OK;
}
// Every evaluation completes later with the JSON text null as its result.
HRESULT STDMETHODCALLTYPE wv_execute(void*, LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* done) {
  log({{"ev", "execute"}, {"script", utf8(script)}});
  if (done != nullptr) {
    done->lpVtbl->AddRef(done);
    later([done] { done->lpVtbl->Invoke(done, S_OK, L"null"); });
  }
  return S_OK;
}
HRESULT STDMETHODCALLTYPE wv_on_navigation(void*, ICoreWebView2NavigationStartingEventHandler* h, EventRegistrationToken* t) {
  return keep(handlers.navigation, h, t);
}
HRESULT STDMETHODCALLTYPE wv_on_loading(void*, ICoreWebView2ContentLoadingEventHandler* h, EventRegistrationToken* t) {
  return keep(handlers.loading, h, t);
}
HRESULT STDMETHODCALLTYPE wv_on_message(void*, ICoreWebView2WebMessageReceivedEventHandler* h, EventRegistrationToken* t) {
  return keep(handlers.message, h, t);
}
HRESULT STDMETHODCALLTYPE wv_on_failed(void*, ICoreWebView2ProcessFailedEventHandler* h, EventRegistrationToken* t) {
  return keep(handlers.failed, h, t);
}
HRESULT STDMETHODCALLTYPE wv_on_new_window(void*, ICoreWebView2NewWindowRequestedEventHandler* h, EventRegistrationToken* t) {
  return keep(handlers.new_window, h, t);
}
HRESULT STDMETHODCALLTYPE wv_on_download(void*, ICoreWebView2DownloadStartingEventHandler* h, EventRegistrationToken* t) {
  return keep(handlers.download, h, t);
}

// ---- settings ---------------------------------------------------------------------------------------

template <const char* Name>
HRESULT STDMETHODCALLTYPE put_setting(void*, BOOL value) {
  log({{"ev", "setting"}, {"name", Name}, {"value", value != FALSE}});
  return S_OK;
}
constexpr char kDevTools[] = "dev_tools";
constexpr char kContextMenus[] = "context_menus";
constexpr char kHostObjects[] = "host_objects";
constexpr char kWebMessages[] = "web_messages";
constexpr char kStatusBar[] = "status_bar";
constexpr char kAcceleratorKeys[] = "accelerator_keys";

// ---- controller and environment -----------------------------------------------------------------

HRESULT STDMETHODCALLTYPE ctl_bounds(void*, RECT bounds) {
  log({{"ev", "bounds"}, {"width", bounds.right - bounds.left}, {"height", bounds.bottom - bounds.top}});
  return S_OK;
}
// Visibility, focus and parent-position calls succeed without effect.
HRESULT STDMETHODCALLTYPE ctl_ok(void*) { return S_OK; }
HRESULT STDMETHODCALLTYPE ctl_ok_bool(void*, BOOL) { return S_OK; }
// Closing only logs; the objects stay, so a later controller reuses them.
HRESULT STDMETHODCALLTYPE ctl_close(void*) {
  log({{"ev", "close"}});
  return S_OK;
}
HRESULT STDMETHODCALLTYPE ctl_webview(void*, ICoreWebView2** out) {
  *out = webview();
  return S_OK;
}
// Each channel of the colour is logged separately.
HRESULT STDMETHODCALLTYPE ctl_colour(void*, COREWEBVIEW2_COLOR colour) {
  log({{"ev", "background"}, {"r", colour.R}, {"g", colour.G}, {"b", colour.B}, {"a", colour.A}});
  return S_OK;
}
// The parent's window class is logged so a test can check which window hosts the web view.
HRESULT STDMETHODCALLTYPE env_controller(void*, HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) {
  wchar_t klass[64] = {};
  GetClassNameW(parent, klass, 64);
  log({{"ev", "controller"}, {"parent_class", utf8(klass)}});
  parent_window = parent;
  handlers = Handlers{};  // a new web view: the one before (and its handlers) is gone
  // The completion handler gets a reference before the controller is handed to it on the UI
  // thread.
  done->lpVtbl->AddRef(done);
  later([done] { done->lpVtbl->Invoke(done, S_OK, reinterpret_cast<ICoreWebView2Controller*>(&controller_object)); });
  return S_OK;
}

// Each object gets one vtable, in the layout of the newest version it supports, and the list of
// every version's IID it answers to.
void make_objects() {
  auto* view = make_vtbl<ICoreWebView2_4Vtbl>();
  SET(view, get_Settings, wv_settings);
  SET(view, get_Source, wv_source);
  SET(view, Navigate, wv_navigate);
  SET(view, NavigateToString, wv_navigate_to_string);
  SET(view, Reload, wv_reload);
  SET(view, AddScriptToExecuteOnDocumentCreated, wv_add_script);
  SET(view, ExecuteScript, wv_execute);
  SET(view, add_NavigationStarting, wv_on_navigation);
  SET(view, add_ContentLoading, wv_on_loading);
  SET(view, add_WebMessageReceived, wv_on_message);
  SET(view, add_ProcessFailed, wv_on_failed);
  SET(view, add_NewWindowRequested, wv_on_new_window);
  SET(view, add_DownloadStarting, wv_on_download);
  webview_object = {view, new const IID*[5]{&IID_ICoreWebView2, &IID_ICoreWebView2_2, &IID_ICoreWebView2_3,
                                            &IID_ICoreWebView2_4, nullptr}};

  auto* settings = make_vtbl<ICoreWebView2Settings3Vtbl>();
  SET(settings, put_AreDevToolsEnabled, put_setting<kDevTools>);
  SET(settings, put_AreDefaultContextMenusEnabled, put_setting<kContextMenus>);
  SET(settings, put_AreHostObjectsAllowed, put_setting<kHostObjects>);
  SET(settings, put_IsWebMessageEnabled, put_setting<kWebMessages>);
  SET(settings, put_IsStatusBarEnabled, put_setting<kStatusBar>);
  SET(settings, put_AreBrowserAcceleratorKeysEnabled, put_setting<kAcceleratorKeys>);
  settings_object = {settings, new const IID*[4]{&IID_ICoreWebView2Settings, &IID_ICoreWebView2Settings2,
                                                 &IID_ICoreWebView2Settings3, nullptr}};

  auto* controller = make_vtbl<ICoreWebView2Controller2Vtbl>();
  SET(controller, put_Bounds, ctl_bounds);
  SET(controller, put_IsVisible, ctl_ok_bool);
  SET(controller, NotifyParentWindowPositionChanged, ctl_ok);
  SET(controller, MoveFocus, ctl_ok_bool);
  SET(controller, Close, ctl_close);
  SET(controller, get_CoreWebView2, ctl_webview);
  SET(controller, put_DefaultBackgroundColor, ctl_colour);
  controller_object = {controller, new const IID*[3]{&IID_ICoreWebView2Controller, &IID_ICoreWebView2Controller2, nullptr}};

  auto* environment = make_vtbl<ICoreWebView2EnvironmentVtbl>();
  SET(environment, CreateCoreWebView2Controller, env_controller);
  environment_object = {environment, new const IID*[2]{&IID_ICoreWebView2Environment, nullptr}};
}

}  // namespace

// ---- the loader's functions -------------------------------------------------------------------------

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE GetAvailableCoreWebView2BrowserVersionString(PCWSTR, LPWSTR* version) {
  *version = co_text(L"120.0.0.0 stand-in");
  // The browser folder argument is ignored; the same fixed version text is returned on every call,
  // in task memory for the caller to free.
  return S_OK;
}

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browser_folder, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions*,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
  // Setup runs once, on the thread of the first call; the message-only window belongs to that
  // thread, so all queued work runs there and needs that thread to pump messages.
  static std::once_flag once;
  std::call_once(once, [] {
    make_objects();
    WNDCLASSW klass{};
    klass.lpfnWndProc = ui_procedure;
    klass.hInstance = GetModuleHandleW(nullptr);
    klass.lpszClassName = L"TallowinWebView2StandIn";
    RegisterClassW(&klass);
    // HWND_MESSAGE makes the window message-only: it is never shown and exists only to receive
    // posted work.
    ui_window = CreateWindowExW(0, klass.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, klass.hInstance, nullptr);
    // The reader polls commands.txt for the life of the process and only posts work, never running
    // it itself.
    std::thread(read_commands).detach();
  });
  APTTYPE type{};
  APTTYPEQUALIFIER qualifier{};
  // A failing CoGetApartmentType, as on a thread without COM set up, is logged as not being in an
  // STA.
  const bool sta = SUCCEEDED(CoGetApartmentType(&type, &qualifier)) && (type == APTTYPE_STA || type == APTTYPE_MAINSTA);
  // Null folders are logged as empty strings.
  log({{"ev", "environment"},
       {"browser_folder", browser_folder != nullptr ? utf8(browser_folder) : ""},
       {"user_data", user_data_folder != nullptr ? utf8(user_data_folder) : ""},
       {"sta", sta}});
  done->lpVtbl->AddRef(done);
  // As with every completion here, the environment is handed over on the UI thread after this call
  // has returned.
  later([done] { done->lpVtbl->Invoke(done, S_OK, reinterpret_cast<ICoreWebView2Environment*>(&environment_object)); });
  return S_OK;
}
