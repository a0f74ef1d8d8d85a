// Process entry: fixes the standard streams, settles the installation folder, the component
// lookup list and the platform facilities, then creates and runs the application object.

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <typeinfo>

#include "desktop_client/app.hpp"
#include "desktop_client/core/config.hpp"
#include "desktop_client/platform/facilities.hpp"
#include "desktop_client/platform/linux/linux_platform.hpp"
#include "desktop_client/platform/linux/process.hpp"
#include "desktop_client/util/console.hpp"

namespace {

[[noreturn]] void fail(const char* stage, const std::exception* error) {
  std::string report = std::string("Tallowin Desktop: unhandled error during ") + stage;
  if (error != nullptr) {
    report += "\n  ";
    const char* raw = typeid(*error).name();
    int status = 0;
    char* readable = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
    report += status == 0 && readable != nullptr ? readable : raw;
    std::free(readable);
    report += ": ";
    report += error->what();
  } else {
    report += "\n  unknown error";
  }
  desktop_client::error_line(report);
  std::fflush(stdout);
  // Other threads may still run; end at once like the quit sequence does.
  std::_Exit(1);
}

}  // namespace

int main() {
  using namespace desktop_client;
  const char* stage = "the set-up of the standard streams";
  try {
    platform::linux_impl::fix_standard_streams();
    platform::linux_impl::raise_open_file_limit();

    stage = "the start of the program";
    const std::string root = platform::linux_impl::executable_folder();
    core::set_project_root(root);
    platform::install_facilities(
        platform::linux_impl::make_facilities(platform::linux_impl::component_lookup_list(root)));

    stage = "the construction of the application object";
    // Lives until the process ends; the quit sequence ends the process.
    auto* app = new KestruneDesktop();

    stage = "the run of the application";
    app->run();
  } catch (const std::exception& e) {
    fail(stage, &e);
  } catch (...) {
    fail(stage, nullptr);
  }
  return 1;
}
