// File and folder upload operations of the page bridge.

#include <cerrno>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "desktop_client/api_common.hpp"
#include "desktop_client/api_handlers.hpp"
#include "desktop_client/http_client.hpp"
#include "desktop_client/platform/bridge_core.hpp"
#include "desktop_client/util/answer_json.hpp"
#include "desktop_client/util/files.hpp"
#include "desktop_client/util/text.hpp"

namespace desktop_client {

namespace fs = std::filesystem;
using api_detail::error_record;
using api_detail::FilePtr;

namespace {

const std::set<std::string> ALLOWED_EXTENSIONS{".xlsx", ".xls", ".csv", ".pdf", ".et"};
constexpr std::size_t MAX_SCAN_DEPTH = 3;
constexpr double IMPORT_TIMEOUT_SECONDS = 120;

bool hidden_name(const std::string& component) {
  return component.starts_with(".") || component.starts_with("~") || component.starts_with("__");
}

// Components of a path text after unifying separators and dropping empty and "." parts.
std::vector<std::string> components_of(const std::string& path) {
  std::vector<std::string> parts;
  const std::string normal = util::normal_form(path);
  std::string current;
  auto flush = [&] {
    if (!current.empty() && current != ".") parts.push_back(current);
    current.clear();
  };
  for (char c : normal) {
    if (c == '/' || (util::native_path_style == util::PathStyle::windows && c == '\\')) {
      flush();
    } else {
      current += c;
    }
  }
  flush();
  return parts;
}

// Opens a file for reading as bytes; a folder is refused like any file that cannot be read.
FilePtr open_for_reading(const std::string& path) {
  errno = 0;
  FilePtr file(api_detail::open_file(path, "rb"));
  if (!file) throw std::runtime_error(api_detail::errno_text(errno != 0 ? errno : EIO, path));
  // The HTTP client reads in large blocks; a stdio buffer per file would only copy, and the
  // folder import holds thousands of files open at once.
  std::setvbuf(file.get(), nullptr, _IONBF, 0);
  std::error_code ec;
  if (fs::is_directory(util::path_from(path), ec)) {
    throw std::runtime_error(api_detail::errno_text(EISDIR, path));
  }
  return file;
}

// {"success": true, "data": the answer}: the answer's JSON text goes on as the page will read
// it, never parsed here by a reader stricter than the page's.
platform::BridgeResult success_with(const std::string& body) {
  return platform::BridgeResult::from_json_text(R"({"success":true,"data":)" +
                                                util::answer_json_text(body, util::ANSWER_JSON_LIMITS) +
                                                "}");
}

// "detail" of a JSON object answer; empty when the body has none or is not such an object.
std::string detail_of(const std::string& body) {
  Json answer;
  try {
    answer = util::read_json(body, util::ANSWER_JSON_LIMITS);
  } catch (const util::JsonReadError&) {
    return {};
  }
  if (!answer.is_object()) return {};
  auto it = answer.find("detail");
  if (it == answer.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return it->dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The walk of the folder import: depth first, a folder's own entries before those of its
// subfolders, each folder in the order the file system lists it.
std::vector<std::string> select_files(const std::string& folder) {
  // A hidden folder above the chosen one excludes everything; the tree is walked all the same.
  bool base_hidden = false;
  for (const std::string& part : components_of(folder)) base_hidden = base_hidden || hidden_name(part);

  struct Pending {
    fs::path path;
    std::vector<std::string> relative;  // components below the chosen folder
  };
  std::vector<std::string> selection;
  std::vector<Pending> stack;
  stack.push_back({util::path_from(folder), {}});

  while (!stack.empty()) {
    Pending current = std::move(stack.back());
    stack.pop_back();

    std::error_code ec;
    fs::directory_iterator it(current.path, ec);
    if (ec) {
      if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) continue;
      throw fs::filesystem_error("cannot list folder", current.path, ec);
    }
    std::vector<Pending> subfolders;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      const fs::directory_entry& entry = *it;
      std::error_code type_ec;
      const std::string name = util::path_text(entry.path().filename());
      std::vector<std::string> relative = current.relative;
      relative.push_back(name);

      if (entry.is_directory(type_ec)) {
        std::error_code link_ec;
        if (!entry.is_symlink(link_ec)) subfolders.push_back({entry.path(), std::move(relative)});
        continue;
      }
      if (!entry.is_regular_file(type_ec)) continue;
      if (ALLOWED_EXTENSIONS.count(util::unicode_lower(util::suffix_of(name))) == 0) continue;
      if (relative.size() - 1 > MAX_SCAN_DEPTH) continue;
      bool hidden = base_hidden;
      for (const std::string& part : relative) hidden = hidden || hidden_name(part);
      if (hidden) continue;
      selection.push_back(util::path_text(entry.path()));
    }
    if (ec) throw fs::filesystem_error("cannot list folder", current.path, ec);
    for (auto sub = subfolders.rbegin(); sub != subfolders.rend(); ++sub) stack.push_back(std::move(*sub));
  }
  return selection;
}

}  // namespace

Json DesktopAPIHandlers::upload_local_file(const Json& params) {
  return platform::bridge::result_value(upload_local_file_answer(params));
}

Json DesktopAPIHandlers::import_folder_via_upload(const Json& params) {
  return platform::bridge::result_value(import_folder_via_upload_answer(params));
}

platform::BridgeResult DesktopAPIHandlers::upload_local_file_answer(const Json& params) {
  const std::string path =
      api_detail::text_argument(api_detail::path_argument(params, "path"), "upload_local_file", "path");
  if (api_detail::names_no_file(path)) return error_record("文件不存在");
  std::error_code ec;
  const fs::file_type type = fs::status(util::path_from(path), ec).type();
  // Devices, FIFOs and sockets would stream for ever or block the call on opening: only
  // regular files are sent. A folder goes on to fail on opening, with the system's text.
  if (ec || (type != fs::file_type::regular && type != fs::file_type::directory)) {
    return error_record("文件不存在");
  }

  try {
    const core::ServerConfig server = config().snapshot().server;
    const std::string url =
        "http://" + server.host + ":" + std::to_string(server.port) + "/api/upload";
    http::Response response;
    {
      FilePtr file = open_for_reading(path);
      http::FormPart part;
      part.name = "file";
      // A name that is not UTF-8 goes out in its display form: form file names are UTF-8.
      part.filename = util::display_form(util::last_component(path));
      part.file = file.get();
      response = http::post_multipart(url, {part}, std::nullopt);
    }
    if (response.status == 200) {
      return success_with(response.body);
    }
    return error_record("上传失败: " + std::to_string(response.status));
  } catch (const std::exception& e) {
    return error_record(e.what());
  }
}

platform::BridgeResult DesktopAPIHandlers::import_folder_via_upload_answer(const Json& params) {
  const std::string folder = api_detail::text_argument(
      api_detail::path_argument(params, "folder_path"), "import_folder_via_upload", "folder_path");
  std::error_code ec;
  if (api_detail::names_no_file(folder) || !fs::is_directory(util::path_from(folder), ec)) {
    return error_record("文件夹不存在: " + folder);
  }

  const std::vector<std::string> selection = select_files(folder);
  if (selection.empty()) return error_record("文件夹中未找到支持的文件");

  try {
    const std::string url = config().snapshot().backend_url() + "/api/upload-and-unpack";
    http::Response response;
    {
      // Every file is open before anything is sent, and all are closed before the answer is
      // looked at.
      std::vector<FilePtr> files;
      files.reserve(selection.size());
      std::vector<http::FormPart> parts;
      parts.reserve(selection.size() + 1);
      for (const std::string& path : selection) {
        files.push_back(open_for_reading(path));
        http::FormPart part;
        part.name = "files";
        part.filename = util::display_form(util::last_component(path));
        part.file = files.back().get();
        parts.push_back(std::move(part));
      }
      http::FormPart source;
      source.name = "source_folder";
      source.text = folder;
      parts.push_back(std::move(source));
      response = http::post_multipart(url, parts, IMPORT_TIMEOUT_SECONDS);
    }
    if (response.status == 200) {
      return success_with(response.body);
    }
    return error_record("上传失败: HTTP " + std::to_string(response.status) + " " +
                        detail_of(response.body));
  } catch (const std::exception& e) {
    return error_record(e.what());
  }
}

}  // namespace desktop_client
