#pragma once

// The page bridge operations. DesktopAPIHandlers holds no state: everything it works on is
// reached through the accessors that the application object implements. Each operation takes
// and answers JSON; bridge_function() wraps one with the calling convention of the page
// (at most one argument, passed as the first element of a JSON array).

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop_client/core/config.hpp"
#include "desktop_client/core/file_watcher.hpp"
#include "desktop_client/core/workspace.hpp"
#include "desktop_client/platform/facilities.hpp"
#include "desktop_client/util/json.hpp"
#include "desktop_client/version.hpp"

namespace desktop_client {

class DesktopAPIHandlers {
 public:
  static constexpr const char* VERSION = __version__;

  // How many arguments an operation takes from the page.
  enum class Arity {
    none,      // no argument
    optional,  // at most one; left out it is null
    required,  // exactly one
  };

  virtual ~DesktopAPIHandlers() = default;

  // What the operations reach through the object that derives from this class. All of them
  // must be usable before the first call from the page; window() answers null until the main
  // window exists (only its folder picker is used here).
  virtual core::ConfigManager& config() = 0;
  virtual core::FileWatcher& file_watcher() = 0;
  virtual core::FileSystemAPI& fs_api() = 0;
  virtual platform::WebWindow* window() = 0;
  virtual platform::Shell& shell() = 0;

  // ---- watching, workspaces and folders ----
  // Path arguments come from the record's key or are the bare value. A path that is not a
  // text rejects the call (std::invalid_argument), except: watch_folder and open_in_explorer
  // answer {"success": false, "error": "路径无效"}; unwatch_folder answers success and changes
  // nothing; remove_workspace without a path (key missing or null) answers {"success": true}.
  Json get_watch_status();
  Json toggle_file_watch(const Json& enabled);
  Json get_tasks();
  Json get_version();
  Json get_workspaces(const Json& params = nullptr);
  Json add_workspace(const Json& params);
  Json remove_workspace(const Json& params);
  Json open_folder(const Json& params = nullptr);
  Json list_files(const Json& params);
  Json get_file_tree(const Json& params);
  // The same answer written during the walk, for the engine to send on as it comes; the
  // bridge registers this one.
  platform::BridgeResult get_file_tree_text(const Json& params);
  Json open_in_explorer(const Json& params);  // reveals and waits for the file manager
  Json watch_folder(const Json& params);
  Json unwatch_folder(const Json& params);

  // ---- uploads ----
  // Files are streamed from disk. A "detail" of an error answer that is not a text is given
  // as its JSON text; a null detail counts as none.
  // The page receives the service's answer as "data" exactly as its JSON.parse reads the
  // answer's text: the bridge registers the *_answer forms, which pass that text on; the Json
  // forms give the value as the program reads it back.
  Json upload_local_file(const Json& params);
  Json import_folder_via_upload(const Json& params);
  platform::BridgeResult upload_local_file_answer(const Json& params);
  platform::BridgeResult import_folder_via_upload_answer(const Json& params);

  // ---- downloads and the download folder ----
  // The free name is claimed by creating the file exclusively; a transfer that fails after
  // the file was created removes it again. A "token" must be a text or a number.
  Json save_download_file(const Json& params);
  Json get_download_dir();
  // A save that fails rejects the call; the new value stays in memory.
  Json set_download_dir(const Json& params = nullptr);
  Json reset_download_dir();

  // The nineteen operations in the order in which they are defined above.
  static const std::vector<std::string>& operation_names();

  // One operation wrapped for the page: args is the JSON array of the page's arguments.
  // Too many arguments, or a required one missing, throws std::invalid_argument (the page's
  // call is rejected). The function calls back into this object, which must outlive it.
  // An unknown name throws std::invalid_argument.
  platform::BridgeFunction bridge_function(const std::string& name);

  // The same calling convention around any callable, for operations that live elsewhere
  // (the application object's check_backend_health). lane: where its calls wait for a worker
  // (an operation that waits on the service or on the user must not hold the local lane).
  static platform::BridgeFunction wrap_operation(const std::string& name, Arity arity,
                                                 std::function<platform::BridgeResult(const Json& argument)> fn,
                                                 platform::BridgeLane lane = platform::BridgeLane::local);

  // Helpers of the calling convention, public for the application object and tests.
  // A value counts as set unless it is null, false, zero, an empty text, list or record.
  static bool counts_as_set(const Json& value);

 private:
  std::optional<std::string> pick_folder();
  // The home folder's folder of that name while it exists; otherwise the shell's place for
  // that folder (moved by the user or a policy), or the named one when the shell has none.
  std::filesystem::path home_user_folder(platform::UserFolder which, const char* name);
};

}  // namespace desktop_client
