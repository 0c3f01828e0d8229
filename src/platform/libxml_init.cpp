#include "platform/libxml_init.h"

#include <libxml/parser.h>

#include <mutex>

namespace priceloom {

void init_libxml() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

}  // namespace priceloom
