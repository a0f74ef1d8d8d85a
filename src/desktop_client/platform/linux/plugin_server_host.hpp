#pragma once

#include <string>
#include <vector>

#include "desktop_client/platform/component_server_host.hpp"

namespace desktop_client::platform::linux_impl {

// The server component as a shared library on the component lookup list, loaded with dlopen.
class PluginServerHost : public ComponentServerHost {
 public:
  static constexpr const char* LIBRARY_NAME = "libkestrune_server.so";

  explicit PluginServerHost(std::vector<std::string> lookup_list,
                            std::string library_name = LIBRARY_NAME);

 protected:
  bool open(const std::string& folder, const std::string& library_name, Component* found,
            std::string* why) override;
};

}  // namespace desktop_client::platform::linux_impl
