#pragma once
// The one JSON value type: insertion order is part of every result.
#include <nlohmann/json.hpp>

namespace priceloom {
using Json = nlohmann::ordered_json;
}  // namespace priceloom
