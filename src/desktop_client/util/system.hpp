#pragma once

// System services the portable code is written against. Each system implements them in
// platform/<system>/base; texts are UTF-8 on every system.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace desktop_client::util {

// Environment variables (the wide environment on Windows, so any character survives).
std::optional<std::string> env_get(const std::string& name);
// Sets a variable; an empty value leaves it set and empty. False when the system refused.
bool env_set(const std::string& name, const std::string& value);
bool env_unset(const std::string& name);

// Full lower-casing of text with non-ASCII characters (one character may become several).
std::string lower_case_full(std::string_view utf8);

// Moves `from` over `to`, replacing what is there. On Windows a target that another thread or
// program holds open for a moment is retried for a bounded time.
void replace_file(const std::filesystem::path& from, const std::filesystem::path& to,
                  std::error_code& ec);

// The running executable's full path; empty when the system does not tell.
std::filesystem::path executable_path();

}  // namespace desktop_client::util
