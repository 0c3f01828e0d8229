#include "connections/connection_facts.h"

#include <string>

#include "platform/error.h"
#include "platform/pytext.h"

namespace priceloom::market_data {

bool is_connected_record(const Json& record) {
  if (!pytext::truthy(record)) return false;
  if (!record.is_object()) {
    throw InvalidValueError("연결 상태 기록이 매핑이 아닙니다.",
                            std::string("connection record is a JSON ") + record.type_name());
  }
  auto it = record.find("connected");
  return it != record.end() && pytext::truthy(*it);
}

}  // namespace priceloom::market_data
