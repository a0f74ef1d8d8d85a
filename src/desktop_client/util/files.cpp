/*
 * Holds file helpers shared by the client: UTF-8 conversion of paths, removal of leftover
 * temporary save files, size-bounded reads, and strict JSON parsing. LayoutWriter renders a Json
 * value with two-space indents and CRLF line ends. When it is given NumberTexts, it tracks the
 * JSON pointer of each value so a number can be written with its original text. home_folder reads
 * the environment first and falls back to the account's record.
 */
#include "desktop_client/util/files.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "desktop_client/util/json_text.hpp"
#include "desktop_client/util/system.hpp"
#include "desktop_client/util/system_files.hpp"
#include "desktop_client/util/text.hpp"

namespace desktop_client::util {

namespace fs = std::filesystem;

std::string path_text(const fs::path& path) {
  // The UTF-8 bytes are copied unchanged into a char string; path_from does the reverse.
  std::u8string u8 = path.u8string();
  return std::string(u8.begin(), u8.end());
}

fs::path path_from(std::string_view utf8) {
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

namespace {

// The message names the action and the quoted path, such as "cannot open 'a.json'", with err as
// the generic error code.
[[noreturn]] void throw_io(const std::string& what, const fs::path& path, int err) {
  throw std::system_error(std::error_code(err, std::generic_category()),
                          what + " '" + path_text(path) + "'");
}

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "<pid>-<n>" of one of our temporary names; nullopt for anything else.
std::optional<std::uint64_t> temp_owner(std::string_view rest) {
  const auto dash = rest.find('-');
  // At most 19 pid digits always fit a uint64, so stoull cannot overflow. "1234-7" gives 1234,
  // while "12-" and "x-1" give nullopt.
  if (dash == std::string_view::npos || dash > 19) return std::nullopt;
  if (!all_digits(rest.substr(0, dash)) || !all_digits(rest.substr(dash + 1))) {
    return std::nullopt;
  }
  return std::stoull(std::string(rest.substr(0, dash)));
}

// Earlier builds named them "<name>.tmp-<n>-<n>" without a process id; one that has not been
// written for this long belongs to no save in progress.
constexpr auto LEGACY_TEMP_AGE = std::chrono::minutes(10);

}  // namespace

void replace_file_atomically(const fs::path& target, std::string_view bytes,
                             std::optional<unsigned> new_file_mode) {
  write_file_replacing(target, bytes, new_file_mode);
}

std::size_t remove_stale_temporaries(const fs::path& target) {
  const std::string base = path_text(target.filename());
  const std::string ours = std::string(base).append(TEMP_MARKER);
  const std::string legacy = base + ".tmp-";
  fs::path folder = target.parent_path();
  // A bare file name has no parent, so the current folder is searched.
  if (folder.empty()) folder = ".";
  std::size_t removed = 0;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // An error while listing ends the loop quietly; only the removed files are counted.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = path_text(it->path().filename());
    bool stale = false;
    if (name.compare(0, ours.size(), ours) == 0) {
      const auto pid = temp_owner(std::string_view(name).substr(ours.size()));
      // A current-format temporary is stale only when the process whose id it carries no longer
      // runs.
      stale = pid && !process_running(*pid);
    } else if (name.compare(0, legacy.size(), legacy) == 0 &&
               temp_owner(std::string_view(name).substr(legacy.size()))) {
      std::error_code tec;
      const auto written = fs::last_write_time(it->path(), tec);
      // Legacy names carry no process id, so age decides: a file unwritten for over ten minutes is
      // removed.
      stale = !tec && fs::file_time_type::clock::now() - written > LEGACY_TEMP_AGE;
    }
    std::error_code type_ec;
    // is_regular_file follows links, so the separate symlink test keeps links and their targets in
    // place.
    if (!stale || !it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    std::error_code rec;
    // A file that cannot be removed is skipped without an error.
    if (fs::remove(it->path(), rec)) ++removed;
  }
  return removed;
}

std::string read_file_bytes(const fs::path& path, std::optional<std::size_t> max_bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw_io("cannot open", path, errno);
  std::string data;
  if (max_bytes) {
    // Read one byte beyond the bound rather than trusting a size that may change meanwhile.
    data.resize(*max_bytes + 1);
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    if (in.bad()) throw_io("cannot read", path, errno);
    // A short read at end of file sets only failbit, which is normal here; gcount gives the bytes
    // actually read.
    data.resize(static_cast<std::size_t>(in.gcount()));
    if (data.size() > *max_bytes) {
      throw_io("larger than " + std::to_string(*max_bytes) + " bytes:", path, EFBIG);
    }
    return data;
  }
  data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) throw_io("cannot read", path, errno);
  return data;
}

namespace {

void write_string(std::string& out, const std::string& s) {
  out += '"';
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // A name that is not UTF-8 keeps its bytes: each stray one as \udcXX, read back as the byte.
      const std::size_t n = utf8_sequence_length(s, i);
      if (n == 0) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", 0xdc00u + c);
        out += buf;
      } else {
        out.append(s, i, n);
        // This skips the rest of the sequence; the loop's ++i moves past its last byte.
        i += n - 1;
      }
      continue;
    }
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

class LayoutWriter {
 public:
  // An empty map counts as none, so no pointer is built and numbers go straight to dump.
  explicit LayoutWriter(const NumberTexts* texts)
      : texts_(texts != nullptr && !texts->empty() ? texts : nullptr) {}

  void value(const Json& value, int level) {
    // Members are indented 2 * (level + 1) spaces, and the closing bracket 2 * level, so top-level
    // members get 2 and the outer brace 0.
    const std::string indent_inner(static_cast<std::size_t>(2 * (level + 1)), ' ');
    const std::string indent_close(static_cast<std::size_t>(2 * level), ' ');
    if (value.is_object()) {
      if (value.empty()) {
        out_ += "{}";
        return;
      }
      out_ += "{";
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        out_ += first ? "\r\n" : ",\r\n";
        first = false;
        out_ += indent_inner;
        write_string(out_, it.key());
        out_ += ": ";
        // The member's key extends the pointer for the nested value; leave(mark) cuts it back
        // afterwards.
        const std::size_t mark = enter(pointer_token(it.key()));
        this->value(it.value(), level + 1);
        leave(mark);
      }
      out_ += "\r\n" + indent_close + "}";
    } else if (value.is_array()) {
      if (value.empty()) {
        out_ += "[]";
        return;
      }
      out_ += "[";
      std::size_t index = 0;
      for (const auto& element : value) {
        out_ += index == 0 ? "\r\n" : ",\r\n";
        out_ += indent_inner;
        const std::size_t mark = enter(std::to_string(index++));
        this->value(element, level + 1);
        leave(mark);
      }
      out_ += "\r\n" + indent_close + "]";
    } else if (value.is_string()) {
      write_string(out_, value.get_ref<const std::string&>());
    } else if (value.is_number() && texts_ != nullptr) {
      auto found = texts_->find(pointer_);
      // The stored text is used only when the parsed value has the same type and is equal, so a
      // number that was changed is written fresh by dump.
      if (found != texts_->end() && found->second.value.type() == value.type() &&
          found->second.value == value) {
        out_ += found->second.text;
      } else {
        out_ += value.dump();
      }
    } else {
      out_ += value.dump();  // numbers, booleans, null
    }
  }

  std::string take() { return std::move(out_); }

 private:
  std::size_t enter(const std::string& token) {
    // With no texts the pointer stays empty, but the mark still works for leave.
    const std::size_t mark = pointer_.size();
    if (texts_ != nullptr) {
      pointer_ += '/';
      pointer_ += token;
    }
    return mark;
  }
  void leave(std::size_t mark) { pointer_.resize(mark); }

  const NumberTexts* texts_;
  std::string pointer_;
  std::string out_;
};

}  // namespace

std::string json_layout(const Json& value, const NumberTexts* texts) {
  LayoutWriter writer(texts);
  writer.value(value, 0);
  return writer.take();
}

Json parse_json_strict(std::string_view text, const JsonLimits& limits, NumberTexts* texts) {
  // A byte-order mark is refused, not skipped.
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    throw JsonReadError("the text begins with a UTF-8 byte-order mark");
  }
  return read_json(text, limits, texts);
}

fs::path home_folder() {
#ifdef _WIN32
  const std::optional<std::string> home = env_get("USERPROFILE");
#else
  const std::optional<std::string> home = env_get("HOME");
#endif
  // An empty variable counts as unset and falls through to the account's home folder.
  if (home && !home->empty()) return path_from(*home);
  if (auto account = account_home_folder()) return *account;
  throw std::runtime_error("the home folder is not known");
}

}  // namespace desktop_client::util
