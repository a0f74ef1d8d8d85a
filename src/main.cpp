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
#include "desktop_client/util/console.hpp"
#ifdef _WIN32
#include "desktop_client/platform/windows/process.hpp"
#include "desktop_client/platform/windows/windows_platform.hpp"
namespace system_platform = desktop_client::platform::windows;
#else
#include "desktop_client/platform/linux/linux_platform.hpp"
#include "desktop_client/platform/linux/process.hpp"
namespace system_platform = desktop_client::platform::linux_impl;
#endif

namespace {

#ifdef _WIN32
// Started without a standard error stream (from the file manager): the report is shown in a
// message box as well, since nobody would see it on the null device.
bool report_in_a_box = false;
#endif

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
  std::fflush(stderr);
#ifdef _WIN32
  if (report_in_a_box) system_platform::show_start_failure(report);
#endif
  // Other threads may still run; end at once like the quit sequence does.
  std::_Exit(1);
}

}  // namespace

int main() {
  using namespace desktop_client;
#ifdef _WIN32
  // Missing is no failure: the program runs without that identity.
  system_platform::set_app_user_model_id(system_platform::APP_USER_MODEL_ID);
  report_in_a_box = system_platform::standard_error_missing();
#endif
  const char* stage = "the set-up of the standard streams";
  try {
    system_platform::fix_standard_streams();
    system_platform::raise_open_file_limit();

    stage = "the start of the program";
    const std::string root = system_platform::executable_folder();
    core::set_project_root(root);
    platform::install_facilities(
        system_platform::make_facilities(system_platform::component_lookup_list(root)));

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
