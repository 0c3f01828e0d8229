// Fuzzes the Python-compatible JSON reader, and that what it reads can be written and read back.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/pyjson.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace priceloom;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Json value;
  try {
    value = pyjson::loads(text);
  } catch (const pyjson::JsonDecodeError&) {
    return 0;
  }
  const std::string written = pyjson::dumps(value);
  try {
    (void)pyjson::loads(written);
  } catch (const pyjson::JsonDecodeError&) {
    std::abort();  // our own output must read back
  }
  return 0;
}
