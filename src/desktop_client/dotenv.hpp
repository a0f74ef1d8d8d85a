#pragma once

// A small ".env" reader: KEY=VALUE lines, blank lines and "#" comments, an optional
// "export " in front, values bare or in single or double quotes. A line it cannot read is
// skipped.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace desktop_client {

using EnvEntries = std::vector<std::pair<std::string, std::string>>;

// The entries of a ".env" text, in file order.
EnvEntries parse_dotenv(std::string_view text);

// A settings file of a few lines; anything larger is not one.
inline constexpr std::size_t DOTENV_MAX_BYTES = 1024 * 1024;

// Reads the file and sets every entry that the environment does not hold yet. Something
// that is not a readable file (a folder, for instance) or is larger than DOTENV_MAX_BYTES
// supplies nothing. Returns how many
// variables were set.
std::size_t load_dotenv(const std::filesystem::path& file);

// The process environment, portable.
std::optional<std::string> get_env(const std::string& name);
void set_env(const std::string& name, const std::string& value);

}  // namespace desktop_client
