#include "desktop_client/platform/facilities.hpp"

namespace desktop_client::platform {

namespace {
Facilities& storage() {
  static Facilities facilities;
  return facilities;
}
}  // namespace

Facilities& process_facilities() { return storage(); }

void install_facilities(Facilities facilities) { storage() = std::move(facilities); }

}  // namespace desktop_client::platform
