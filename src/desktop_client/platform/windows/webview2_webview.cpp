/*
 * Hosts the program's single main window, a WebView2 control with the page bridge. The facility
 * creates one WebView2Window. start() prepares COM on its thread, opens the window and pumps
 * messages until the frame is destroyed, then rethrows any recorded failure. Opening chains
 * asynchronous stages: environment, controller, set-up and bridge script registration, then the
 * first page. Each stage is wrapped by stage(), so a failure ends the program. Page messages are
 * checked by sender, size and lane, decoded, and run on bridge workers. Their answers return
 * through a PageChannel bound to a generation counter; each commit, recovery and close advances
 * it, so stale answers are dropped.
 */
#include "desktop_client/platform/windows/webview2_webview.hpp"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "desktop_client/offline_page.hpp"
#include "desktop_client/platform/answer_pump.hpp"
#include "desktop_client/platform/bridge_core.hpp"
#include "desktop_client/platform/bridge_page_script.hpp"
#include "desktop_client/platform/dialog_gate.hpp"
#include "desktop_client/platform/windows/com_callback.hpp"
#include "desktop_client/platform/windows/com_ptr.hpp"
#include "desktop_client/platform/windows/folder_picker.hpp"
#include "desktop_client/platform/windows/ui_thread.hpp"
#include "desktop_client/platform/windows/webview2_bridge.hpp"
#include "desktop_client/platform/windows/main_frame.hpp"
#include "desktop_client/platform/windows/win_text.hpp"
#include "desktop_client/util/console.hpp"

namespace desktop_client::platform::windows_impl {

namespace {

constexpr const char* kDownloadRefused = "[Window] 已拒绝网页自行下载: ";
constexpr const char* kNewWindowRefused = "[Window] 已拒绝网页打开新窗口: ";
// A page process that fails again this soon after the last recovery is not loaded again.
constexpr auto kQuickFailure = std::chrono::seconds(10);

// The text of an LPWSTR the web view hands over (and frees it).
std::wstring take(LPWSTR text) {
  std::wstring out = text != nullptr ? text : L"";
  if (text != nullptr) CoTaskMemFree(text);
  return out;
}

// Turns a failed HRESULT into an exception carrying the context and the system message. stage() or
// start()'s caller receives it.
void check(HRESULT hr, const char* what) {
  if (FAILED(hr)) throw std::runtime_error(std::string(what) + ": " + hresult_text(hr));
}

// Registers a handler made from a lambda; the web view keeps its own reference.
template <typename Handler, typename Add, typename Function>
void subscribe(const IID& iid, const char* what, Add add, Function function) {
  Handler* handler = callback<Handler>(iid, what, std::move(function));
  // The token is not kept, since nothing here removes a handler.
  EventRegistrationToken token{};
  const HRESULT hr = add(handler, &token);
  // Our reference is released right after the add call, whether or not it succeeded, so a failure
  // thrown by check leaves nothing held here.
  handler->Release();
  check(hr, what);
}

// pending until open() runs; open while the frame lives; closed once it is destroyed, or when
// destroy() comes first. Both open() and destroy() use compare-exchange from pending, so only one
// of them wins.
enum class WindowState { pending, open, closed };

class WebView2Window : public WebWindow, public std::enable_shared_from_this<WebView2Window> {
 public:
  WebView2Window(WindowOptions options, std::shared_ptr<WebView2Loader> loader)
      : options_(std::move(options)), loader_(std::move(loader)) {}

  // ---- WebWindow ----
  void expose(const std::string& name, BridgeFunction function) override {
    // Functions may be exposed from any thread. Lookups copy them out under the same lock.
    std::lock_guard lock(mutex_);
    functions_[name] = std::move(function);
  }

  std::optional<std::vector<std::string>> pick_folder(const std::string& start_folder) override {
    // The picker needs the GUI thread, so calling it from that thread would wait on itself.
    if (ui_ && ui_->on_this_thread()) throw std::logic_error("pick_folder waits for the GUI thread");
    // One dialog at a time: a call meanwhile is answered at once as cancelled, not queued.
    const DialogGate::Pass pass = dialog_gate_.try_enter();
    if (!pass) return std::nullopt;
    // Checked after taking the pass, so a window that closed in the meantime answers as cancelled
    // instead of opening a dialog.
    if (state_.load() != WindowState::open) return std::nullopt;
    return windows_impl::pick_folder(hwnd_.load(), start_folder);
  }

  void show() override { post([](WebView2Window& w) { w.frame_.bring_forward(false); }); }
  void restore() override { post([](WebView2Window& w) { w.frame_.bring_forward(true); }); }

  // If the window was never opened, it moves straight to closed and open() later returns false. A
  // closed window is left alone. An open one is destroyed on the UI thread, whose destroyed event
  // then ends the loop.
  void destroy() override {
    WindowState expected = WindowState::pending;
    if (state_.compare_exchange_strong(expected, WindowState::closed)) return;  // never shown
    if (expected == WindowState::closed) return;
    post([](WebView2Window& w) { w.frame_.destroy(); });
  }

  // ---- the loop's thread ----
  // Puts the window on screen and starts making the web view; false when it was destroyed
  // before the loop ran.
  bool open(const GuiOptions& gui, std::shared_ptr<UiThread> ui) {
    gui_ = gui;
    ui_ = std::move(ui);
    WindowState expected = WindowState::pending;
    // If destroy() got here first, no frame is made and start() skips the loop.
    if (!state_.compare_exchange_strong(expected, WindowState::open)) return false;
    FrameEvents events;
    // Frame events run on the UI thread. Before the controller exists they do nothing, and set_up
    // applies the current bounds itself.
    events.resized = [this](RECT bounds) {
      if (controller_) controller_->put_Bounds(bounds);
    };
    events.moved = [this] {
      if (controller_) controller_->NotifyParentWindowPositionChanged();
    };
    events.focused = [this] {
      if (controller_) controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
    };
    events.destroyed = [this] { on_destroyed(); };
    frame_.create(options_, gui_.icon, std::move(events));
    // Stored atomically because pick_folder reads it from other threads.
    hwnd_.store(frame_.handle());
    create_environment();
    return true;
  }

  // After the loop: what ended the program, if anything did.
  std::string failure() const { return failure_; }

 private:
  // Any thread: runs work on the UI thread while the window is open.
  template <typename Work>
  void post(Work work) {
    // Checked when posting and again when the task runs, since the window can close in between.
    // Capturing self keeps the object alive while the task waits in the queue.
    if (state_.load() != WindowState::open || !ui_) return;
    auto self = shared_from_this();
    ui_->post([self, work] {
      if (self->state_.load() == WindowState::open) work(*self);
    });
  }

  // ---- making the web view, in stages (UI thread) ----
  void create_environment() {
    // Each completion handler holds self, so the window outlives the runtime's callback.
    auto self = shared_from_this();
    auto* done = callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
        IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, "web view environment",
        [self](HRESULT hr, ICoreWebView2Environment* environment) -> HRESULT {
          // A failure inside an asynchronous completion cannot reach a caller, so stage records it
          // and closes the frame.
          self->stage("cannot start the web view", [&] {
            check(hr, "cannot start the web view");
            if (environment == nullptr) throw std::runtime_error("cannot start the web view: no environment");
            self->create_controller(Com<ICoreWebView2Environment>::share(environment));
          });
          return S_OK;
        });
    // This only starts creation. A synchronous failure throws out of open() into start(), or
    // during recovery into recover_page's stage.
    const HRESULT hr = loader_->create_environment(to_utf16(gui_.storage_path), done);
    done->Release();
    check(hr, "cannot start the web view");
  }

  void create_controller(Com<ICoreWebView2Environment> environment) {
    auto self = shared_from_this();
    auto* done = callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
        IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, "web view controller",
        [self](HRESULT hr, ICoreWebView2Controller* controller) -> HRESULT {
          self->stage("cannot create the web view", [&] {
            check(hr, "cannot create the web view");
            if (controller == nullptr) throw std::runtime_error("cannot create the web view: no controller");
            self->set_up(Com<ICoreWebView2Controller>::share(controller));
          });
          return S_OK;
        });
    const HRESULT hr = environment->CreateCoreWebView2Controller(frame_.handle(), done);
    done->Release();
    check(hr, "cannot create the web view");
  }

  void set_up(Com<ICoreWebView2Controller> controller) {
    // The window may have closed while the controller was being made; if so, the new controller is
    // closed and dropped.
    if (state_.load() != WindowState::open) {
      controller->Close();
      return;
    }
    controller_ = std::move(controller);
    check(controller_->get_CoreWebView2(webview_.out()), "cannot reach the web view");
    apply_settings();
    add_handlers();
    // Bounds are set here because resize events before this point had no controller to apply them
    // to.
    controller_->put_Bounds(frame_.client_bounds());
    controller_->put_IsVisible(TRUE);
    // The bridge is in place before the first document: navigating waits for its registration.
    auto self = shared_from_this();
    auto* added = callback<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
        IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, "page bridge",
        [self](HRESULT hr, LPCWSTR) -> HRESULT {
          self->stage("cannot install the page bridge", [&] {
            check(hr, "cannot install the page bridge");
            self->show_first_page();
          });
          return S_OK;
        });
    // The first page is shown only from this registration's completion, so the bridge is present
    // in every document of the first navigation.
    const HRESULT hr = webview_->AddScriptToExecuteOnDocumentCreated(to_utf16(webview2_page_script()).c_str(), added);
    added->Release();
    check(hr, "cannot install the page bridge");
  }

  void apply_settings() {
    Com<ICoreWebView2Settings> settings;
    check(webview_->get_Settings(settings.out()), "cannot set up the web view");
    // Dev tools, default context menus and browser accelerator keys follow the debug option. Host
    // objects stay off and web messages on, since the bridge uses only messages.
    const BOOL debug = gui_.debug ? TRUE : FALSE;
    settings->put_AreDevToolsEnabled(debug);
    settings->put_AreDefaultContextMenusEnabled(debug);
    settings->put_AreHostObjectsAllowed(FALSE);
    settings->put_IsWebMessageEnabled(TRUE);
    settings->put_IsStatusBarEnabled(FALSE);
    Com<ICoreWebView2Settings3> keys;
    // Settings3 and Controller2 are optional; a runtime that lacks them simply skips these
    // settings.
    if (SUCCEEDED(settings->QueryInterface(IID_ICoreWebView2Settings3, reinterpret_cast<void**>(keys.out())))) {
      keys->put_AreBrowserAcceleratorKeysEnabled(debug);
    }
    Com<ICoreWebView2Controller2> coloured;
    if (const auto colour = frame_.background();
        colour && SUCCEEDED(controller_->QueryInterface(IID_ICoreWebView2Controller2,
                                                        reinterpret_cast<void**>(coloured.out())))) {
      // The frame's background colour with alpha 255 (opaque), so the area shown before the first
      // paint matches the frame.
      coloured->put_DefaultBackgroundColor({255, GetRValue(*colour), GetGValue(*colour), GetBValue(*colour)});
    }
  }

  void add_handlers();
  void show_first_page();

  // Runs one stage; its failure ends the program with the report (never a blank window).
  template <typename Body>
  void stage(const char* what, Body body) {
    try {
      body();
    } catch (const std::exception& e) {
      fail(e.what());
    } catch (...) {
      fail(std::string(what) + ": unknown failure");
    }
  }

  void fail(const std::string& text) {
    // Only the first failure is kept. start() rethrows it after the loop ends.
    if (failure_.empty()) failure_ = text;
    frame_.destroy();
  }

  // Runs when the frame's window is destroyed. Marking the state closed and advancing the
  // generation turns every queued post and pending answer into a no-op before the controller is
  // closed. PostQuitMessage ends start()'s loop.
  void on_destroyed() {
    state_.store(WindowState::closed);
    ++generation_;
    if (controller_) controller_->Close();
    webview_.reset();
    controller_.reset();
    hwnd_.store(nullptr);
    PostQuitMessage(0);
  }

  // ---- events (UI thread) ----
  HRESULT on_navigation_starting(ICoreWebView2NavigationStartingEventArgs* args);
  HRESULT on_content_loading(ICoreWebView2ContentLoadingEventArgs* args);
  HRESULT on_web_message(ICoreWebView2WebMessageReceivedEventArgs* args);
  HRESULT on_process_failed(ICoreWebView2ProcessFailedEventArgs* args);
  void recover_page(COREWEBVIEW2_PROCESS_FAILED_KIND kind);
  bool quick_failure();

  // ---- the bridge ----
  bridge::OriginRule origin_rule() const {
    bridge::OriginRule rule{options_.bridge_origins, options_.bridge_loopback_alike};
    if (landing_origin_) rule.allowed.push_back(*landing_origin_);
    return rule;
  }
  std::optional<BridgeLane> lane_of(const std::string& name);
  // message_bytes: the size of the call's message, what it weighs while it waits for a worker.
  void run_call(std::uint64_t generation, bridge::Call call, std::size_t message_bytes);
  bridge::PageChannel channel(std::uint64_t generation);
  void reject(std::uint64_t generation, const bridge::Decoded& decoded) {
    if (!decoded.id) return;  // nothing identifies a caller: nobody waits
    bridge::deliver_scripts(channel(generation),
                            {bridge::data_reject_script(decoded.page, *decoded.id, decoded.rejection)});
  }

  const WindowOptions options_;
  const std::shared_ptr<WebView2Loader> loader_;
  std::atomic<WindowState> state_{WindowState::pending};
  // Advanced on every content load, recovery and close. A call captures the value when its message
  // arrives, and its answers are delivered only while the value is unchanged.
  std::atomic<std::uint64_t> generation_{0};
  DialogGate dialog_gate_;
  std::atomic<HWND> hwnd_{nullptr};
  std::shared_ptr<UiThread> ui_;  // set before the window opens, then only read

  mutable std::mutex mutex_;
  std::map<std::string, BridgeFunction> functions_;

  // UI thread only.
  GuiOptions gui_;
  MainFrame frame_;
  Com<ICoreWebView2Controller> controller_;
  Com<ICoreWebView2> webview_;
  // Address of the current document, read when its content starts loading; senders are checked
  // against it.
  std::string committed_uri_;
  // Set just before an inline NavigateToString, so the next NavigationStarting records that
  // navigation's id.
  bool inline_expected_ = false;
  std::uint64_t inline_navigation_ = 0;
  // True while the committed document is the inline one. Only then are senders without an origin
  // served.
  bool inline_committed_ = false;
  // Set when the first navigation to an allowed origin starts; cleared when its content loads.
  bool landing_pending_ = false;
  // Once set, the landing origin is not looked for again until a browser-process recovery resets
  // it.
  bool landing_known_ = false;
  std::optional<std::string> landing_origin_;
  // Time of the last recovery; the default value means there has been none.
  std::chrono::steady_clock::time_point last_recovery_{};
  // How many recoveries in a row each came within kQuickFailure of the one before.
  int quick_failures_ = 0;
  std::string failure_;
};

// ---- events ------------------------------------------------------------------------------------

void WebView2Window::add_handlers() {
  auto self = shared_from_this();
  // The raw pointers captured by the add lambdas are used only inside subscribe, while webview_
  // holds the object.
  ICoreWebView2* view = webview_.p;
  subscribe<ICoreWebView2NavigationStartingEventHandler>(
      IID_ICoreWebView2NavigationStartingEventHandler, "navigation",
      [view](auto* h, auto* t) { return view->add_NavigationStarting(h, t); },
      [self](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* a) { return self->on_navigation_starting(a); });
  subscribe<ICoreWebView2ContentLoadingEventHandler>(
      IID_ICoreWebView2ContentLoadingEventHandler, "page load",
      [view](auto* h, auto* t) { return view->add_ContentLoading(h, t); },
      [self](ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs* a) { return self->on_content_loading(a); });
  subscribe<ICoreWebView2WebMessageReceivedEventHandler>(
      IID_ICoreWebView2WebMessageReceivedEventHandler, "page bridge",
      [view](auto* h, auto* t) { return view->add_WebMessageReceived(h, t); },
      [self](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* a) { return self->on_web_message(a); });
  subscribe<ICoreWebView2ProcessFailedEventHandler>(
      IID_ICoreWebView2ProcessFailedEventHandler, "web view process",
      [view](auto* h, auto* t) { return view->add_ProcessFailed(h, t); },
      [self](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* a) { return self->on_process_failed(a); });
  // The page opens no windows of its own: links meant for one stay unopened.
  subscribe<ICoreWebView2NewWindowRequestedEventHandler>(
      IID_ICoreWebView2NewWindowRequestedEventHandler, "new window",
      [view](auto* h, auto* t) { return view->add_NewWindowRequested(h, t); },
      [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* a) -> HRESULT {
        LPWSTR uri = nullptr;
        a->get_Uri(&uri);
        // Marking the request handled without supplying a window refuses it; the address is
        // logged.
        a->put_Handled(TRUE);
        console_line(std::string(kNewWindowRefused) + to_utf8(take(uri)));
        return S_OK;
      });
  // The engine's own downloads (an attachment, <a download>) would write files the user never
  // asked for: files are saved only through the bridge's save_download_file.
  Com<ICoreWebView2_4> downloads;
  // A runtime without ICoreWebView2_4 cannot cancel downloads, so set-up fails instead of running
  // without the refusal.
  check(webview_->QueryInterface(IID_ICoreWebView2_4, reinterpret_cast<void**>(downloads.out())),
        "this WebView2 runtime cannot refuse downloads");
  ICoreWebView2_4* view4 = downloads.p;
  subscribe<ICoreWebView2DownloadStartingEventHandler>(
      IID_ICoreWebView2DownloadStartingEventHandler, "download",
      [view4](auto* h, auto* t) { return view4->add_DownloadStarting(h, t); },
      [](ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs* a) -> HRESULT {
        // Cancel stops the download, and Handled suppresses the runtime's own download UI.
        a->put_Cancel(TRUE);
        a->put_Handled(TRUE);
        std::wstring uri;
        Com<ICoreWebView2DownloadOperation> operation;
        if (SUCCEEDED(a->get_DownloadOperation(operation.out())) && operation) {
          LPWSTR text = nullptr;
          operation->get_Uri(&text);
          uri = take(text);
        }
        console_line(std::string(kDownloadRefused) + to_utf8(uri));
        return S_OK;
      });
}

void WebView2Window::show_first_page() {
  if (gui_.debug) webview_->OpenDevToolsWindow();
  // A configured URL takes precedence; otherwise options_.html is shown as an inline document.
  if (!options_.url.empty()) {
    check(webview_->Navigate(to_utf16(options_.url).c_str()), "cannot show the page");
    return;
  }
  // The inline document has no origin of its own; it is trusted only as the load started here.
  inline_expected_ = true;
  check(webview_->NavigateToString(to_utf16(options_.html).c_str()), "cannot show the page");
}

HRESULT WebView2Window::on_navigation_starting(ICoreWebView2NavigationStartingEventArgs* args) {
  UINT64 id = 0;
  args->get_NavigationId(&id);
  // The first navigation after NavigateToString is taken as the inline one, and its id is
  // recorded.
  if (inline_expected_) {
    inline_expected_ = false;
    inline_navigation_ = id;
  }
  LPWSTR uri = nullptr;
  args->get_Uri(&uri);
  const std::string target = to_utf8(take(uri));
  // The service's start page may send the window on to its canonical address: the first load
  // that starts at an allowed origin also allows the origin it ends on.
  if (!landing_known_ && !landing_pending_) landing_pending_ = bridge::origin_allowed(target, origin_rule());
  return S_OK;
}

HRESULT WebView2Window::on_content_loading(ICoreWebView2ContentLoadingEventArgs* args) {
  UINT64 id = 0;
  args->get_NavigationId(&id);
  LPWSTR source = nullptr;
  webview_->get_Source(&source);
  committed_uri_ = to_utf8(take(source));
  if (landing_pending_) {
    landing_pending_ = false;
    landing_known_ = true;
    // Records the landing origin only when it is not already allowed.
    if (!bridge::origin_allowed(committed_uri_, origin_rule())) landing_origin_ = bridge::origin_of(committed_uri_);
  }
  // Compared by navigation id, so any later navigation away from the inline document clears the
  // flag.
  inline_committed_ = inline_navigation_ != 0 && id == inline_navigation_;
  ++generation_;  // answers to the page that was here are dropped from now on
  return S_OK;
}

HRESULT WebView2Window::on_web_message(ICoreWebView2WebMessageReceivedEventArgs* args) {
  // Read first, so that if a new load commits while this call is being handled, its answers are
  // already stale.
  const std::uint64_t generation = generation_.load();
  LPWSTR source = nullptr;
  if (FAILED(args->get_Source(&source))) return S_OK;
  const std::string sender = to_utf8(take(source));
  // The sender is judged first; the text is only read as far as the answer needs.
  // The inline document has no origin: a sender with one is not that document.
  bridge::SenderCheck verdict = bridge::SenderCheck::refuse;
  // A normal document's sender is checked against the committed address and the origin rule. For
  // the inline document, only a sender without an origin is served, and any other is refused.
  if (!inline_committed_) {
    verdict = bridge::check_sender(sender, committed_uri_, origin_rule());
  } else if (!bridge::origin_of(sender)) {
    verdict = bridge::SenderCheck::serve;
  }
  // drop sends no answer at all. refuse still reads the head so the rejection can be addressed.
  if (verdict == bridge::SenderCheck::drop) return S_OK;
  LPWSTR message = nullptr;
  if (FAILED(args->TryGetWebMessageAsString(&message)) || message == nullptr) return S_OK;
  struct Free {
    LPWSTR text;
    ~Free() { CoTaskMemFree(text); }
  } free_message{message};
  const std::wstring_view text(message);
  // Converts only the first kCallHeadChars units. Rejections of a multi-megabyte text read just
  // those 256 characters.
  const auto head = [&] { return to_utf8(text.substr(0, kCallHeadChars)); };
  if (verdict == bridge::SenderCheck::refuse) {
    reject(generation, bridge::reject_call(head(), "not allowed"));
    return S_OK;
  }
  // Each UTF-16 unit is at least one byte: a text this long is too large whatever it holds.
  if (text.size() > bridge::kMaxMessageBytes) {
    reject(generation, bridge::reject_call(head(), bridge::kTooLarge));
    return S_OK;
  }
  // A full lane refuses from the head, before the text is converted and read.
  const auto lane_of_name = [&](const std::string& name) { return lane_of(name); };
  if (auto refused = bridge::refuse_early(head(), text.size(), lane_of_name)) {
    reject(generation, *refused);
    return S_OK;
  }
  // The full conversion and decoding happen only after every cheap check has passed.
  bridge::Decoded decoded = bridge::decode_call(to_utf8(text));
  if (!decoded.call) {
    reject(generation, decoded);
    return S_OK;
  }
  run_call(generation, std::move(*decoded.call), text.size());
  return S_OK;
}

// ---- the bridge ---------------------------------------------------------------------------------

bridge::PageChannel WebView2Window::channel(std::uint64_t generation) {
  auto self = shared_from_this();
  bridge::PageChannel c;
  // Workers hand script evaluation back to the UI thread through this post.
  c.post = [self](std::function<void()> task) {
    if (self->ui_) self->ui_->post(std::move(task));
  };
  // Lets the delivering code check that the window is still open and the page unchanged.
  c.current = [self, generation] {
    return self->state_.load() == WindowState::open && self->generation_.load() == generation;
  };
  c.evaluate = [self, generation](const std::string& script, std::function<void()> done) {
    // Runs on the UI thread. A changed generation or a missing web view refuses the script by
    // returning false.
    if (!self->webview_ || self->generation_.load() != generation) return false;
    auto* ran = callback<ICoreWebView2ExecuteScriptCompletedHandler>(
        IID_ICoreWebView2ExecuteScriptCompletedHandler, "page bridge answer",
        [done = std::move(done)](HRESULT, LPCWSTR) -> HRESULT {
          done();
          return S_OK;
        });
    const HRESULT hr = self->webview_->ExecuteScript(to_utf16(script).c_str(), ran);
    ran->Release();
    return SUCCEEDED(hr);
  };
  return c;
}

std::optional<BridgeLane> WebView2Window::lane_of(const std::string& name) {
  std::lock_guard lock(mutex_);
  const auto it = functions_.find(name);
  if (it == functions_.end()) return std::nullopt;
  return it->second.lane();
}

void WebView2Window::run_call(std::uint64_t generation, bridge::Call call, std::size_t message_bytes) {
  BridgeFunction function;
  {
    std::lock_guard lock(mutex_);
    const auto it = functions_.find(call.name);
    // The function is copied under the lock, so expose() may replace it while this call runs the
    // old copy.
    if (it != functions_.end()) function = it->second;
  }
  auto page_channel = channel(generation);
  if (!function) {
    bridge::deliver_scripts(page_channel,
                            {bridge::data_reject_script(call.page, call.id, "unknown operation: " + call.name)});
    return;
  }
  const std::string page = call.page;
  const long long id = call.id;
  const BridgeLane lane = function.lane();
  // The task owns the call and the channel. It runs on a bridge worker chosen by the function's
  // lane.
  auto task = [page_channel, function = std::move(function), call = std::move(call)]() mutable {
    // The answer's scripts are written here, off the UI thread.
    std::vector<std::string> scripts;
    try {
      BridgeResult result = function(call.args);
      // The arguments are freed as soon as the function returns, before the answer is written.
      call.args = Json();
      // A writer result streams in pieces and settles or rejects on its own, so no other scripts
      // follow it.
      if (result.is_writer()) {
        bridge::stream_answer(
            page_channel, result.writer(), kAnswerPieceBytes, bridge::data_piece_frame(call.page, call.id),
            [&](std::string_view json) { return bridge::data_settle_script(call.page, call.id, json); },
            [&](std::string_view text) { return bridge::data_reject_script(call.page, call.id, text); });
        return;
      }
      // Any other result becomes settle scripts, split into pieces when it exceeds
      // kAnswerPieceBytes.
      scripts = bridge::data_answer_scripts(call.page, call.id, bridge::answer_text(std::move(result)),
                                            kAnswerPieceBytes);
    } catch (const std::exception& e) {
      scripts = {bridge::data_reject_script(call.page, call.id, e.what())};
    } catch (...) {
      scripts = {bridge::data_reject_script(call.page, call.id, "unknown failure")};
    }
    bridge::deliver_scripts(page_channel, std::move(scripts));
  };
  // page and id were copied before the call moved into the task, so a refused submission can still
  // answer.
  try {
    bridge::submit_call(lane, message_bytes, std::move(task));
  } catch (const bridge::QueueFull& e) {
    bridge::deliver_scripts(page_channel, {bridge::data_reject_script(page, id, e.what())});
  } catch (const std::system_error& e) {
    bridge::deliver_scripts(page_channel, {bridge::data_reject_script(
                                              page, id, std::string("cannot run the operation: ") + e.what())});
  }
}

// ---- failed processes ---------------------------------------------------------------------------

bool WebView2Window::quick_failure() {
  const auto now = std::chrono::steady_clock::now();
  // The first failure is never quick, because there has been no recovery yet. Example: recoveries
  // at 0 s, 4 s and 7 s give counts of 0, 1 and 2. Any recovery after a 10 s gap resets the count
  // to 0.
  const bool quick = last_recovery_ != std::chrono::steady_clock::time_point{} && now - last_recovery_ < kQuickFailure;
  quick_failures_ = quick ? quick_failures_ + 1 : 0;
  last_recovery_ = now;
  return quick;
}

HRESULT WebView2Window::on_process_failed(ICoreWebView2ProcessFailedEventArgs* args) {
  COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
  args->get_ProcessFailedKind(&kind);
  switch (kind) {
    case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED:
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED:
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE:
      // stage turns a recovery that throws into the end of the program.
      stage("cannot recover the page", [&] { recover_page(kind); });
      break;
    default:
      // A child frame's, the GPU's or a helper's process: the runtime starts another itself.
      error_line("[Window] a process of the web view ended (kind " + std::to_string(static_cast<int>(kind)) + ")");
  }
  return S_OK;
}

// Never a blank window: the page is loaded again, or the offline page shown when it fails again
// at once, or the program ends with the report when even that fails.
void WebView2Window::recover_page(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
  const bool browser = kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED;
  const bool quick = quick_failure();
  // The program ends on a quick browser-process failure, or on the second quick page failure in a
  // row. The first quick page failure shows the offline page instead.
  if (quick_failures_ >= 2 || (browser && quick)) {
    fail(browser ? "the web view's browser process ended again at once"
                 : "the page's process of the web view keeps ending");
    return;
  }
  ++generation_;  // nobody is left to answer on that page
  // The browser process took the environment with it, so everything is rebuilt from a new
  // environment. The landing origin is then looked for again on the new first load.
  if (browser) {
    console_line("[Window] 网页浏览器进程已结束，正在重新启动网页");
    webview_.reset();
    if (controller_) controller_->Close();
    controller_.reset();
    landing_known_ = landing_pending_ = false;
    create_environment();
    return;
  }
  if (!quick) {
    console_line("[Window] 网页进程已结束，正在重新加载页面");
    // The inline document has no address to reload, so it is navigated to again.
    if (inline_committed_) {
      show_first_page();
    } else {
      check(webview_->Reload(), "cannot load the page again");
    }
    return;
  }
  console_line("[Window] 网页进程再次结束，显示离线页面");
  // The offline page is inline too, so its navigation is marked the same way. A window that shows
  // inline HTML reuses that HTML.
  inline_expected_ = true;
  const std::string html = options_.html.empty() ? get_offline_html() : options_.html;
  check(webview_->NavigateToString(to_utf16(html).c_str()), "cannot show the offline page");
}

// ---- the facility -------------------------------------------------------------------------------

class WebView2WebViewFacility : public WebViewFacility {
 public:
  explicit WebView2WebViewFacility(std::shared_ptr<WebView2Loader> loader) : loader_(std::move(loader)) {}

  std::shared_ptr<WebWindow> create_window(const WindowOptions& options) override {
    std::lock_guard lock(mutex_);
    // One window per facility; a second create_window throws.
    if (window_) throw std::logic_error("this web view shows one window per program");
    window_ = std::make_shared<WebView2Window>(options, loader_);
    return window_;
  }

  void start(const GuiOptions& options) override {
    std::shared_ptr<WebView2Window> window;
    {
      std::lock_guard lock(mutex_);
      window = window_;
    }
    // If no window was created, start returns without running a loop.
    if (!window) return;
    // The web view's objects live in this thread's single-threaded apartment.
    const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // A thread already initialized in another apartment mode is not treated as an error here.
    if (FAILED(init) && init != RPC_E_CHANGED_MODE) check(init, "cannot prepare the main window");
    // The UiThread's window is made on this thread, which runs the loop below.
    auto ui = std::make_shared<UiThread>("[Window]");
    if (window->open(options, ui)) {
      MSG message;
      while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
      }
    }
    ui.reset();
    // A failure recorded during the loop, such as a failed stage, is rethrown to start()'s caller.
    if (const std::string failure = window->failure(); !failure.empty()) throw std::runtime_error(failure);
  }

 private:
  const std::shared_ptr<WebView2Loader> loader_;
  std::mutex mutex_;
  std::shared_ptr<WebView2Window> window_;
};

}  // namespace

std::shared_ptr<WebViewFacility> make_webview2_webview(std::shared_ptr<WebView2Loader> loader) {
  return std::make_shared<WebView2WebViewFacility>(std::move(loader));
}

}  // namespace desktop_client::platform::windows_impl
