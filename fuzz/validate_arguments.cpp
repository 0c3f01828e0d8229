// Fuzzes the argument validator: any JSON value as arguments is either accepted as an object
// holding every declared argument, or refused with a short Korean ToolError.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mcp/server.h"

namespace {

const priceloom::Json& schema() {
  using priceloom::Json;
  static const Json instance = priceloom::mcp::SchemaBuilder("fuzz")
                                   .required("code", "string")
                                   .optional("days", "integer", 30)
                                   .optional("ratio", "number", 1.5)
                                   .optional("flag", "boolean", false)
                                   .nullable("date", "string")
                                   .array("codes", "string", Json::array())
                                   .array("counts", "integer", Json::array())
                                   .choice("period", {"day", "week"}, Json("day"))
                                   .optional("opts", "object", Json::object())
                                   .build();
  return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using priceloom::Json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Json arguments = Json::parse(text, nullptr, false);
  if (arguments.is_discarded()) return 0;
  try {
    const Json out = priceloom::mcp::validate_arguments("fuzz", schema(), arguments);
    if (!out.is_object()) std::abort();
    for (const char* name : {"code", "days", "ratio", "flag", "date", "codes", "counts", "period", "opts"})
      if (!out.contains(name)) std::abort();
    if (!out["days"].is_number_integer()) std::abort();
  } catch (const priceloom::mcp::ToolError& e) {
    // a refusal quotes at most a short prefix of what it got
    if (e.message().empty() || e.message().size() > 1000) std::abort();
  }
  return 0;
}
