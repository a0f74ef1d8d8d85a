#pragma once

#include <string>
#include <vector>

#include "desktop_client/platform/component_server_host.hpp"

namespace desktop_client::platform::windows_impl {

// The server component as a DLL on the component lookup list, loaded by its full path (the
// DLLs it needs are looked up in its own folder first).
class DllServerHost : public ComponentServerHost {
 public:
  static constexpr const char* LIBRARY_NAME = "kestrune_server.dll";

  explicit DllServerHost(std::vector<std::string> lookup_list, std::string library_name = LIBRARY_NAME);

 protected:
  bool open(const std::string& folder, const std::string& library_name, Component* found,
            std::string* why) override;
};

}  // namespace desktop_client::platform::windows_impl
