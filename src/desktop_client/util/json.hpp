#pragma once

#include <nlohmann/json.hpp>

namespace desktop_client {

// Members keep the order in which they were added: the files we write and the records the
// page receives have fixed key orders.
using Json = nlohmann::ordered_json;

}  // namespace desktop_client
