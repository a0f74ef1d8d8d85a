#include "desktop_client/util/files.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>
#include <system_error>

#include "desktop_client/util/system.hpp"

namespace desktop_client::util {

namespace fs = std::filesystem;

std::string path_text(const fs::path& path) {
  std::u8string u8 = path.u8string();
  return std::string(u8.begin(), u8.end());
}

fs::path path_from(std::string_view utf8) {
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

namespace {

[[noreturn]] void throw_io(const std::string& what, const fs::path& path) {
  std::error_code ec(errno, std::generic_category());
  throw std::system_error(ec, what + " '" + path_text(path) + "'");
}

std::string temp_name_for(const fs::path& target) {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  return path_text(target.filename()) + ".tmp-" + std::to_string(rd() & 0xffffff) + "-" +
         std::to_string(counter.fetch_add(1));
}

}  // namespace

void replace_file_atomically(const fs::path& target, std::string_view bytes) {
  fs::path temp = target.parent_path() / path_from(temp_name_for(target));
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) throw_io("cannot create", temp);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) {
      int saved = errno;
      out.close();
      std::error_code ignored;
      fs::remove(temp, ignored);
      errno = saved;
      throw_io("cannot write", temp);
    }
  }
  std::error_code ec;
  replace_file(temp, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    throw std::system_error(ec, "cannot replace '" + path_text(target) + "'");
  }
}

std::string read_file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw_io("cannot open", path);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw_io("cannot read", path);
  return data;
}

namespace {

void write_string(std::string& out, const std::string& s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void write_value(std::string& out, const Json& value, int level) {
  const std::string indent_inner(static_cast<std::size_t>(2 * (level + 1)), ' ');
  const std::string indent_close(static_cast<std::size_t>(2 * level), ' ');
  if (value.is_object()) {
    if (value.empty()) {
      out += "{}";
      return;
    }
    out += "{";
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
      out += first ? "\r\n" : ",\r\n";
      first = false;
      out += indent_inner;
      write_string(out, it.key());
      out += ": ";
      write_value(out, it.value(), level + 1);
    }
    out += "\r\n" + indent_close + "}";
  } else if (value.is_array()) {
    if (value.empty()) {
      out += "[]";
      return;
    }
    out += "[";
    bool first = true;
    for (const auto& element : value) {
      out += first ? "\r\n" : ",\r\n";
      first = false;
      out += indent_inner;
      write_value(out, element, level + 1);
    }
    out += "\r\n" + indent_close + "]";
  } else if (value.is_string()) {
    write_string(out, value.get_ref<const std::string&>());
  } else {
    out += value.dump();  // numbers, booleans, null
  }
}

}  // namespace

std::string json_layout(const Json& value) {
  std::string out;
  write_value(out, value, 0);
  return out;
}

Json parse_json_strict(std::string_view text) {
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    throw std::runtime_error("the text begins with a UTF-8 byte-order mark");
  }
  try {
    return Json::parse(text.begin(), text.end(), nullptr, true, false);
  } catch (const Json::exception& e) {
    throw std::runtime_error(e.what());
  }
}

fs::path home_folder() {
#ifdef _WIN32
  const std::optional<std::string> home = env_get("USERPROFILE");
#else
  const std::optional<std::string> home = env_get("HOME");
#endif
  if (home && !home->empty()) return path_from(*home);
  if (std::optional<fs::path> recorded = system_home_folder()) return *recorded;
  throw std::runtime_error("the home folder is not known");
}

}  // namespace desktop_client::util
