/*
 * Names exceptions and finds their causes by probing the dynamic type with dynamic_cast.
 */
#include "platform/error.h"

#include <nlohmann/json.hpp>

namespace priceloom {

// The base is initialised first and copies `message`; moving it there would leave message_ empty.
Error::Error(std::string message, std::optional<std::string> detail)
    : std::runtime_error(message), message_(std::move(message)), detail_(std::move(detail)) {}

std::string error_type_name(const std::exception& e) {
  if (auto* own = dynamic_cast<const Error*>(&e)) return std::string(own->type_name());
  // parse_error derives from json::exception, so it has to be tested before it.
  if (dynamic_cast<const nlohmann::json::parse_error*>(&e)) return "JSONDecodeError";
  if (dynamic_cast<const nlohmann::json::exception*>(&e)) return "TypeError";
  if (dynamic_cast<const std::out_of_range*>(&e)) return "KeyError";
  if (dynamic_cast<const std::invalid_argument*>(&e)) return "ValueError";
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "MemoryError";
  return "Exception";
}

std::exception_ptr error_cause(const std::exception& e) {
  // An Error with no cause set falls through to the nested_exception test.
  if (auto* own = dynamic_cast<const Error*>(&e); own && own->cause()) return own->cause();
  if (auto* nested = dynamic_cast<const std::nested_exception*>(&e)) return nested->nested_ptr();
  return nullptr;
}

}  // namespace priceloom
