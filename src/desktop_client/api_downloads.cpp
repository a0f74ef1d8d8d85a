// Downloads and the download folder operations of the page bridge.

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "desktop_client/api_common.hpp"
#include "desktop_client/api_handlers.hpp"
#include "desktop_client/http_client.hpp"
#include "desktop_client/util/files.hpp"
#include "desktop_client/util/text.hpp"

namespace desktop_client {

namespace fs = std::filesystem;
using api_detail::error_record;
using api_detail::FilePtr;

namespace {

constexpr double DOWNLOAD_TIMEOUT_SECONDS = 300;
constexpr std::size_t PIECE_SIZE = 65536;

// desktop is asked only when there is no workspace folder.
template <typename Desktop>
fs::path default_download_folder(const core::AppConfig& cfg, Desktop&& desktop) {
  const std::string base = cfg.workspace_dir.value_or(std::string());
  const fs::path parent = base.empty() ? desktop() : util::path_from(base);
  return parent / util::path_from("下载");
}

// Something (file, folder, link) is at the path. A failing test is a failure.
bool taken(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (status.type() == fs::file_type::not_found) return false;
  if (ec) throw fs::filesystem_error("cannot test the name", path, ec);
  return true;
}

std::string token_text(const Json& token) {
  if (token.is_string()) return token.get<std::string>();
  if (token.is_number()) return token.dump();
  throw std::invalid_argument(std::string("save_download_file: token must be a text or a number, not ") +
                              token.type_name());
}

// The names a download may take inside its folder: the name itself, then stem(i).ext for
// i = 1, 2, ...
class FreeNames {
 public:
  FreeNames(const fs::path& folder, const std::string& name) : folder_(folder) {
    if (name.empty() || name == ".") {
      // The name denotes the folder itself, which is taken: numbered names are built from the
      // folder's own name, and stay inside it.
      const fs::path self = folder.has_filename() ? folder : folder.parent_path();
      base_ = util::path_text(self.filename());
      names_folder_ = true;
    } else {
      base_ = name;
    }
    ext_ = util::suffix_of(base_);
    stem_ = base_.substr(0, base_.size() - ext_.size());
  }

  // Where the search starts: the folder itself is never a free name, even when it is missing.
  long first_index() const { return names_folder_ ? 1 : 0; }

  fs::path at(long index) const {
    if (index == 0) return names_folder_ ? folder_ : folder_ / util::path_from(base_);
    return folder_ / util::path_from(stem_ + "(" + std::to_string(index) + ")" + ext_);
  }

  // The first index from `from` on whose name is not taken.
  long first_free(long from) const {
    long index = from;
    while (taken(at(index))) ++index;
    return index;
  }

 private:
  fs::path folder_;
  bool names_folder_ = false;
  std::string base_;
  std::string stem_;
  std::string ext_;
};

}  // namespace

Json DesktopAPIHandlers::save_download_file(const Json& params) {
  Json url;
  Json filename = "download";
  Json token;
  if (params.is_object()) {
    if (auto it = params.find("url"); it != params.end()) url = *it;
    if (auto it = params.find("filename"); it != params.end()) filename = *it;
    if (auto it = params.find("token"); it != params.end()) token = *it;
  }
  if (!counts_as_set(url)) return error_record("缺少下载URL");
  std::string address = api_detail::text_argument(url, "save_download_file", "url");
  const std::string file_name = api_detail::text_argument(filename, "save_download_file", "filename");
  if (api_detail::names_no_file(file_name)) {
    throw std::invalid_argument("save_download_file: the file name holds a NUL character");
  }

  const core::AppConfig cfg = config().snapshot();
  if (address.starts_with("/")) address = cfg.backend_url() + address;
  if (counts_as_set(token)) {
    address += address.find('?') != std::string::npos ? "&" : "?";
    address += "token=" + token_text(token);
  }

  // Downloads go to the custom folder only when something is there; a folder that cannot be
  // created gives way to the Desktop.
  const auto desktop = [this] { return home_user_folder(platform::UserFolder::desktop, "Desktop"); };
  const std::string custom = util::trim(cfg.download_dir.value_or(std::string()));
  std::error_code ec;
  fs::path folder = !custom.empty() && !api_detail::names_no_file(custom) &&
                            fs::exists(util::path_from(custom), ec)
                        ? util::path_from(custom)
                        : default_download_folder(cfg, desktop);
  fs::create_directories(folder, ec);
  std::error_code dir_ec;
  if (ec && !fs::is_directory(folder, dir_ec)) folder = desktop();

  const FreeNames names(folder, util::last_component(file_name, util::PathStyle::windows));
  long index = names.first_free(names.first_index());

  fs::path target;  // set only once the file was created by this call
  FilePtr file;
  // Claims the name by creating the file only while it is free, so two downloads of one name
  // never share a file; a name taken meanwhile moves on to the next free number.
  auto claim = [&] {
    for (;;) {
      const fs::path candidate = names.at(index);
      errno = 0;
      file.reset(api_detail::open_file(util::path_text(candidate), "wbx"));
      if (file) {
        target = candidate;
        // Pieces arrive whole: write each straight to the file.
        std::setvbuf(file.get(), nullptr, _IONBF, 0);
        return;
      }
      const int error = errno != 0 ? errno : EIO;
      if (error != EEXIST) throw std::runtime_error(api_detail::errno_text(error, util::path_text(candidate)));
      index = names.first_free(index + 1);
    }
  };
  try {
    http::get_streamed(
        address, DOWNLOAD_TIMEOUT_SECONDS,
        [&](long status) {
          if (status >= 400 && status <= 599) throw http::HttpError(http::status_text(status));
          if (!file) claim();
        },
        [&](std::string_view piece) {
          if (!file) claim();
          errno = 0;
          if (std::fwrite(piece.data(), 1, piece.size(), file.get()) != piece.size()) {
            throw std::runtime_error(api_detail::errno_text(errno != 0 ? errno : EIO, util::path_text(target)));
          }
        },
        PIECE_SIZE);
    if (!file) claim();  // an answer without a body still gives an (empty) file
    errno = 0;
    if (std::fclose(file.release()) != 0) {
      throw std::runtime_error(api_detail::errno_text(errno != 0 ? errno : EIO, util::path_text(target)));
    }
  } catch (const std::exception& e) {
    // A file cut short would look complete under its final name: take it away.
    if (!target.empty()) {
      file.reset();
      std::error_code ignored;
      fs::remove(target, ignored);
    }
    return error_record("下载失败: " + std::string(e.what()));
  }

  const std::string saved = util::path_text(target);
  try {
    shell().reveal(saved, false);
  } catch (...) {
    // Revealing is a courtesy; the file is saved either way.
  }
  Json record = Json::object();
  record["success"] = true;
  record["path"] = saved;
  return record;
}

Json DesktopAPIHandlers::get_download_dir() {
  const core::AppConfig cfg = config().snapshot();
  const std::string custom = util::trim(cfg.download_dir.value_or(std::string()));
  Json record = Json::object();
  record["download_dir"] = cfg.download_dir ? Json(*cfg.download_dir) : Json(nullptr);
  const auto desktop = [this] { return home_user_folder(platform::UserFolder::desktop, "Desktop"); };
  record["effective_dir"] = custom.empty() ? util::path_text(default_download_folder(cfg, desktop)) : custom;
  return record;
}

Json DesktopAPIHandlers::set_download_dir(const Json& params) {
  Json path;
  if (params.is_object() && !params.empty()) {
    // Bounded like every path from the page: the settings file must stay readable.
    path = api_detail::path_argument(params, "path").value_or(Json());
  }
  std::string folder;
  if (!counts_as_set(path)) {
    std::optional<std::string> chosen = pick_folder();
    if (!chosen) return error_record("未选择文件夹");
    folder = *chosen;
  } else {
    folder = api_detail::text_argument(path, "set_download_dir", "path");
  }
  config().update([&](core::AppConfig& cfg) { cfg.download_dir = folder; });
  config().save();
  Json record = Json::object();
  record["success"] = true;
  record["path"] = folder;
  return record;
}

Json DesktopAPIHandlers::reset_download_dir() {
  config().update([](core::AppConfig& cfg) { cfg.download_dir = std::string(); });
  config().save();
  Json record = Json::object();
  record["success"] = true;
  return record;
}

}  // namespace desktop_client
