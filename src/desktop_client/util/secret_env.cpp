/*
 * Moves the secret variables out of the process environment into a map guarded by a mutex, and
 * hands their values back as name-value pairs. The map and mutex are function-local statics, made
 * on first use.
 */
#include "desktop_client/util/secret_env.hpp"

#include <map>
#include <mutex>

#include "desktop_client/util/system.hpp"

namespace desktop_client::util {

namespace {

std::mutex& kept_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::map<std::string, std::string>& kept() {
  static std::map<std::string, std::string> values;
  return values;
}

}  // namespace

void withhold_secrets() {
  // A variable absent now leaves any value kept earlier in place.
  for (const char* name : kSecretVariables) {
    std::optional<std::string> value = env_get(name);
    if (!value) continue;
    env_unset(name);
    std::lock_guard lock(kept_mutex());
    kept()[name] = std::move(*value);
  }
}

Settings withheld_secrets() {
  Settings out;
  std::lock_guard lock(kept_mutex());
  for (const char* name : kSecretVariables) {
    const auto it = kept().find(name);
    if (it != kept().end()) out.emplace_back(it->first, it->second);
  }
  return out;
}

}  // namespace desktop_client::util
