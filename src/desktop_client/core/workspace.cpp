#include "desktop_client/core/workspace.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <type_traits>
#include <utility>

#include "desktop_client/util/console.hpp"
#include "desktop_client/util/files.hpp"
#include "desktop_client/util/json_text.hpp"
#include "desktop_client/util/system_files.hpp"
#include "desktop_client/util/text.hpp"

namespace desktop_client::core {

namespace fs = std::filesystem;

namespace {

constexpr char kSeparator = util::native_path_style == util::PathStyle::windows ? '\\' : '/';

// How a failed file-system call counts: a path that names nothing that is there, a lack of
// permission, or anything else (which the caller hears about).
enum class Failure { none, missing, permission, other };

Failure classify(const std::error_code& ec) {
  if (!ec) return Failure::none;
  if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
      ec == std::errc::too_many_symbolic_link_levels || ec == std::errc::filename_too_long ||
      ec == std::errc::invalid_argument) {
    return Failure::missing;
  }
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) {
    return Failure::permission;
  }
  return Failure::other;
}

[[noreturn]] void fail(const std::string& what, const fs::path& path, const std::error_code& ec) {
  throw fs::filesystem_error(what, path, ec);
}

// Status following links. nullopt when the path names nothing that is there; any other
// failure (a permission failure included) throws.
std::optional<fs::file_status> existing_status(const std::string& text) {
  // The platform would silently cut the name at a NUL; such a name names nothing.
  if (text.find('\0') != std::string::npos) return std::nullopt;
  const fs::path path = util::path_from(text);
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  switch (classify(ec)) {
    case Failure::none:
      if (st.type() == fs::file_type::not_found) return std::nullopt;
      return st;
    case Failure::missing:
      return std::nullopt;
    default:
      fail("cannot read the status of", path, ec);
  }
}

std::string child_text(const std::string& folder, const std::string& name) {
  std::string out;
  out.reserve(folder.size() + 1 + name.size());
  out += folder;
  if (folder.empty() || folder.back() != kSeparator) out += kSeparator;
  out += name;
  return out;
}

// Raised inside a folder read when a permission failure ends it; never leaves this file.
struct PermissionFailure {};

struct Entry {
  std::string name;
  std::string key;  // lower-cased name, compared byte by byte (= code point order for UTF-8)
  fs::path path;    // kept for folders only: the tree descends into them
  bool folder = false;
  bool regular = false;
  std::uintmax_t size = 0;
};

// Lists one folder, sorted (folders first, following links, then by lower-cased name; ties
// keep the listing order), names beginning with "." left out. Permission failures throw
// PermissionFailure; other failures throw filesystem_error. with_size measures regular files.
std::vector<Entry> read_folder(const fs::path& folder, bool with_size) {
  std::vector<Entry> entries;
  const auto each = [&](std::string_view name, util::EntryKind kind) {
    // Hidden entries are left out before they are tested, so one that cannot be tested never
    // spoils the listing of the rest.
    if (!name.empty() && name.front() == '.') return;
    // A path is made only for entries that must be looked at: most are not.
    fs::path path;
    const auto entry_path = [&]() -> const fs::path& {
      if (path.empty()) path = folder / util::path_from(std::string(name));
      return path;
    };
    Entry entry;
    std::error_code tec;
    if (kind == util::EntryKind::unknown) {
      const fs::file_status st = fs::symlink_status(entry_path(), tec);
      if (classify(tec) == Failure::missing) {
        tec.clear();  // gone since it was listed: a plain file
        kind = util::EntryKind::other;
      } else if (!tec) {
        kind = st.type() == fs::file_type::directory ? util::EntryKind::directory
               : st.type() == fs::file_type::regular ? util::EntryKind::regular
               : st.type() == fs::file_type::symlink ? util::EntryKind::symlink
                                                      : util::EntryKind::other;
      }
    }
    if (!tec && kind == util::EntryKind::symlink) {
      // Only links need a look at what they point to.
      const fs::file_status st = fs::status(entry_path(), tec);
      if (!tec) {
        entry.folder = st.type() == fs::file_type::directory;
        entry.regular = st.type() == fs::file_type::regular;
      } else if (classify(tec) == Failure::missing) {
        tec.clear();  // a broken link or one that cannot be resolved: a plain file
      }
    } else if (!tec) {
      entry.folder = kind == util::EntryKind::directory;
      entry.regular = kind == util::EntryKind::regular;
    }
    if (tec) {
      if (classify(tec) == Failure::permission) throw PermissionFailure{};
      fail("cannot read the status of", entry_path(), tec);
    }
    if (with_size && entry.regular) {
      entry.size = fs::file_size(entry_path(), tec);
      if (tec) {
        if (classify(tec) == Failure::permission) throw PermissionFailure{};
        fail("cannot read the size of", entry_path(), tec);
      }
    }
    if (entry.folder) entry.path = entry_path();
    entry.key = util::unicode_lower(name);
    entry.name = std::string(name);
    entries.push_back(std::move(entry));
  };
  try {
    util::list_folder(folder, each);
  } catch (const fs::filesystem_error& e) {
    // Failures of the entries were sorted out above; this is the listing's own.
    if (classify(e.code()) == Failure::permission) throw PermissionFailure{};
    throw;
  }
  // Sorting positions rather than records keeps large folders cheap.
  std::vector<std::size_t> order(entries.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&entries](std::size_t a, std::size_t b) {
    const Entry& x = entries[a];
    const Entry& y = entries[b];
    if (x.folder != y.folder) return x.folder;
    return x.key < y.key;
  });
  std::vector<Entry> sorted;
  sorted.reserve(entries.size());
  for (std::size_t i : order) {
    Entry& e = entries[i];
    e.key = std::string();
    sorted.push_back(std::move(e));
  }
  return sorted;
}

// A record with room for its keys from the start.
Json record(std::size_t keys) {
  Json object = Json::object();
  object.get_ref<Json::object_t&>().reserve(keys);
  return object;
}

// The depth limit as a whole number. Anything else cannot be compared with a depth.
std::int64_t depth_limit(const Json& max_depth) {
  if (max_depth.is_number_integer() && !max_depth.is_boolean()) {
    if (max_depth.is_number_unsigned()) {
      const auto value = max_depth.get<std::uint64_t>();
      const auto top = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
      return static_cast<std::int64_t>(std::min(value, top));
    }
    return max_depth.get<std::int64_t>();
  }
  if (max_depth.is_number_float()) {
    // A whole float (2.0, as script numbers often arrive) counts as that number.
    const double value = max_depth.get<double>();
    if (std::isfinite(value) && std::trunc(value) == value) {
      if (value >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
      if (value <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
      return static_cast<std::int64_t>(value);
    }
  }
  std::string got = max_depth.type_name();
  if (max_depth.is_number()) {
    // Appended in two steps: GCC 12 at -O3 falsely reports -Wrestrict for " " + string.
    got += ' ';
    got += max_depth.dump();
  }
  throw std::invalid_argument("max_depth must be a whole number, got " + got);
}

// How long a change waits for another process's change of the same file.
constexpr auto LOCK_WAIT = std::chrono::seconds(10);

// The list a workspace file holds; throws with the reason when it is unreadable.
std::vector<Workspace> read_workspaces(const fs::path& file) {
  util::NumberTexts texts;
  const Json doc = util::parse_json_strict(
      util::read_file_bytes(file, util::FILE_JSON_LIMITS.max_bytes), util::FILE_JSON_LIMITS,
      &texts);
  if (!doc.is_object()) throw std::runtime_error("the top level is not an object");
  std::vector<Workspace> loaded;
  auto found = doc.find("workspaces");
  if (found == doc.end()) return loaded;
  if (!found->is_array()) throw std::runtime_error("\"workspaces\" is not a list");
  std::size_t index = 0;
  for (const Json& element : *found) {
    const std::string which = "workspace " + std::to_string(index);
    if (!element.is_object()) throw std::runtime_error(which + " is not an object");
    for (const auto& [key, value] : element.items()) {
      if (key != "name" && key != "root_path" && key != "created_at" && key != "last_opened") {
        throw std::runtime_error(which + " has the unknown field \"" + key + "\"");
      }
    }
    for (const char* field : {"name", "root_path", "created_at", "last_opened"}) {
      if (!element.contains(field)) {
        throw std::runtime_error(which + " lacks the field \"" + field + "\"");
      }
    }
    Workspace ws{element.at("name"), element.at("root_path"), element.at("created_at"),
                 element.at("last_opened"), {}};
    const std::string prefix = "/workspaces/" + std::to_string(index) + "/";
    for (auto it = texts.lower_bound(prefix);
         it != texts.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
      ws.number_texts[it->first.substr(prefix.size() - 1)] = it->second;
    }
    loaded.push_back(std::move(ws));
    ++index;
  }
  return loaded;
}

// Receives a tree as it is walked: a file node, or a folder node whose children come between
// open_folder and close_folder.
class TreeSink {
 public:
  virtual ~TreeSink() = default;
  // A file's path is prefix (its folder's path and a separator) and its name.
  virtual void file(std::string name, const std::string& prefix) = 0;
  virtual void open_folder(std::string name, std::string path) = 0;
  virtual void close_folder() = 0;
};

// Builds the tree nodes as JSON values.
class JsonTreeSink : public TreeSink {
 public:
  void file(std::string name, const std::string& prefix) override {
    Json node = record(3);
    std::string path = prefix + name;
    node["name"] = std::move(name);
    node["path"] = std::move(path);
    node["type"] = "file";
    levels_.back().children.push_back(std::move(node));
  }
  void open_folder(std::string name, std::string path) override {
    Json node = record(4);
    node["name"] = std::move(name);
    node["path"] = std::move(path);
    node["type"] = "folder";
    levels_.push_back({std::move(node), Json::array()});
  }
  void close_folder() override {
    Level level = std::move(levels_.back());
    levels_.pop_back();
    level.node["children"] = std::move(level.children);
    levels_.back().children.push_back(std::move(level.node));
  }
  Json take() { return std::move(levels_.front().children); }

 private:
  struct Level {
    Json node;
    Json children;
  };
  std::vector<Level> levels_{Level{Json(), Json::array()}};
};

// Tells the tree nodes to a JSON writer as they are walked, never building them as values. A
// file node is one small record written whole; a folder's children may be many, so the writer
// sees their list open and close and may send them on in parts.
class WriterTreeSink : public TreeSink {
 public:
  explicit WriterTreeSink(util::JsonWriter& out) : out_(out) {}
  void file(std::string name, const std::string& prefix) override { out_.file_record(prefix, name); }
  void open_folder(std::string name, std::string path) override {
    out_.begin_object();
    out_.key(R"("name")");
    out_.string(name);
    out_.key(R"("path")");
    out_.string(path);
    out_.key(R"("type")");
    out_.value(R"("folder")");
    out_.key(R"("children")");
    out_.begin_array();
  }
  void close_folder() override {
    out_.end();
    out_.end();
  }

 private:
  util::JsonWriter& out_;
};

// Walks a folder tree down to max_depth for a sink. A folder that is the same as one the walk
// is already inside (a link or mount looping back) is given without children, and the answer
// is bounded in size.
class TreeWalk {
 public:
  TreeWalk(std::int64_t max_depth, std::size_t size_limit, TreeSink& sink)
      : max_depth_(max_depth), size_limit_(size_limit), sink_(sink) {}

  void walk(const fs::path& root, const std::string& root_text) {
    inside_.push_back(root);
    walk(root, root_text, 1);
  }

 private:
  void walk(const fs::path& folder, const std::string& folder_text, std::int64_t depth) {
    if (depth > max_depth_) return;
    std::vector<Entry> entries;
    try {
      entries = read_folder(folder, false);
    } catch (const PermissionFailure&) {
      return;  // an unreadable folder ends here, silently
    }
    const std::string prefix = child_text(folder_text, "");
    for (Entry& entry : entries) {
      // About what the node costs in the answer, escapes aside.
      charge(2 * entry.name.size() + prefix.size() + 48);
      if (!entry.folder) {
        sink_.file(std::move(entry.name), prefix);
        continue;
      }
      const std::string path_text = prefix + entry.name;
      const bool descend = depth < max_depth_ && !already_inside(entry.path);
      sink_.open_folder(std::move(entry.name), path_text);
      if (descend) {
        inside_.push_back(entry.path);
        walk(entry.path, path_text, depth + 1);
        inside_.pop_back();
      }
      sink_.close_folder();
    }
  }

  bool already_inside(const fs::path& folder) const {
    for (const fs::path& outer : inside_) {
      std::error_code ec;
      if (fs::equivalent(folder, outer, ec)) return true;
    }
    return false;
  }

  void charge(std::size_t bytes) {
    size_ += bytes;
    if (size_ > size_limit_) {
      throw std::length_error("目录树过大: 上限为 " + std::to_string(size_limit_) + " 字节");
    }
  }

  std::int64_t max_depth_;
  std::size_t size_limit_;
  TreeSink& sink_;
  std::vector<fs::path> inside_;  // the folders from the root down to the one being read
  std::size_t size_ = 0;
};

Json error_record(const std::string& text) {
  Json result = Json::object();
  result["success"] = false;
  result["error"] = text;
  return result;
}

const fs::path& home_config_dir() {
  // Fixed once per process, whatever folder the settings store chose.
  static const fs::path dir = util::home_folder() / ".kestrune";
  return dir;
}

}  // namespace

// ---- Workspace -------------------------------------------------------------------------------

Json Workspace::to_dict() const {
  Json record = Json::object();
  record["name"] = name;
  record["root_path"] = root_path;
  record["created_at"] = created_at;
  record["last_opened"] = last_opened;
  return record;
}

// ---- WorkspaceManager ------------------------------------------------------------------------

WorkspaceManager::WorkspaceManager(fs::path config_dir)
    : config_dir_(std::move(config_dir)),
      workspaces_file_(config_dir_ / "workspaces.json"),
      lock_file_(config_dir_ / "workspaces.json.lock") {
  // No lock: every write replaces the file whole, and only files of ended runs are removed.
  util::remove_stale_temporaries(workspaces_file_);
  util::tighten_private_folder(config_dir_);
  load_workspaces();
}

WorkspaceManager::WorkspaceManager() : WorkspaceManager(home_config_dir()) {}

Json WorkspaceManager::get_workspaces() const {
  std::lock_guard<std::mutex> lock(mutex_);
  Json list = Json::array();
  for (const Workspace& ws : workspaces_) list.push_back(ws.to_dict());
  return list;
}

Json WorkspaceManager::create_workspace(const std::string& path) {
  const std::string root = util::normal_form(path);
  // The tests, the change and the write are one step, so two additions of one folder at the
  // same time give one workspace.
  std::lock_guard<std::mutex> lock(mutex_);
  const util::FileLock file_lock = lock_for_change();
  reload_for_change();
  if (!existing_status(root)) return error_record("路径不存在");
  for (const Workspace& ws : workspaces_) {
    if (ws.root_path.is_string() && ws.root_path.get_ref<const std::string&>() == root) {
      Json result = Json::object();
      result["success"] = true;
      result["workspace"] = ws.to_dict();
      result["message"] = "已存在";
      return result;
    }
  }
  const std::string now = util::now_text();
  Workspace ws{util::path_name(root), root, now, now, {}};
  workspaces_.insert(workspaces_.begin(), ws);
  try {
    save_workspaces();
  } catch (const std::length_error& e) {
    workspaces_.erase(workspaces_.begin());
    return error_record(e.what());
  }
  Json result = Json::object();
  result["success"] = true;
  result["workspace"] = ws.to_dict();
  return result;
}

Json WorkspaceManager::remove_workspace(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  const util::FileLock file_lock = lock_for_change();
  reload_for_change();
  std::vector<Workspace> before = workspaces_;
  std::erase_if(workspaces_, [&](const Workspace& ws) {
    return ws.root_path.is_string() && ws.root_path.get_ref<const std::string&>() == path;
  });
  try {
    save_workspaces();
  } catch (const std::length_error& e) {
    workspaces_ = std::move(before);
    return error_record(e.what());
  }
  Json result = Json::object();
  result["success"] = true;
  return result;
}

void WorkspaceManager::load_workspaces() {
  std::error_code ec;
  fs::file_status st = fs::status(workspaces_file_, ec);
  if (st.type() == fs::file_type::not_found || classify(ec) == Failure::missing) return;
  try {
    if (ec) throw fs::filesystem_error("cannot read the status of", workspaces_file_, ec);
    workspaces_ = read_workspaces(workspaces_file_);
  } catch (const std::exception& e) {
    workspaces_.clear();
    console_line(std::string("加载工作区失败: ") + e.what());
  }
}

void WorkspaceManager::reload_for_change() {
  // Only a file that can be read replaces the list; otherwise the list in memory is what the
  // change applies to and what is written, as at start-up.
  std::error_code ec;
  if (!fs::is_regular_file(workspaces_file_, ec)) return;
  try {
    workspaces_ = read_workspaces(workspaces_file_);
  } catch (const std::exception&) {
  }
}

util::FileLock WorkspaceManager::lock_for_change() const {
  try {
    util::create_private_folders(config_dir_);  // for the lock file
  } catch (const std::exception&) {
    // Shows when the file is written.
  }
  return util::FileLock(lock_file_, LOCK_WAIT);
}

void WorkspaceManager::save_workspaces() {
  Json list = Json::array();
  util::NumberTexts texts;
  for (const Workspace& ws : workspaces_) {
    const std::string prefix = "/workspaces/" + std::to_string(list.size());
    for (const auto& [pointer, text] : ws.number_texts) texts[prefix + pointer] = text;
    list.push_back(ws.to_dict());
  }
  Json doc = Json::object();
  doc["workspaces"] = std::move(list);
  const std::string text = util::json_layout(doc, &texts);
  // Never a file that the next start would refuse to read, losing every workspace.
  if (text.size() > util::FILE_JSON_LIMITS.max_bytes) {
    throw std::length_error("工作区文件过大: 上限为 " +
                            std::to_string(util::FILE_JSON_LIMITS.max_bytes) + " 字节");
  }
  util::create_private_folders(config_dir_);
  // Paths of the user's folders: for the owner's eyes only.
  util::replace_file_atomically(workspaces_file_, text, 0600);
}

// ---- FileSystemAPI ---------------------------------------------------------------------------

FileSystemAPI::FileSystemAPI(fs::path workspaces_dir) : ws_manager_(std::move(workspaces_dir)) {}

FileSystemAPI::FileSystemAPI() : ws_manager_() {}

Json FileSystemAPI::get_folder_contents(const std::string& path) const {
  const std::string folder = util::normal_form(path);
  std::optional<fs::file_status> st = existing_status(folder);
  if (!st || st->type() != fs::file_type::directory) {
    Json result = Json::object();
    result["success"] = false;
    result["error"] = "路径无效";
    return result;
  }
  std::vector<Entry> entries;
  try {
    entries = read_folder(util::path_from(folder), true);
  } catch (const PermissionFailure&) {
    Json result = Json::object();
    result["success"] = false;
    result["error"] = "无权访问";
    return result;
  }
  Json items = Json::array();
  for (Entry& entry : entries) {
    Json item = record(5);
    std::string extension = entry.regular ? util::unicode_lower(util::suffix_of(entry.name)) : "";
    std::string entry_path = child_text(folder, entry.name);
    item["name"] = std::move(entry.name);
    item["path"] = std::move(entry_path);
    item["type"] = entry.folder ? "folder" : "file";
    item["size"] = entry.regular ? entry.size : std::uintmax_t{0};
    item["extension"] = std::move(extension);
    items.push_back(std::move(item));
  }
  Json result = Json::object();
  result["success"] = true;
  result["items"] = std::move(items);
  result["path"] = folder;
  return result;
}

Json FileSystemAPI::get_file_tree(const std::string& path, const Json& max_depth) const {
  const std::string root = util::normal_form(path);
  if (!existing_status(root)) {
    Json result = Json::object();
    result["success"] = false;
    result["error"] = "路径不存在";
    return result;
  }
  const std::int64_t limit = depth_limit(max_depth);
  JsonTreeSink sink;
  TreeWalk(limit, tree_size_limit_, sink).walk(util::path_from(root), root);
  Json result = Json::object();
  result["success"] = true;
  result["tree"] = sink.take();
  result["root"] = root;
  return result;
}

void FileSystemAPI::write_file_tree(const std::string& path, const Json& max_depth,
                                    util::JsonWriter& out) const {
  const std::string root = util::normal_form(path);
  out.begin_object();
  out.key(R"("success")");
  if (!existing_status(root)) {
    out.value("false");
    out.key(R"("error")");
    out.string("路径不存在");
    out.end();
    return;
  }
  const std::int64_t limit = depth_limit(max_depth);
  out.value("true");
  out.key(R"("tree")");
  out.begin_array();
  WriterTreeSink sink(out);
  TreeWalk(limit, tree_size_limit_, sink).walk(util::path_from(root), root);
  out.end();
  out.key(R"("root")");
  out.string(root);
  out.end();
}

std::string FileSystemAPI::get_file_tree_text(const std::string& path, const Json& max_depth) const {
  std::string out;
  util::JsonTextWriter writer(out);
  write_file_tree(path, max_depth, writer);
  return out;
}

}  // namespace desktop_client::core
