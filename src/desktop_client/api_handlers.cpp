/*
 * Implements the page bridge's shared argument helpers and its operations for watching, workspaces
 * and folders, and turns each operation name into a callable the bridge can run. A fixed table
 * gives each name an arity, a forwarding call into DesktopAPIHandlers and a lane. bridge_function
 * finds a name there and wraps it with wrap_operation, which checks the argument list before
 * handing the one argument, or null, to the operation. Path arguments pass first through
 * path_argument, which bounds their size, and then usually through text_argument, which demands
 * text. Settings are read through config().snapshot().
 */
#include "desktop_client/api_handlers.hpp"

#include <array>
#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "desktop_client/api_common.hpp"
#include "desktop_client/util/files.hpp"
#include "desktop_client/util/text.hpp"

namespace desktop_client {

namespace api_detail {

// A params that is not an object is itself the value. In the object form a missing key gives
// nullopt, not a null Json. Example: with key "path", {"path":"a"} gives "a", the bare text "a"
// gives "a", and {} gives nullopt.
std::optional<Json> path_argument(const Json& params, std::string_view key) {
  const Json* value = &params;
  if (params.is_object()) {
    auto it = params.find(key);
    if (it == params.end()) return std::nullopt;
    value = &*it;
  }
  // Only text is measured, by its byte count. A list or record of any size passes through
  // unchanged.
  if (value->is_string() && value->get_ref<const std::string&>().size() > MAX_PATH_ARGUMENT_BYTES) {
    throw std::length_error("路径过长: 上限为 " + std::to_string(MAX_PATH_ARGUMENT_BYTES) + " 字节");
  }
  return *value;
}

std::string text_argument(const std::optional<Json>& value, std::string_view operation,
                          std::string_view what) {
  // Example: text_argument(nullopt, "list_files", "path") throws "list_files: path is missing". A
  // number instead gives "list_files: path must be a text, not " followed by the value's type
  // name.
  if (value && value->is_string()) return value->get<std::string>();
  std::string message(operation);
  message += ": ";
  message += what;
  if (!value) {
    message += " is missing";
  } else {
    message += " must be a text, not ";
    message += value->type_name();
  }
  throw std::invalid_argument(message);
}

Json error_record(const std::string& text) {
  Json record = Json::object();
  record["success"] = false;
  record["error"] = text;
  return record;
}

// On Windows the narrow fopen would read the path in the local code page, so the path is widened
// through util::path_from. The mode is widened char by char, which keeps ASCII mode letters
// intact.
std::FILE* open_file(const std::string& path, const char* mode) {
#ifdef _WIN32
  const std::wstring wide_mode(mode, mode + std::char_traits<char>::length(mode));
  return ::_wfopen(util::path_from(path).c_str(), wide_mode.c_str());
#else
  return std::fopen(path.c_str(), mode);
#endif
}

// The number is read in the generic (errno) category, which matches the errno values that
// save_download_file passes in.
std::string errno_text(int error, const std::string& path) {
  return std::error_code(error, std::generic_category()).message() + ": " + path;
}

}  // namespace api_detail

using api_detail::error_record;
using api_detail::path_argument;
using api_detail::text_argument;

namespace {

Json success_record() {
  Json record = Json::object();
  record["success"] = true;
  return record;
}

// One row of the bridge table: the name the page calls, how many arguments it accepts, and a plain
// function pointer that forwards to the handler it is given. Because of that, the table holds no
// object and can be a constant.
struct Operation {
  const char* name;
  DesktopAPIHandlers::Arity arity;
  platform::BridgeResult (*call)(DesktopAPIHandlers& self, const Json& argument);
  // Operations that wait on the service or on the user run in lanes of their own.
  platform::BridgeLane lane = platform::BridgeLane::local;
};

using A = DesktopAPIHandlers::Arity;
using R = platform::BridgeResult;
// Shorthands for the lanes in the table. Rows that name no lane run in the local lane.
constexpr platform::BridgeLane kNetwork = platform::BridgeLane::network;
constexpr platform::BridgeLane kDesktop = platform::BridgeLane::desktop;

// Definition order; the application object registers them in its own order.
const std::array<Operation, 19> kOperations{{
    {"get_watch_status", A::none, [](DesktopAPIHandlers& s, const Json&) -> R { return s.get_watch_status(); }},
    {"toggle_file_watch", A::required, [](DesktopAPIHandlers& s, const Json& a) -> R { return s.toggle_file_watch(a); }},
    {"get_tasks", A::none, [](DesktopAPIHandlers& s, const Json&) -> R { return s.get_tasks(); }},
    {"get_version", A::none, [](DesktopAPIHandlers& s, const Json&) -> R { return s.get_version(); }},
    {"get_workspaces", A::optional, [](DesktopAPIHandlers& s, const Json& a) -> R { return s.get_workspaces(a); }},
    {"add_workspace", A::required, [](DesktopAPIHandlers& s, const Json& a) -> R { return s.add_workspace(a); },
     kDesktop},
    {"remove_workspace", A::required, [](DesktopAPIHandlers& s, const Json& a) -> R { return s.remove_workspace(a); }},
    {"open_folder", A::optional, [](DesktopAPIHandlers& s, const Json& a) -> R { return s.open_folder(a); },
     kDesktop},
    {"list_files", A::required, [](DesktopAPIHandlers& s, const Json& a) -> R { return s.list_files(a); }},
    // The tree is written to the page during the walk: it is never built as a value.
    {"get_file_tree", A::required, [](DesktopAPIHandlers& s, const Json& a) -> R { return s.get_file_tree_text(a); }},
    {"open_in_explorer", A::required,
     [](DesktopAPIHandlers& s, const Json& a) -> R { return s.open_in_explorer(a); }, kDesktop},
    {"watch_folder", A::required, [](DesktopAPIHandlers& s, const Json& a) -> R { return s.watch_folder(a); }},
    {"unwatch_folder", A::required, [](DesktopAPIHandlers& s, const Json& a) -> R { return s.unwatch_folder(a); }},
    // The service's answer goes on as text, read by the page alone.
    {"upload_local_file", A::required,
     [](DesktopAPIHandlers& s, const Json& a) -> R { return s.upload_local_file_answer(a); }, kNetwork},
    {"import_folder_via_upload", A::required,
     [](DesktopAPIHandlers& s, const Json& a) -> R { return s.import_folder_via_upload_answer(a); }, kNetwork},
    {"save_download_file", A::required,
     [](DesktopAPIHandlers& s, const Json& a) -> R { return s.save_download_file(a); }, kNetwork},
    {"get_download_dir", A::none, [](DesktopAPIHandlers& s, const Json&) -> R { return s.get_download_dir(); }},
    {"set_download_dir", A::optional,
     [](DesktopAPIHandlers& s, const Json& a) -> R { return s.set_download_dir(a); }, kDesktop},
    {"reset_download_dir", A::none, [](DesktopAPIHandlers& s, const Json&) -> R { return s.reset_download_dir(); }},
}};

}  // namespace

// ---- calling convention -----------------------------------------------------------------

bool DesktopAPIHandlers::counts_as_set(const Json& value) {
  // Truthiness in the manner of the page's values: null, false, zero, empty text, and an empty
  // list or record count as unset. Example: the text "0" is set, but the number 0 is not, so
  // toggle_file_watch(0) stops the watcher.
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return false;
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      return value.get<double>() != 0.0;
    case Json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
    case Json::value_t::binary:
      return !value.empty();
  }
  // Reached only for a type the switch does not name, which then counts as set.
  return true;
}

const std::vector<std::string>& DesktopAPIHandlers::operation_names() {
  // Built once, on the first call, in the table's definition order. The initialization of a static
  // local is thread-safe.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const Operation& op : kOperations) out.emplace_back(op.name);
    return out;
  }();
  return names;
}

platform::BridgeFunction DesktopAPIHandlers::wrap_operation(
    const std::string& name, Arity arity, std::function<platform::BridgeResult(const Json& argument)> fn,
    platform::BridgeLane lane) {
  // The wrapper owns copies of name, arity and fn. A null args means no arguments, and every arity
  // accepts at most one. Example for optional: [] calls fn(null), ["x"] calls fn("x"), and
  // ["x","y"] throws "takes at most 1 argument (2 given)".
  auto call = [name, arity, fn = std::move(fn)](const Json& args) -> platform::BridgeResult {
    if (!args.is_null() && !args.is_array()) {
      throw std::invalid_argument(name + "(): the arguments must come as a list");
    }
    const std::size_t given = args.is_array() ? args.size() : 0;
    const std::size_t most = arity == Arity::none ? 0 : 1;
    if (given > most) {
      throw std::invalid_argument(name + "() takes " +
                                  (most == 0 ? std::string("no argument") : std::string("at most 1 argument")) +
                                  " (" + std::to_string(given) + " given)");
    }
    // Both [] and null fail for a required argument, but an explicit [null] passes and the
    // operation gets null.
    if (arity == Arity::required && given == 0) {
      throw std::invalid_argument(name + "() missing its required argument");
    }
    return fn(given == 0 ? Json(nullptr) : args.at(0));
  };
  return platform::BridgeFunction(std::move(call), lane);
}

// Linear search over the table. The result captures this, so the handler must outlive it. An
// unknown name throws rather than giving an empty function.
platform::BridgeFunction DesktopAPIHandlers::bridge_function(const std::string& name) {
  for (const Operation& op : kOperations) {
    if (name == op.name) {
      auto call = op.call;
      return wrap_operation(name, op.arity, [this, call](const Json& a) { return call(*this, a); }, op.lane);
    }
  }
  throw std::invalid_argument("no bridge operation named " + name);
}

// A cancelled dialog and an empty selection both give nullopt. Of several folders chosen, only the
// first is kept.
std::optional<std::string> DesktopAPIHandlers::pick_folder() {
  platform::WebWindow* main_window = window();
  if (main_window == nullptr) throw std::runtime_error("the main window does not exist yet");
  const std::string start = util::path_text(home_user_folder(platform::UserFolder::documents, "Documents"));
  auto chosen = main_window->pick_folder(start);
  if (!chosen || chosen->empty()) return std::nullopt;
  return chosen->front();
}

// Prefers the fixed-name folder under home when it exists. Otherwise it asks the shell where that
// user folder has moved, ignoring empty or NUL-holding answers. When neither works, the fixed-name
// path is returned even though it does not exist.
std::filesystem::path DesktopAPIHandlers::home_user_folder(platform::UserFolder which, const char* name) {
  const std::filesystem::path named = util::home_folder() / name;
  std::error_code ec;
  if (std::filesystem::exists(named, ec)) return named;
  const std::optional<std::string> moved = shell().user_folder(which);
  if (moved && !moved->empty() && !api_detail::names_no_file(*moved)) return util::path_from(*moved);
  return named;
}

// ---- watching ---------------------------------------------------------------------------

Json DesktopAPIHandlers::get_version() { return VERSION; }

// enabled is whether the watcher runs now, not the saved watch.enabled setting, while paths come
// from the saved settings.
Json DesktopAPIHandlers::get_watch_status() {
  core::FileWatcher& watcher = file_watcher();
  Json record = Json::object();
  record["enabled"] = watcher.is_running();
  record["paths"] = config().snapshot().watch.watch_paths;
  record["taskCount"] = watcher.task_count();
  return record;
}

// Any set value starts the watcher, and anything unset (null, false, 0, "") stops it. The answer
// is is_running() after the call rather than an echo of the request.
Json DesktopAPIHandlers::toggle_file_watch(const Json& enabled) {
  core::FileWatcher& watcher = file_watcher();
  if (counts_as_set(enabled)) {
    watcher.start();
  } else {
    watcher.stop();
  }
  return watcher.is_running();
}

// name is the last component of the task's path. error is null when the task holds none.
Json DesktopAPIHandlers::get_tasks() {
  Json list = Json::array();
  for (const core::FileTask& task : file_watcher().tasks()) {
    Json record = Json::object();
    record["path"] = task.path;
    record["name"] = util::last_component(task.path);
    record["status"] = task.status;
    record["createdAt"] = util::time_text(task.created_at);
    record["error"] = task.error ? Json(*task.error) : Json(nullptr);
    list.push_back(std::move(record));
  }
  return list;
}

// An over-long text makes path_argument throw before the try, which rejects the call instead of
// giving an error record. Failures from the watcher itself become error records.
Json DesktopAPIHandlers::watch_folder(const Json& params) {
  std::optional<Json> path = path_argument(params, "path");
  // The watch list holds path texts only.
  if (!path || !path->is_string()) return error_record("路径无效");
  try {
    file_watcher().add_watch_path(path->get<std::string>());
  } catch (const std::exception& e) {
    return error_record(e.what());
  }
  return success_record();
}

Json DesktopAPIHandlers::unwatch_folder(const Json& params) {
  std::optional<Json> path = path_argument(params, "path");
  // Anything that is not a text cannot be in the watch list: nothing to remove.
  if (!path || !path->is_string()) return success_record();
  try {
    file_watcher().remove_path(path->get<std::string>());
  } catch (const std::exception& e) {
    return error_record(e.what());
  }
  return success_record();
}

// ---- workspaces and folders ----------------------------------------------------------------

Json DesktopAPIHandlers::get_workspaces(const Json&) { return fs_api().get_workspaces(); }

// Any unset path (missing key, null, "", false, 0) opens the folder picker. A set value that is
// not text, such as 5, reaches text_argument and throws.
Json DesktopAPIHandlers::add_workspace(const Json& params) {
  std::optional<Json> path = path_argument(params, "path");
  std::string folder;
  if (!path || !counts_as_set(*path)) {
    std::optional<std::string> chosen = pick_folder();
    if (!chosen) return error_record("未选择文件夹");
    folder = *chosen;
  } else {
    folder = text_argument(path, "add_workspace", "path");
  }
  return fs_api().create_workspace(folder);
}

Json DesktopAPIHandlers::remove_workspace(const Json& params) {
  std::optional<Json> path = path_argument(params, "path");
  // A path that is not a text names no workspace: nothing is removed, but the list is written
  // as after every removal.
  if (!path || !path->is_string()) return fs_api().remove_workspace(std::string(1, '\0'));
  return fs_api().remove_workspace(path->get<std::string>());
}

// The argument is ignored. A cancelled picker gives success false and path null rather than an
// error record.
Json DesktopAPIHandlers::open_folder(const Json&) {
  std::optional<std::string> chosen = pick_folder();
  Json record = Json::object();
  record["success"] = chosen.has_value();
  record["path"] = chosen ? Json(*chosen) : Json(nullptr);
  return record;
}

// A missing key becomes "list_files: path is missing" through text_argument.
Json DesktopAPIHandlers::list_files(const Json& params) {
  return fs_api().get_folder_contents(text_argument(path_argument(params, "path"), "list_files", "path"));
}

namespace {

// The path and depth of a get_file_tree call: in the record form "max_depth" as given (3 when
// the key is missing), otherwise 3.
std::pair<std::string, Json> tree_arguments(const Json& params) {
  // max_depth is handed on without any check of its type here, so whatever the page sent reaches
  // fs_api.
  std::string path = text_argument(path_argument(params, "path"), "get_file_tree", "path");
  Json max_depth = 3;
  if (params.is_object()) {
    auto it = params.find("max_depth");
    if (it != params.end()) max_depth = *it;
  }
  return {std::move(path), std::move(max_depth)};
}

}  // namespace

// Builds the whole tree as a value. The bridge table routes the page's get_file_tree to
// get_file_tree_text instead, and both take their arguments the same way.
Json DesktopAPIHandlers::get_file_tree(const Json& params) {
  const auto [path, max_depth] = tree_arguments(params);
  return fs_api().get_file_tree(path, max_depth);
}

// Arguments are checked now, so a bad path throws at call time. The walk runs later, when the
// writer is invoked. The lambda owns path and depth and captures this, so the handler must outlive
// the result.
platform::BridgeResult DesktopAPIHandlers::get_file_tree_text(const Json& params) {
  auto [path, max_depth] = tree_arguments(params);
  return platform::BridgeResult::from_writer(
      [this, path = std::move(path), max_depth = std::move(max_depth)](util::JsonWriter& out) {
        fs_api().write_file_tree(path, max_depth, out);
      });
}

// Reveals with true here, while downloads pass false. A failing reveal becomes an error record
// instead of rejecting the call.
Json DesktopAPIHandlers::open_in_explorer(const Json& params) {
  std::optional<Json> path = path_argument(params, "path");
  if (!path || !path->is_string()) return error_record("路径无效");
  try {
    shell().reveal(path->get<std::string>(), true);
  } catch (const std::exception& e) {
    return error_record(e.what());
  }
  return success_record();
}

}  // namespace desktop_client
