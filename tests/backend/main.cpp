// reference_backend --host H --port P --data DIR [--health-status N] [--health-redirect]
//                   [--upload-error] [--token T] [--selftest-calls FILE]
//                   [--chat-page FILE]
// Prints "listening on H:P" once it accepts connections (port 0 picks a free one).
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "reference_backend.hpp"

int main(int argc, char** argv) {
  try {
    reference_backend::Server server(
        reference_backend::parse_arguments(std::vector<std::string>(argv + 1, argv + argc)));
    std::string error;
    if (!server.bind(&error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    std::printf("listening on %s:%d\n", server.host().c_str(), server.port());
    std::fflush(stdout);
    return server.listen() ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "reference_backend: %s\n", e.what());
    return 2;
  }
}
