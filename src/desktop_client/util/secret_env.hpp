#pragma once

// Secrets the program reads from its environment (the model service's key) leave the process
// environment once the settings have read them: every program started from here inherits that
// environment (the web engine's processes, the browser and its children, the file manager).
// Their values stay in memory for the one other part that needs them, the in-process server
// component, which gets them handed over explicitly.

#include <string>
#include <utility>
#include <vector>

namespace desktop_client::util {

// The variables whose values are secrets.
inline constexpr const char* kSecretVariables[] = {"DASHSCOPE_API_KEY"};

using Settings = std::vector<std::pair<std::string, std::string>>;

// Takes the secret variables out of the process environment and keeps their values (a value
// found again replaces the one kept). Run it while no other thread reads the environment: at
// start-up, and right after something (a ".env" file) has set variables.
void withhold_secrets();

// NAME, VALUE of every secret withheld so far, in the order of kSecretVariables.
Settings withheld_secrets();

}  // namespace desktop_client::util
