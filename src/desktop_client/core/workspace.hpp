#pragma once

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop_client/util/json.hpp"
#include "desktop_client/util/json_reader.hpp"
#include "desktop_client/util/json_text.hpp"
#include "desktop_client/util/system_files.hpp"

namespace desktop_client::core {

struct Workspace {
  // Values read from the file stay as they stand there (any JSON value) and are written back
  // unchanged; workspaces made by the program hold texts.
  Json name;
  Json root_path;
  Json created_at;
  Json last_opened;
  // Source texts of numbers in the fields as read, by pointer within the record ("/name").
  util::NumberTexts number_texts;
  Json to_dict() const;
};

// The workspace list, newest first, kept in "workspaces.json" of CONFIG_DIR. Safe for use
// from many threads: each change (tests, list change, file write) is one step. Each change
// also re-reads the file under an advisory lock ("workspaces.json.lock") and is applied to the
// list found there, so changes that other processes made meanwhile are kept. Opening reads
// without that lock. A change whose file would outgrow what the loader reads is refused with
// {"success": false, "error": text naming the bound}; the list and the file stay as they were.
class WorkspaceManager {
 public:
  // config_dir: ".kestrune" in the user's home folder for the program; any folder in tests.
  explicit WorkspaceManager(std::filesystem::path config_dir);
  WorkspaceManager();

  Json get_workspaces() const;                     // list of workspace records
  Json create_workspace(const std::string& path);  // result record
  Json remove_workspace(const std::string& path);  // result record

  const std::filesystem::path& config_dir() const { return config_dir_; }
  const std::filesystem::path& workspaces_file() const { return workspaces_file_; }

 private:
  void load_workspaces();
  void reload_for_change();
  util::FileLock lock_for_change() const;
  // Throws std::length_error naming the bound for a list the loader would refuse (nothing is
  // written then).
  void save_workspaces();

  std::filesystem::path config_dir_;
  std::filesystem::path workspaces_file_;
  std::filesystem::path lock_file_;
  mutable std::mutex mutex_;
  std::vector<Workspace> workspaces_;
  std::optional<Workspace> current_workspace_;
};

// The folder service for the page: workspaces, one folder level, folder trees.
class FileSystemAPI {
 public:
  explicit FileSystemAPI(std::filesystem::path workspaces_dir);
  FileSystemAPI();

  Json get_workspaces() const { return ws_manager_.get_workspaces(); }
  Json create_workspace(const std::string& path) { return ws_manager_.create_workspace(path); }
  Json remove_workspace(const std::string& path) { return ws_manager_.remove_workspace(path); }

  // Expected failures come back as result records; other file-system failures (a permission
  // failure of the existence test, a folder that vanishes while read, a device error) throw
  // std::filesystem::filesystem_error.
  Json get_folder_contents(const std::string& path) const;
  // max_depth as the page gave it: a whole number is used, and so is a whole float (2.0 counts
  // as 2, since script numbers may arrive that way); any other value (text, null, boolean,
  // 2.5, ...) throws std::invalid_argument once the path exists and the depth is compared.
  // Asking for the tree of a file with max_depth > 0 throws filesystem_error.
  // The walk stops descending into a folder it is already inside (same file, as through a link
  // to an ancestor): that folder is given with empty children. A tree whose answer would
  // outgrow MAX_TREE_ANSWER_BYTES throws std::length_error naming the bound.
  Json get_file_tree(const std::string& path, const Json& max_depth = Json(3)) const;
  // get_file_tree's answer told to a JSON writer as the walk goes, never built as a value;
  // it fails as get_file_tree does, possibly after part of the answer was written.
  void write_file_tree(const std::string& path, const Json& max_depth, util::JsonWriter& out) const;
  // The JSON text of get_file_tree's answer, written without building the value first.
  std::string get_file_tree_text(const std::string& path, const Json& max_depth = Json(3)) const;

  static constexpr std::size_t MAX_TREE_ANSWER_BYTES = std::size_t{32} << 20;
  // For tests: a smaller bound.
  void set_tree_size_limit(std::size_t bytes) { tree_size_limit_ = bytes; }

 private:
  WorkspaceManager ws_manager_;
  std::size_t tree_size_limit_ = MAX_TREE_ANSWER_BYTES;
};

}  // namespace desktop_client::core
