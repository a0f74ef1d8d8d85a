#pragma once

#include <string>
#include <vector>

#include "desktop_client/platform/component_server_host.hpp"

namespace desktop_client::platform::windows_impl {

// The server component as a DLL, loaded by its full path; the DLLs it needs are looked up in
// its own folder first.
class DllServerHost : public ComponentServerHost {
 public:
  static constexpr const char* LIBRARY_NAME = "kestrune_server.dll";

  explicit DllServerHost(std::vector<std::string> lookup_list, std::string library_name = LIBRARY_NAME)
      : ComponentServerHost(std::move(lookup_list), std::move(library_name)) {}

 protected:
  std::optional<EntryPoints> load_library(const std::string& path, std::string& why) override;
};

}  // namespace desktop_client::platform::windows_impl
