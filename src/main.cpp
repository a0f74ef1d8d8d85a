#include <string>

#include "desktop_client/util/console.hpp"
#include "desktop_client/version.hpp"

int main() {
  desktop_client::console_line(std::string("Tallowin Desktop v") + desktop_client::__version__);
  return 0;
}
