#include "desktop_client/platform/linux/webkit_webview.hpp"

#include <gtk/gtk.h>
#include <malloc.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "desktop_client/platform/bridge_core.hpp"
#include "desktop_client/platform/dialog_gate.hpp"
#include "desktop_client/platform/engine_downloads.hpp"
#include "desktop_client/platform/renderer_crashes.hpp"
#include "desktop_client/platform/linux/gtk_thread.hpp"
#include "desktop_client/platform/linux/webkit_bridge.hpp"
#include "desktop_client/util/console.hpp"
#include "desktop_client/util/system_files.hpp"

namespace desktop_client::platform::linux_impl {

namespace {

// ---- the GTK thread ---------------------------------------------------------------------------

// Failures of posted tasks are logged as the window's.
void post_to_window_thread(std::function<void()> task) { post_to_gtk(std::move(task), "[Window]"); }

// One answer handed from the GTK thread to a waiting thread.
template <typename T>
struct Handoff {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  T value{};
  std::string error;

  void finish(T v, std::string err = {}) {
    {
      std::lock_guard lock(mutex);
      if (done) return;
      value = std::move(v);
      error = std::move(err);
      done = true;
    }
    cv.notify_all();
  }
  // Waits for finish(); throws on time-out and when an error was handed over.
  T wait(double timeout_seconds, const char* what) {
    std::unique_lock lock(mutex);
    const auto limit = std::chrono::duration<double>(timeout_seconds);
    if (!cv.wait_for(lock, limit, [&] { return done; })) {
      throw std::runtime_error(std::string(what) + ": no answer from the GUI thread in time");
    }
    if (!error.empty()) throw std::runtime_error(error);
    return value;
  }
};

// Shared by a facility and its windows: who runs the loop and how many windows keep it.
struct Loop {
  std::atomic<bool> running{false};
  std::atomic<std::thread::id> gtk_thread{};
  int open_windows = 0;  // GTK thread only
  WebKitWebContext* context = nullptr;  // GTK thread only; set while running
  GuiOptions options;                   // written before running, read on the GTK thread

  bool on_gtk_thread() const {
    return running.load() && gtk_thread.load() == std::this_thread::get_id();
  }
  void window_closed() {
    if (--open_windows <= 0 && running.load()) gtk_main_quit();
  }
};

enum class WindowState { pending, open, closed };

// Tags the one-shot handler that accepts a folder dialog for answer_folder_dialog.
char accept_marker = 0;

class WebkitWindowImpl;

// A folder dialog and the thread waiting for it.
struct FolderRequest {
  std::shared_ptr<WebkitWindowImpl> window;
  std::shared_ptr<Handoff<std::optional<std::vector<std::string>>>> answer;
  std::string start_folder;
};

class WebkitWindowImpl : public WebkitWindow,
                         public std::enable_shared_from_this<WebkitWindowImpl> {
 public:
  WebkitWindowImpl(WindowOptions options, std::shared_ptr<Loop> loop)
      : options_(std::move(options)), loop_(std::move(loop)) {}

  // ---- WebWindow ----
  void expose(const std::string& name, BridgeFunction function) override {
    std::lock_guard lock(mutex_);
    functions_[name] = std::move(function);
  }

  std::optional<std::vector<std::string>> pick_folder(const std::string& start_folder) override {
    // The dialog needs the loop this thread would block.
    if (loop_->on_gtk_thread()) throw std::logic_error("pick_folder waits for the GUI thread");
    // One dialog at a time: a call meanwhile is answered at once as cancelled, not queued.
    const DialogGate::Pass pass = dialog_gate_.try_enter();
    if (!pass) return std::nullopt;
    auto request = std::make_shared<FolderRequest>();
    request->window = shared_from_this();
    request->answer = std::make_shared<Handoff<std::optional<std::vector<std::string>>>>();
    request->start_folder = start_folder;
    if (state_.load() != WindowState::open) return std::nullopt;
    auto answer = request->answer;
    post_to_window_thread([request] { request->window->open_folder_dialog(request); });
    // The user takes as long as they like; only a window that goes away ends the wait early.
    std::unique_lock lock(answer->mutex);
    while (!answer->cv.wait_for(lock, std::chrono::milliseconds(200),
                                [&] { return answer->done; })) {
      // A closed window takes its dialog with it; a request it never saw is answered here.
      if (state_.load() == WindowState::closed) return std::nullopt;
    }
    return answer->value;
  }

  void show() override {
    if (state_.load() != WindowState::open) return;  // shown when the loop starts
    auto self = shared_from_this();
    post_to_window_thread([self] {
      if (self->window_ != nullptr) gtk_widget_show(self->window_);
    });
  }

  void restore() override {
    if (state_.load() != WindowState::open) return;
    auto self = shared_from_this();
    post_to_window_thread([self] {
      if (self->window_ == nullptr) return;
      gtk_window_deiconify(GTK_WINDOW(self->window_));
      gtk_window_present(GTK_WINDOW(self->window_));
    });
  }

  void destroy() override {
    WindowState expected = WindowState::pending;
    if (state_.compare_exchange_strong(expected, WindowState::closed)) return;  // never shown
    if (expected == WindowState::closed) return;
    auto self = shared_from_this();
    post_to_window_thread([self] {
      if (self->window_ != nullptr) gtk_widget_destroy(self->window_);
    });
  }

  // ---- WebkitWindow ----
  Json run_script(const std::string& body, double timeout_seconds) override {
    auto handoff = std::make_shared<Handoff<std::string>>();
    auto self = shared_from_this();
    require_open("run_script");
    post_to_window_thread([self, handoff, body] {
      if (self->view_ == nullptr) {
        handoff->finish({}, "the window is closed");
        return;
      }
      auto* keep = new std::shared_ptr<Handoff<std::string>>(handoff);
      webkit_web_view_call_async_javascript_function(
          self->view_, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr,
          nullptr, nullptr,
          [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::shared_ptr<Handoff<std::string>>> h(
                static_cast<std::shared_ptr<Handoff<std::string>>*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(source), result, &error);
            if (value == nullptr) {
              (*h)->finish({}, gerror_text(error, "script failed"));
              return;
            }
            std::string json = "null";
            if (!jsc_value_is_undefined(value)) {
              char* text = jsc_value_to_json(value, 0);
              if (text != nullptr) {
                json = text;
                g_free(text);
              }
            }
            g_object_unref(value);
            (*h)->finish(json);
          },
          keep);
    });
    return Json::parse(handoff->wait(timeout_seconds, "run_script"));
  }

  std::string committed_uri(double timeout_seconds) override {
    auto handoff = std::make_shared<Handoff<std::string>>();
    auto self = shared_from_this();
    require_open("committed_uri");
    post_to_window_thread([self, handoff] {
      if (self->view_ == nullptr) {
        handoff->finish({}, "the window is closed");
        return;
      }
      handoff->finish(self->committed_uri_);
    });
    return handoff->wait(timeout_seconds, "committed_uri");
  }

  std::string title(double timeout_seconds) override {
    auto handoff = std::make_shared<Handoff<std::string>>();
    auto self = shared_from_this();
    require_open("title");
    post_to_window_thread([self, handoff] {
      if (self->window_ == nullptr) {
        handoff->finish({}, "the window is closed");
        return;
      }
      const char* text = gtk_window_get_title(GTK_WINDOW(self->window_));
      handoff->finish(text != nullptr ? text : "");
    });
    return handoff->wait(timeout_seconds, "title");
  }

  void load(const std::string& url) override {
    auto self = shared_from_this();
    post_to_window_thread([self, url] {
      if (self->view_ != nullptr) webkit_web_view_load_uri(self->view_, url.c_str());
    });
  }

  void add_user_script(const std::string& source) override {
    {
      std::lock_guard lock(mutex_);
      extra_scripts_.push_back(source);
    }
    if (state_.load() != WindowState::open) return;
    auto self = shared_from_this();
    post_to_window_thread([self] {
      if (self->content_ != nullptr) self->install_scripts();
    });
  }

  bool answer_folder_dialog(const std::optional<std::string>& folder,
                            double timeout_seconds) override {
    auto handoff = std::make_shared<Handoff<bool>>();
    auto self = shared_from_this();
    require_open("answer_folder_dialog");
    post_to_window_thread([self, handoff, folder] {
      if (self->dialogs_.empty()) {
        handoff->finish(false);
        return;
      }
      GtkWidget* dialog = self->dialogs_.back();
      if (folder) {
        // The chooser takes the new folder in asynchronously: accept once it has.
        g_signal_connect(dialog, "current-folder-changed",
                         G_CALLBACK(+[](GtkFileChooser* chooser, gpointer) {
                           g_signal_handlers_disconnect_matched(
                               chooser, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr,
                               reinterpret_cast<gpointer>(&accept_marker));
                           // Not inside the chooser's own signal: it goes on using itself.
                           g_idle_add_full(
                               G_PRIORITY_DEFAULT,
                               [](gpointer data) -> gboolean {
                                 auto* widget = static_cast<GtkWidget*>(data);
                                 if (!gtk_widget_in_destruction(widget) &&
                                     gtk_widget_get_parent(widget) == nullptr &&
                                     gtk_widget_get_visible(widget)) {
                                   gtk_dialog_response(GTK_DIALOG(widget), GTK_RESPONSE_ACCEPT);
                                 }
                                 return G_SOURCE_REMOVE;
                               },
                               g_object_ref(chooser), g_object_unref);
                         }),
                         reinterpret_cast<gpointer>(&accept_marker));
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog),
                                            folder->empty() ? "/" : folder->c_str());
      } else {
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
      }
      handoff->finish(true);
    });
    return handoff->wait(timeout_seconds, "answer_folder_dialog");
  }

  void save_snapshot(const std::string& png_path, double timeout_seconds) override {
    struct Shot {
      std::shared_ptr<Handoff<bool>> handoff;
      std::string path;
    };
    auto handoff = std::make_shared<Handoff<bool>>();
    auto self = shared_from_this();
    require_open("save_snapshot");
    post_to_window_thread([self, handoff, png_path] {
      if (self->view_ == nullptr) {
        handoff->finish(false, "the window is closed");
        return;
      }
      webkit_web_view_get_snapshot(
          self->view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
          [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Shot> shot(static_cast<Shot*>(data));
            GError* error = nullptr;
            cairo_surface_t* surface =
                webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (surface == nullptr) {
              shot->handoff->finish(false, gerror_text(error, "snapshot failed"));
              return;
            }
            const auto status = cairo_surface_write_to_png(surface, shot->path.c_str());
            cairo_surface_destroy(surface);
            if (status != CAIRO_STATUS_SUCCESS) {
              shot->handoff->finish(false, std::string("cannot write ") + shot->path + ": " +
                                               cairo_status_to_string(status));
              return;
            }
            shot->handoff->finish(true);
          },
          new Shot{handoff, png_path});
    });
    handoff->wait(timeout_seconds, "save_snapshot");
  }

  int page_loads() const override { return static_cast<int>(generation_.load()); }
  bool is_open() const override { return state_.load() == WindowState::open; }

  // ---- GTK thread ----
  // Builds and shows the widgets; false when the window was destroyed before the loop ran.
  bool realise() {
    WindowState expected = WindowState::pending;
    if (!state_.compare_exchange_strong(expected, WindowState::open)) return false;
    const GuiOptions& gui = loop_->options;

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(window_);
    gtk_window_set_title(window, options_.title.c_str());
    gtk_window_set_default_size(window, options_.width, options_.height);
    gtk_window_set_resizable(window, options_.resizable ? TRUE : FALSE);
    if (options_.min_width > 0 || options_.min_height > 0) {
      GdkGeometry geometry{};
      geometry.min_width = options_.min_width;
      geometry.min_height = options_.min_height;
      gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    GdkRGBA background{};
    const bool has_background = !options_.background_color.empty() &&
                                gdk_rgba_parse(&background, options_.background_color.c_str());
    if (has_background) {
      // The colour was parsed above, so the style text holds nothing but a colour.
      GtkCssProvider* css = gtk_css_provider_new();
      const std::string style = "* { background-color: " + options_.background_color + "; }";
      gtk_css_provider_load_from_data(css, style.c_str(), -1, nullptr);
      gtk_style_context_add_provider(gtk_widget_get_style_context(window_),
                                     GTK_STYLE_PROVIDER(css),
                                     GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
      g_object_unref(css);
    }
    if (gui.icon && !gui.icon->empty()) {
      GError* error = nullptr;
      if (!gtk_window_set_icon_from_file(window, gui.icon->c_str(), &error)) {
        error_line("[Window] " + gerror_text(error, "cannot load the window icon"));
      }
    }

    content_ = webkit_user_content_manager_new();
    g_signal_connect(content_, (std::string("script-message-received::") + kBridgeHandler).c_str(),
                     G_CALLBACK(&WebkitWindowImpl::on_script_message), this);
    webkit_user_content_manager_register_script_message_handler_in_world(content_, kBridgeHandler,
                                                                         kBridgeWorld);
    install_scripts();

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", loop_->context,
                                         "user-content-manager", content_, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, gui.debug ? TRUE : FALSE);
    if (has_background) webkit_web_view_set_background_color(view_, &background);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&WebkitWindowImpl::on_load_changed), this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&WebkitWindowImpl::on_decide_policy), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(&WebkitWindowImpl::on_destroy), this);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

    g_signal_connect(view_, "web-process-terminated",
                     G_CALLBACK(&WebkitWindowImpl::on_web_process_terminated), this);
    default_acceleration_ = webkit_settings_get_hardware_acceleration_policy(settings);
    if (!options_.url.empty()) {
      webkit_web_view_load_uri(view_, options_.url.c_str());
    } else {
      load_inline(options_.html);
    }
    // Held until on_destroy, so posted work finds the object alive whoever drops it.
    self_ = shared_from_this();
    ++loop_->open_windows;
    gtk_widget_show_all(window_);
    if (gui.debug) webkit_web_inspector_show(webkit_web_view_get_inspector(view_));
    return true;
  }

 private:
  void require_open(const char* what) const {
    if (state_.load() != WindowState::open) {
      throw std::runtime_error(std::string(what) + ": the window is not on screen");
    }
  }

  // GTK thread: (re)installs the user scripts into the content manager.
  void install_scripts() {
    std::vector<std::string> extra;
    {
      std::lock_guard lock(mutex_);
      extra = extra_scripts_;
    }
    webkit_user_content_manager_remove_all_scripts(content_);
    auto add = [&](const std::string& source, WebKitUserContentInjectedFrames frames,
                   const char* world) {
      WebKitUserScript* script =
          world == nullptr
              ? webkit_user_script_new(source.c_str(), frames,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                       nullptr)
              : webkit_user_script_new_for_world(source.c_str(), frames,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                 world, nullptr, nullptr);
      webkit_user_content_manager_add_script(content_, script);
      webkit_user_script_unref(script);
    };
    add(bridge_page_script(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, nullptr);
    add(bridge_relay_script(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, kBridgeWorld);
    for (const auto& source : extra) add(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, nullptr);
  }

  // GTK thread.
  void load_inline(const std::string& html) {
    // No base address: the document's origin is opaque and matches no real site.
    inline_expected_ = true;
    // The built-in page only animates a small dot; rendered in software, the compositor
    // makes each of its frames several times dearer. Pages loaded later get the engine's
    // default back.
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view_),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_web_view_load_html(view_, html.c_str(), nullptr);
  }

  // The page's web process died: the view stays, empty, and a load starts a new process with
  // the same user scripts and message handler.
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                        gpointer data) {
    auto* self = static_cast<WebkitWindowImpl*>(data);
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "out of memory"
                                                                          : "ended";
    const std::string& fallback = self->options_.fallback_html;
    const CrashAction action = self->crashes_.next(std::chrono::steady_clock::now(), !fallback.empty());
    report_renderer_gone(action, why);
    if (action == CrashAction::leave) return;
    // Not from inside the engine's signal.
    auto keep = self->shared_from_this();
    post_to_window_thread([keep, action] {
      if (keep->view_ == nullptr) return;
      if (action == CrashAction::fallback) {
        keep->load_inline(keep->options_.fallback_html);
      } else if (!keep->options_.url.empty()) {
        webkit_web_view_load_uri(keep->view_, keep->options_.url.c_str());
      } else {
        keep->load_inline(keep->options_.html);
      }
    });
  }

  // GTK thread: before a navigation away from the built-in page starts (and a web process is
  // chosen for it), the engine's default rendering comes back.
  void leave_built_in_rendering(WebKitWebView* view) const {
    if (inline_expected_) return;
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    if (webkit_settings_get_hardware_acceleration_policy(settings) != default_acceleration_) {
      webkit_settings_set_hardware_acceleration_policy(settings, default_acceleration_);
    }
  }

  // GTK thread: who may call, with the origin the first service page load ended on.
  bridge::OriginRule origin_rule() const {
    bridge::OriginRule rule{options_.bridge_origins, options_.bridge_loopback_alike};
    if (landing_origin_) rule.allowed.push_back(*landing_origin_);
    return rule;
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<WebkitWindowImpl*>(data);
    const char* uri = webkit_web_view_get_uri(view);
    if (event == WEBKIT_LOAD_STARTED) {
      // The service's start page may send the window on to its canonical address (another
      // name of the service, or back from a login page): the first load that starts at an
      // allowed origin also allows the origin it ends on.
      if (!self->landing_known_) {
        self->landing_pending_ =
            uri != nullptr && bridge::origin_allowed(uri, self->origin_rule());
      }
      return;
    }
    if (event != WEBKIT_LOAD_COMMITTED) return;
    self->committed_uri_ = uri != nullptr ? uri : "";
    if (self->landing_pending_) {
      self->landing_pending_ = false;
      self->landing_known_ = true;
      if (!bridge::origin_allowed(self->committed_uri_, self->origin_rule())) {
        self->landing_origin_ = bridge::origin_of(self->committed_uri_);
      }
    }
    // The inline document is trusted only as the load this window started itself.
    self->inline_committed_ = self->inline_expected_ && self->committed_uri_ == "about:blank";
    self->inline_expected_ = false;
    ++self->generation_;  // answers to the page that was here are dropped from now on
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<WebkitWindowImpl*>(data);
    self->state_.store(WindowState::closed);
    if (self->content_ != nullptr) {
      g_signal_handlers_disconnect_by_data(self->content_, self);
      g_object_unref(self->content_);
      self->content_ = nullptr;
    }
    if (self->view_ != nullptr) g_signal_handlers_disconnect_by_data(self->view_, self);
    self->view_ = nullptr;
    self->window_ = nullptr;
    ++self->generation_;
    self->loop_->window_closed();
    auto keep = std::move(self->self_);  // may be the last reference: released on return
  }

  // The engine's own downloads (an attachment, <a download>) would write files the user never
  // asked for, also for child frames without bridge access: files are saved only through the
  // bridge's save_download_file.
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      static_cast<WebkitWindowImpl*>(data)->leave_built_in_rendering(view);
      return FALSE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    WebKitURIResponse* r = webkit_response_policy_decision_get_response(response);
    if (webkit_response_policy_decision_is_mime_type_supported(response)) {
      SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(r);
      const char* disposition =
          headers != nullptr ? soup_message_headers_get_one(headers, "Content-Disposition") : nullptr;
      if (disposition == nullptr || g_ascii_strncasecmp(disposition, "attachment", 10) != 0) {
        return FALSE;
      }
    }
    const char* uri = webkit_uri_response_get_uri(r);
    report_refused_download(uri != nullptr ? uri : "");
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                gpointer data) {
    auto* self = static_cast<WebkitWindowImpl*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (value == nullptr || !jsc_value_is_array(value)) return;
    const auto item = [&](unsigned index) -> std::optional<std::string> {
      JSCValue* v = jsc_value_object_get_property_at_index(value, index);
      if (v == nullptr) return std::nullopt;
      std::optional<std::string> text;
      if (jsc_value_is_string(v)) {
        char* t = jsc_value_to_string(v);
        if (t != nullptr) text = t;
        g_free(t);
      }
      g_object_unref(v);
      return text;
    };
    // The sender and the head first: the whole text is copied out only for a call that runs.
    const auto href = item(0);
    const auto head = item(1);
    if (!href || !head) return;
    // Its length in UTF-16 units, at most its size in bytes.
    std::size_t length = 0;
    if (JSCValue* v = jsc_value_object_get_property_at_index(value, 3)) {
      if (jsc_value_is_number(v)) length = static_cast<std::size_t>(std::max(0.0, jsc_value_to_double(v)));
      g_object_unref(v);
    }
    self->handle_call(*href, *head, length, [&] { return item(2); });
  }

  void handle_call(const std::string& sender_href, const std::string& head, std::size_t length,
                   const std::function<std::optional<std::string>()>& whole_text) {
    const std::uint64_t generation = generation_.load();
    if (!inline_committed_) {
      switch (bridge::check_sender(sender_href, committed_uri_, origin_rule())) {
        case bridge::SenderCheck::serve:
          break;
        case bridge::SenderCheck::refuse:
          reject(generation, bridge::reject_call(head, "not allowed"));
          return;
        case bridge::SenderCheck::drop:
          return;
      }
    }
    // Copying out and reading megabytes only to refuse them kept this thread behind the page's
    // messages, which then piled up in the engine.
    const auto lane_of_name = [&](const std::string& name) { return lane_of(name); };
    if (auto refused = bridge::refuse_early(head, length, lane_of_name)) {
      reject(generation, *refused);
      return;
    }
    const auto text = whole_text();
    if (!text) {
      reject(generation, bridge::reject_call(head, bridge::kTooLarge));
      return;
    }
    bridge::Decoded decoded = bridge::decode_call(*text);
    if (!decoded.call) {
      reject(generation, decoded);
      return;
    }
    bridge::Call call = std::move(*decoded.call);
    BridgeFunction function;
    {
      std::lock_guard lock(mutex_);
      auto it = functions_.find(call.name);
      if (it != functions_.end()) function = it->second;
    }
    if (!function) {
      deliver(generation, bridge_reject_script(call.page, call.id, "unknown operation: " + call.name));
      return;
    }
    auto self = shared_from_this();
    const BridgeLane lane = function.lane();
    auto task = [self, function = std::move(function), call = std::move(call), generation]() mutable {
      // The answer's scripts are written here, off the GUI thread.
      std::vector<std::string> scripts;
      try {
        BridgeResult result = function(call.args);
        call.args = Json();
        if (result.is_writer()) {
          self->stream_answer(generation, call.page, call.id, result.writer());
          return;
        }
        scripts = bridge_answer_scripts(call.page, call.id, bridge::answer_text(std::move(result)));
      } catch (const std::exception& e) {
        scripts = {bridge_reject_script(call.page, call.id, e.what())};
      } catch (...) {
        scripts = {bridge_reject_script(call.page, call.id, "unknown failure")};
      }
      call.args = Json();
      post_to_window_thread([self, generation, scripts = std::move(scripts)]() mutable {
        self->deliver_all(generation, std::move(scripts));
      });
    };
    try {
      bridge::submit_call(lane, text->size(), std::move(task));
    } catch (const bridge::QueueFull& e) {
      deliver(generation, bridge_reject_script(decoded.page, *decoded.id, e.what()));
    } catch (const std::system_error& e) {
      deliver(generation, bridge_reject_script(decoded.page, *decoded.id,
                                               std::string("cannot run the operation: ") + e.what()));
    }
  }

  std::optional<BridgeLane> lane_of(const std::string& name) {
    std::lock_guard lock(mutex_);
    const auto it = functions_.find(name);
    if (it == functions_.end()) return std::nullopt;
    return it->second.lane();
  }

  void reject(std::uint64_t generation, const bridge::Decoded& decoded) {
    if (!decoded.id) return;  // nothing identifies a caller: nobody waits
    deliver(generation, bridge_reject_script(decoded.page, *decoded.id, decoded.rejection));
  }

  // GTK thread: hands one settle script to the page that was shown when the call came; the
  // page instance it names alone settles it.
  void deliver(std::uint64_t generation, const std::string& script) {
    if (view_ == nullptr || generation != generation_.load()) return;
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  // The pieces of a big answer, each sent once the one before last has run: the page and this
  // thread stay free for other work between pieces, and other answers do not queue up behind
  // the whole of a big one. A written answer's pieces come while the worker still writes it.
  struct Delivery {
    std::shared_ptr<WebkitWindowImpl> window;
    std::uint64_t generation = 0;
    // GTK thread only.
    std::deque<std::string> scripts;  // not handed to the page yet
    int running = 0;
    std::size_t handed = 0;
    bool producing = false;  // the worker still writes pieces
    bool finished = false;
    // Shared with the writing worker: pieces it gave that were not handed to the page yet,
    // and whether the page went away (the worker then stops writing).
    std::mutex mutex;
    std::condition_variable room;
    std::size_t waiting = 0;
    bool abandoned = false;
  };
  static constexpr int kPiecesInFlight = 2;
  // A worker writing faster than the page takes its pieces waits beyond this many.
  static constexpr std::size_t kPiecesWaiting = 8;
  struct Abandoned {};

  void deliver_all(std::uint64_t generation, std::vector<std::string> scripts) {
    if (scripts.size() == 1) {
      deliver(generation, scripts.front());
      return;
    }
    auto delivery = std::make_shared<Delivery>();
    delivery->window = shared_from_this();
    delivery->generation = generation;
    delivery->waiting = scripts.size();
    for (std::string& script : scripts) delivery->scripts.push_back(std::move(script));
    send_pieces(delivery);
  }

  // Worker: writes an answer and hands each piece to the GTK thread as soon as it is cut, so
  // the page builds the value while the rest is still written; the last one settles the call.
  // A failure while writing rejects the call (the page drops what it built); a page that goes
  // away stops the writing.
  void stream_answer(std::uint64_t generation, const std::string& page, long long id,
                     const BridgeResult::Writer& write) {
    auto d = std::make_shared<Delivery>();
    d->window = shared_from_this();
    d->generation = generation;
    d->producing = true;
    auto [before, after] = bridge_piece_frame(page, id);
    bridge::PieceWriter writer(kAnswerPieceBytes, std::move(before), std::move(after), [&](std::string piece) {
      wait_for_room(*d);
      post_to_window_thread([d, piece = std::move(piece)]() mutable { queue_piece(d, std::move(piece)); });
    });
    std::string last;
    bool failed = false;
    try {
      write(writer);
      if (!writer.finish()) last = bridge_settle_script(page, id, writer.whole());
    } catch (const Abandoned&) {
      last.clear();  // nobody waits for the answer
    } catch (const std::exception& e) {
      last = bridge_reject_script(page, id, e.what());
      failed = true;
    } catch (...) {
      last = bridge_reject_script(page, id, "unknown failure");
      failed = true;
    }
    post_to_window_thread([d, last = std::move(last), failed] { end_stream(d, last, failed); });
  }

  // Worker: waits while too many pieces wait for the page; throws Abandoned once the page that
  // asked is gone.
  void wait_for_room(Delivery& d) const {
    std::unique_lock lock(d.mutex);
    for (;;) {
      if (generation_.load() != d.generation) d.abandoned = true;
      if (d.abandoned) throw Abandoned{};
      if (d.waiting < kPiecesWaiting) break;
      // Bounded: a window closed meanwhile shows in its generation.
      d.room.wait_for(lock, std::chrono::milliseconds(50));
    }
    ++d.waiting;
  }

  static void queue_piece(const std::shared_ptr<Delivery>& d, std::string piece) {
    if (d->finished) return;
    d->scripts.push_back(std::move(piece));
    send_pieces(d);
  }

  static void end_stream(const std::shared_ptr<Delivery>& d, const std::string& last, bool failed) {
    d->producing = false;
    if (failed) abandon(*d);  // the rejection follows the pieces the page has already
    if (!last.empty()) d->window->deliver(d->generation, last);
    send_pieces(d);
  }

  // GTK thread: nothing more goes to the page; the worker stops at its next piece.
  static void abandon(Delivery& d) {
    d.scripts.clear();
    {
      std::lock_guard lock(d.mutex);
      d.abandoned = true;
    }
    d.room.notify_all();
  }

  static void send_pieces(const std::shared_ptr<Delivery>& d) {
    WebkitWindowImpl& w = *d->window;
    if (w.view_ == nullptr || d->generation != w.generation_.load()) abandon(*d);  // nobody waits
    while (d->running < kPiecesInFlight && !d->scripts.empty()) {
      std::string script = std::move(d->scripts.front());
      d->scripts.pop_front();
      ++d->running;
      ++d->handed;
      webkit_web_view_evaluate_javascript(w.view_, script.c_str(), static_cast<gssize>(script.size()),
                                          nullptr, nullptr, nullptr, &WebkitWindowImpl::on_piece_run,
                                          new std::shared_ptr<Delivery>(d));
      {
        std::lock_guard lock(d->mutex);
        --d->waiting;
      }
      d->room.notify_one();
    }
    if (d->producing || !d->scripts.empty() || d->running > 0 || d->finished) return;
    d->finished = true;
    std::deque<std::string>().swap(d->scripts);
    if (d->handed > 0) trim_memory();
  }

  static void on_piece_run(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::shared_ptr<Delivery>> d(static_cast<std::shared_ptr<Delivery>*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (value != nullptr) g_object_unref(value);
    if (error != nullptr) g_error_free(error);
    --(*d)->running;
    send_pieces(*d);
  }

  // Gives the pages of a big answer back to the system, off the GUI thread.
  static void trim_memory() {
    try {
      bridge::shared_pool().submit([] { malloc_trim(0); });
    } catch (const std::system_error&) {
      // only memory is kept longer
    }
  }

  // ---- folder dialog (GTK thread) ----
  void open_folder_dialog(const std::shared_ptr<FolderRequest>& request) {
    if (window_ == nullptr) {
      request->answer->finish(std::nullopt);
      return;
    }
    GtkWidget* dialog = make_folder_dialog(request->start_folder);
    dialogs_.push_back(dialog);
    auto* holder = new std::shared_ptr<FolderRequest>(request);
    g_object_set_data_full(G_OBJECT(dialog), "kestrune-request", holder, [](gpointer p) {
      delete static_cast<std::shared_ptr<FolderRequest>*>(p);
    });
    g_signal_connect(dialog, "response", G_CALLBACK(&WebkitWindowImpl::on_dialog_response),
                     holder->get());
    g_signal_connect(dialog, "destroy", G_CALLBACK(&WebkitWindowImpl::on_dialog_destroy),
                     holder->get());
    gtk_widget_show(dialog);
  }

  GtkWidget* make_folder_dialog(const std::string& start_folder) {
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        "选择文件夹", window_ != nullptr ? GTK_WINDOW(window_) : nullptr,
        GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "取消", GTK_RESPONSE_CANCEL, "选择",
        GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), FALSE);
    // A start folder that does not exist would make the chooser show an error: start in
    // the nearest folder above it that does.
    if (!start_folder.empty()) {
      GFile* folder = g_file_new_for_path(start_folder.c_str());
      while (folder != nullptr &&
             g_file_query_file_type(folder, G_FILE_QUERY_INFO_NONE, nullptr) != G_FILE_TYPE_DIRECTORY) {
        GFile* parent = g_file_get_parent(folder);
        g_object_unref(folder);
        folder = parent;
      }
      if (folder != nullptr) {
        gtk_file_chooser_set_current_folder_file(GTK_FILE_CHOOSER(dialog), folder, nullptr);
        g_object_unref(folder);
      }
    }
    return dialog;
  }

  static std::optional<std::vector<std::string>> chosen_folders(GtkWidget* dialog) {
    std::vector<std::string> paths;
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    // A path's bytes as they are: a name that is not UTF-8 still names the folder.
    for (GSList* item = files; item != nullptr; item = item->next) {
      auto* native = static_cast<gchar*>(item->data);
      paths.emplace_back(native);
      g_free(native);
    }
    g_slist_free(files);
    if (paths.empty()) return std::nullopt;
    return paths;
  }

  static void on_dialog_response(GtkDialog* dialog, gint response, gpointer data) {
    auto* request = static_cast<FolderRequest*>(data);
    std::optional<std::vector<std::string>> answer;
    if (response == GTK_RESPONSE_ACCEPT) answer = chosen_folders(GTK_WIDGET(dialog));
    request->answer->finish(std::move(answer));
    gtk_widget_destroy(GTK_WIDGET(dialog));
  }

  static void on_dialog_destroy(GtkWidget* dialog, gpointer data) {
    auto* request = static_cast<FolderRequest*>(data);
    request->answer->finish(std::nullopt);  // no effect when already answered
    auto& list = request->window->dialogs_;
    list.erase(std::remove(list.begin(), list.end(), dialog), list.end());
  }

  const WindowOptions options_;
  const std::shared_ptr<Loop> loop_;
  std::atomic<WindowState> state_{WindowState::pending};
  std::atomic<std::uint64_t> generation_{0};
  DialogGate dialog_gate_;
  CrashRecovery crashes_;

  mutable std::mutex mutex_;
  std::map<std::string, BridgeFunction> functions_;
  std::vector<std::string> extra_scripts_;

  // GTK thread only.
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  std::string committed_uri_;
  bool inline_expected_ = false;
  WebKitHardwareAccelerationPolicy default_acceleration_ = WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;
  bool inline_committed_ = false;
  bool landing_pending_ = false;
  bool landing_known_ = false;
  std::optional<std::string> landing_origin_;
  std::vector<GtkWidget*> dialogs_;
  std::shared_ptr<WebkitWindowImpl> self_;
};

// ---- the facility -----------------------------------------------------------------------------

WebKitWebContext* make_context(const GuiOptions& options) {
  if (options.private_mode) {
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    return context;
  }
  if (options.storage_path.empty()) return WEBKIT_WEB_CONTEXT(g_object_ref(webkit_web_context_get_default()));
  const std::string& folder = options.storage_path;
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", folder.c_str(), "base-cache-directory", folder.c_str(), nullptr);
  const std::string cookies = (std::filesystem::path(folder) / "cookies.sqlite").string();
  util::tighten_private_file(cookies);  // made 0644 by runs before its folder was private
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data),
                                               cookies.c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  return context;
}

// Whatever made it (a response the policy let through, a navigation with a download attribute),
// an engine download is cancelled before it has a file.
void refuse_engine_downloads(WebKitWebContext* context) {
  static char marker = 0;  // the default context is shared by every loop of the process
  if (g_object_get_data(G_OBJECT(context), "kestrune-no-downloads") != nullptr) return;
  g_object_set_data(G_OBJECT(context), "kestrune-no-downloads", &marker);
  g_signal_connect(
      context, "download-started", G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer) {
        g_signal_connect(download, "decide-destination",
                         G_CALLBACK(+[](WebKitDownload* d, gchar*, gpointer) -> gboolean {
                           webkit_download_cancel(d);
                           return TRUE;  // no destination: nothing is written
                         }),
                         nullptr);
        WebKitURIRequest* request = webkit_download_get_request(download);
        const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
        report_refused_download(uri != nullptr ? uri : "");
        webkit_download_cancel(download);
      }),
      nullptr);
}

class WebkitWebViewFacility : public WebViewFacility {
 public:
  std::shared_ptr<WebWindow> create_window(const WindowOptions& options) override {
    auto window = std::make_shared<WebkitWindowImpl>(options, loop_);
    {
      std::lock_guard lock(mutex_);
      windows_.push_back(window);
    }
    // A window made while the loop runs goes on screen at once.
    if (loop_->running.load()) {
      auto loop = loop_;
      post_to_window_thread([window, loop] {
        if (loop->running.load() && loop->context != nullptr) window->realise();
      });
    }
    return window;
  }

  void start(const GuiOptions& options) override {
    if (loop_->running.load()) throw std::logic_error("the GUI loop is already running");
    static const bool gtk_ready = gtk_init_check(nullptr, nullptr) != FALSE;
    if (!gtk_ready) throw std::runtime_error("cannot open the display for the main window");

    // Big answers are built on worker threads, in arenas of their own. glibc's sliding mmap
    // threshold rises after the first big block is freed, and with it the trim threshold, so
    // each worker's arena then keeps tens of MiB resident that malloc_trim does not reach (it
    // leaves the top of other threads' arenas alone). A fixed threshold keeps big blocks in
    // mappings of their own, given back as they are freed, and free tops of arenas trimmed.
    static const bool fixed_thresholds =
        mallopt(M_MMAP_THRESHOLD, 1 << 20) == 1 && mallopt(M_TRIM_THRESHOLD, 128 << 10) == 1;
    (void)fixed_thresholds;

    loop_->options = options;
    loop_->context = make_context(options);
    refuse_engine_downloads(loop_->context);
    loop_->open_windows = 0;
    loop_->gtk_thread.store(std::this_thread::get_id());
    loop_->running.store(true);

    std::vector<std::shared_ptr<WebkitWindowImpl>> windows;
    {
      std::lock_guard lock(mutex_);
      windows = windows_;
    }
    for (const auto& window : windows) window->realise();
    if (loop_->open_windows > 0) gtk_main();

    loop_->running.store(false);
    g_object_unref(loop_->context);
    loop_->context = nullptr;
  }

 private:
  std::shared_ptr<Loop> loop_ = std::make_shared<Loop>();
  std::mutex mutex_;
  std::vector<std::shared_ptr<WebkitWindowImpl>> windows_;
};

}  // namespace

std::shared_ptr<WebViewFacility> make_webkit_webview() {
  return std::make_shared<WebkitWebViewFacility>();
}

}  // namespace desktop_client::platform::linux_impl
