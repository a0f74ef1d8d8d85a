#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop_client/platform/facilities.hpp"

namespace desktop_client::platform::windows_impl {

// One argument quoted by the rules the C runtime and CommandLineToArgvW read back: the text
// in double quotes, with backslashes doubled before a quote and quotes escaped. always: quote
// even when the argument holds no blank (explorer splits its arguments at commas too).
std::wstring quote_argument(const std::wstring& argument, bool always = false);

// The file manager: explorer.exe with "/select," and the absolute path as two arguments,
// started with CreateProcessW (no shell, no inherited handles). explorer: the program to
// start; empty means explorer.exe in the Windows folder, never one found in the current or
// the program's folder.
class ExplorerShell : public Shell {
 public:
  explicit ExplorerShell(std::wstring explorer = {});
  // Throws with the system's message when the program cannot be started; wait: until it ends.
  void reveal(const std::string& path, bool wait) override;
  // The shell's known folder (FOLDERID_Desktop, FOLDERID_Documents), wherever it was moved.
  std::optional<std::string> user_folder(UserFolder which) const override;

 private:
  std::wstring explorer_;
};

std::shared_ptr<Shell> make_explorer_shell();

}  // namespace desktop_client::platform::windows_impl
