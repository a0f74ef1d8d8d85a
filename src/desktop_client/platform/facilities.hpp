#pragma once

// The facilities the portable core needs from the platform. The core includes no GUI or OS
// header; it talks to these interfaces. platform/linux implements them for real, platform/fake
// in memory for tests. Every operation that "fails" throws an exception derived from
// std::exception whose what() is the failure's text.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "desktop_client/util/json.hpp"
#include "desktop_client/util/json_text.hpp"

namespace desktop_client::platform {

// ---- toast -------------------------------------------------------------------------------
struct Toast {
  std::string app_id;
  std::string title;
  std::string message;
  bool long_duration = false;  // "long" when true, "short" otherwise
  std::string icon_path;       // empty: no icon
  bool default_sound_once = true;
};

class ToastFacility {
 public:
  virtual ~ToastFacility() = default;
  // Creates, configures and shows one toast on the calling thread; throws on failure.
  virtual void show(const Toast& toast) = 0;
};

// ---- file-system change notifier ------------------------------------------------------------
struct FileCreatedEvent {
  std::string src_path;  // as the notifier saw it
  bool is_directory = false;
};

class ChangeHandler {
 public:
  virtual ~ChangeHandler() = default;
  virtual void on_created(const FileCreatedEvent& event) = 0;
  // A scheduled folder was deleted or moved away. The notifier then watches for a folder of
  // that path to appear again and, when one does, watches it and calls on_root_restored.
  // Both come on the delivery thread, in order with the creation events.
  virtual void on_root_removed(const std::string& /*folder*/) {}
  virtual void on_root_restored(const std::string& /*folder*/) {}
};

class ChangeNotifier {
 public:
  virtual ~ChangeNotifier() = default;
  // Before start: watch this folder (and, when recursive, every folder below it, also those
  // created later) and deliver its creation events to handler.
  virtual void schedule(std::shared_ptr<ChangeHandler> handler, const std::string& folder,
                        bool recursive) = 0;
  // Starts delivery on the notifier's own thread, one event at a time.
  virtual void start() = 0;
  // Asks the delivery thread to end; returns without waiting.
  virtual void stop() = 0;
  // Waits at most timeout_seconds for the delivery thread to end; true when it ended.
  // Throws JoinRefused when the thread cannot be joined (never started, or joining itself).
  virtual bool join(double timeout_seconds) = 0;
};

// What join throws when the delivery thread cannot be joined; callers may ignore it.
class JoinRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using ChangeNotifierFactory = std::function<std::unique_ptr<ChangeNotifier>()>;

// ---- image library --------------------------------------------------------------------------
struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
};

// A picture in memory: RGBA, row-major, 4 bytes per pixel, not premultiplied.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
  Rgba at(int x, int y) const {
    const std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                           static_cast<std::size_t>(x)) * 4;
    return {pixels[i], pixels[i + 1], pixels[i + 2], pixels[i + 3]};
  }

  // A width x height picture of one colour; throws std::invalid_argument for an empty size.
  static Image filled(int width, int height, Rgba fill);
};

class ImageLibrary {
 public:
  virtual ~ImageLibrary() = default;
  // Opens an image file; throws when it is not a readable image.
  virtual Image open(const std::string& path) = 0;
  virtual Image create(int width, int height, Rgba fill) = 0;
  // Bounding box from (x0, y0) to (x1, y1).
  virtual void fill_ellipse(Image& image, int x0, int y0, int x1, int y1, Rgba fill) = 0;
  virtual void outline_ellipse(Image& image, int x0, int y0, int x1, int y1, Rgba outline,
                               int width) = 0;
};

// ---- tray icon -----------------------------------------------------------------------------
struct TrayMenuEntry {
  bool separator = false;
  std::function<std::string()> label;  // computed each time the menu is built
  std::function<void()> action;        // runs on the thread that runs the icon's loop
  bool is_default = false;
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  // Shows the icon and serves it until stop(); menu actions run on the calling thread.
  virtual void run() = 0;
  // Callable from any thread, also from inside an action; does not wait for run() to end.
  virtual void stop() = 0;
  // Builds the menu again, computing every label anew.
  virtual void update_menu() = 0;
};

class TrayFacility {
 public:
  virtual ~TrayFacility() = default;
  virtual std::unique_ptr<TrayIcon> create_icon(const std::string& name, const Image& image,
                                                const std::string& tooltip,
                                                std::vector<TrayMenuEntry> menu) = 0;
};

// ---- web view window and page bridge -----------------------------------------------------------
struct WindowOptions {
  std::string title;
  std::string url;   // either url ...
  std::string html;  // ... or an inline document
  int width = 800;
  int height = 600;
  bool resizable = true;
  int min_width = 0;
  int min_height = 0;
  std::string background_color;  // "#RRGGBB"
  // Origins ("scheme://host:port") whose pages may call the bridge, besides the inline
  // document. Any other page, and every child frame, is refused.
  std::vector<std::string> bridge_origins;
  // localhost, 127.0.0.1 and [::1] count as one host in the check above.
  bool bridge_loopback_alike = false;
  // Inline document shown when the page's renderer dies again right after a reload (empty:
  // none, the window is then left as it is).
  std::string fallback_html;
};

// What a bridge operation answers: a JSON value, or the JSON text of one already written (a
// big answer written straight to text never exists as a tree), or a writer that tells the value
// as it makes it (a big answer that an engine can send in parts while it is still being made).
// Engines hand the text to the page as it is.
class BridgeResult {
 public:
  BridgeResult(Json value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose
  // Anything a Json can be made of (a lambda answering a text or a bool keeps compiling).
  template <typename T,
            typename = std::enable_if_t<!std::is_same_v<std::decay_t<T>, BridgeResult> &&
                                        !std::is_same_v<std::decay_t<T>, Json> &&
                                        std::is_constructible_v<Json, T&&>>>
  BridgeResult(T&& value) : value_(std::forward<T>(value)) {}  // NOLINT

  // text must be one complete JSON value; strings in it may carry \udc80-\udcff escapes
  // for bytes that are not UTF-8.
  static BridgeResult from_json_text(std::string text) {
    BridgeResult result{Json()};
    result.text_ = std::move(text);
    result.is_text_ = true;
    return result;
  }

  // write tells the value to the writer it is given, on the thread that answers the call;
  // what it throws fails the call (also after parts of the value were told).
  using Writer = std::function<void(util::JsonWriter&)>;
  static BridgeResult from_writer(Writer write) {
    BridgeResult result{Json()};
    result.writer_ = std::move(write);
    return result;
  }

  bool is_text() const { return is_text_; }
  bool is_writer() const { return static_cast<bool>(writer_); }
  const std::string& text() const { return text_; }  // when is_text()
  const Json& value() const { return value_; }        // when neither text nor writer
  std::string release_text() { return std::move(text_); }
  const Writer& writer() const { return writer_; }   // when is_writer()

 private:
  Json value_;
  std::string text_;
  bool is_text_ = false;
  Writer writer_;
};

// Where an operation's calls wait for a worker. Calls that may wait long on something outside
// the program run in lanes of their own, so they never hold the workers that answer the rest.
enum class BridgeLane {
  local,    // answers from this machine's state and files
  network,  // waits on the service (uploads, downloads, health checks)
  desktop,  // waits on the user or another program (folder dialogs, the file manager)
};

// A bridge operation: receives the page's arguments as a JSON array and answers the result;
// throwing rejects the page's call with the exception's text. It carries the lane its calls
// run in, given where the operation is registered.
class BridgeFunction {
 public:
  using Call = std::function<BridgeResult(const Json& args)>;

  BridgeFunction() = default;
  template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, BridgeFunction> &&
                                                    std::is_constructible_v<Call, F&&>>>
  BridgeFunction(F&& call, BridgeLane lane = BridgeLane::local)  // NOLINT: implicit on purpose
      : call_(std::forward<F>(call)), lane_(lane) {}

  BridgeResult operator()(const Json& args) const { return call_(args); }
  explicit operator bool() const { return static_cast<bool>(call_); }
  BridgeLane lane() const { return lane_; }

 private:
  Call call_;
  BridgeLane lane_ = BridgeLane::local;
};

class WebWindow {
 public:
  virtual ~WebWindow() = default;
  // Registers an operation under its name; the page reaches it as window.kestrune.<name>.
  virtual void expose(const std::string& name, BridgeFunction function) = 0;
  // Folder picker for one folder, opened on this window and starting in start_folder. Blocks
  // the calling (worker) thread until the user closes it. nullopt when cancelled.
  virtual std::optional<std::vector<std::string>> pick_folder(const std::string& start_folder) = 0;
  // Callable from any thread.
  virtual void show() = 0;
  virtual void restore() = 0;
  virtual void destroy() = 0;  // no effect on a closed window
};

struct GuiOptions {
  bool debug = false;
  bool private_mode = false;
  std::string storage_path;
  std::optional<std::string> icon;
};

class WebViewFacility {
 public:
  virtual ~WebViewFacility() = default;
  virtual std::shared_ptr<WebWindow> create_window(const WindowOptions& options) = 0;
  // Runs the GUI loop on the calling (main) thread until the window is closed or destroyed.
  virtual void start(const GuiOptions& options) = 0;
  // Main thread, before anything else of the program opens: takes the storage folder for this
  // process where the engine cannot share it, and throws (the text says why) when another copy
  // of the program holds it. The default shares it.
  virtual void claim_storage(const std::string& storage_path) { (void)storage_path; }
};

// ---- shell and process services ---------------------------------------------------------------
// The user's folders the shell keeps a place for.
enum class UserFolder { desktop, documents };

class Shell {
 public:
  virtual ~Shell() = default;
  // Reveals a path in the file manager with the item selected. wait: block until the file
  // manager's process (or call) has ended. Throws when it cannot be started.
  virtual void reveal(const std::string& path, bool wait) = 0;
  // Where the shell keeps the user's folder of that kind, which the user or a policy may have
  // moved away from the home folder; nullopt when the shell names none. Any thread; never
  // throws.
  virtual std::optional<std::string> user_folder(UserFolder which) const {
    (void)which;
    return std::nullopt;
  }
};

// ---- in-process back end --------------------------------------------------------------------
class ServerHost {
 public:
  virtual ~ServerHost() = default;
  // Looks up the server component; false when it is not available.
  virtual bool available() = 0;
  // Hosts the named back-end web application and blocks until the server ends; throws on
  // failure (also when the component is not available).
  virtual void run(const std::string& app, const std::string& host, int port, bool reload,
                   const std::string& log_level) = 0;
  // True when run_notifying will tell once the server accepts connections (known after
  // available()).
  virtual bool reports_listening() { return false; }
  // run() that calls on_listening once (from any thread) when the server accepts connections,
  // where the component can tell; the default cannot and never calls it.
  virtual void run_notifying(const std::string& app, const std::string& host, int port, bool reload,
                             const std::string& log_level,
                             const std::function<void()>& on_listening) {
    (void)on_listening;
    run(app, host, port, reload, log_level);
  }
};

// Everything the application needs, in one place. Pointers that are null mean "not available
// on this machine" (settled once at start-up).
struct Facilities {
  std::shared_ptr<ToastFacility> toast;          // null: HAS_TOAST_SUPPORT false
  std::shared_ptr<TrayFacility> tray;            // null: HAS_TRAY_SUPPORT false
  std::shared_ptr<ImageLibrary> images;          // null: HAS_TRAY_SUPPORT false
  ChangeNotifierFactory notifiers;
  std::shared_ptr<WebViewFacility> webview;
  std::shared_ptr<Shell> shell;
  std::shared_ptr<ServerHost> server_host;
  // Gives the calling thread a name the system's tools show (empty: threads stay unnamed).
  std::function<void(const std::string& name)> name_thread;
};

// The facilities of this process, installed once by the entry before the application object
// exists. Process-wide services (toasts, watcher) take theirs from here.
Facilities& process_facilities();
void install_facilities(Facilities facilities);

}  // namespace desktop_client::platform
