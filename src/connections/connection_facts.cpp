/*
 * Turns a provider's connection record and its per-capability state word into an answer callers
 * can show. The record check stands alone. The refusal path takes a state already known to the
 * caller, asks the state callback about other providers, and joins reason, hint and tail into one
 * message. Nothing is stored between calls.
 */
#include "connections/connection_facts.h"

#include <string>

#include "platform/error.h"
#include "platform/pytext.h"

namespace priceloom::connections {
namespace {

constexpr std::string_view NOT_CONNECTED = " 가 연결되어 있지 않습니다. 증권사 연결 후 다시 시도하세요.";

}  // namespace

bool is_connected_record(const Json& record) {
  // Tested before the type check, so a null or empty record returns false and only a truthy
  // non-object reaches the throw.
  if (!pytext::truthy(record)) return false;
  if (!record.is_object()) {
    throw InvalidValueError("연결 상태 기록이 매핑이 아닙니다.",
                            std::string("connection record is a JSON ") + record.type_name());
  }
  auto it = record.find("connected");
  return it != record.end() && pytext::truthy(*it);
}

std::string not_connected_text(const std::string& provider) { return provider + std::string(NOT_CONNECTED); }

// The capability argument is ignored, so state_of must already be bound to the capability in
// question. List order sets the preference: with ids a, b, c, a excluded, b "unverified" and c
// "available", the result is c.
std::optional<std::string> alternative_for(std::string_view, std::string_view exclude, const StateOf& state_of,
                                           const std::vector<std::string>& public_ids) {
  for (const auto& id : public_ids) {
    if (id == exclude) continue;
    if (state_of(id) == "available") return id;
  }
  return std::nullopt;
}

ProviderRefusal refusal_for_state(const std::string& provider, const std::string& capability,
                                  const std::string& state, const StateOf& state_of,
                                  const std::vector<std::string>& public_ids, bool strict) {
  std::string tail =
      strict ? " source=" + provider + " 는 strict 모드라 다른 공급자로 전환하지 않습니다." : std::string();
  if (state == "not_configured") return {"not_configured", "provider_not_configured", not_connected_text(provider) + tail};
  auto alternative = alternative_for(capability, provider, state_of, public_ids);
  std::string hint;
  if (alternative) {
    hint = " 이미 연결된 " + *alternative + " 는 이 항목을 제공합니다. source=\"" + *alternative +
           "\" 로 요청하면 받을 수 있습니다.";
  }
  std::string message;
  // Shared by the three undecided states below; only the final branch replaces it.
  std::string code = "unverified_by_selected_provider";
  if (state == "verifying") {
    message = provider + " 의 " + capability + " 는 데이터 계약 검증 중이라 아직 제공하지 않습니다. API 키 문제가 아닙니다.";
  } else if (state == "unverified") {
    message = provider + " 의 " + capability +
              " 는 응답은 오지만 데이터를 확인하지 못했습니다. 된다고도 안 된다고도 말하지 않습니다.";
  } else if (state == "unknown") {
    // the connection test left it open (it may not have reached the broker at all): our own
    // text, hint and tail included, in one speech level
    if (alternative) {
      hint = " 이미 연결된 " + *alternative + " 는 이 항목을 제공해요. source=\"" + *alternative +
             "\" 로 요청하면 받을 수 있어요.";
    }
    message = provider + " 의 " + capability +
              " 는 연결 시험에서 제공 여부를 확인하지 못했어요. 된다고도 안 된다고도 말하지 않아요. 증권사 서버가 "
              "응답할 때 priceloom-broker의 verify_and_save로 다시 연결하면 확인돼요.";
    if (strict) tail = " source=" + provider + " 는 strict 모드라 다른 공급자로 전환하지 않아요.";
  } else {
    // Every other state word lands here, even "available", so callers must rule that one out
    // first.
    message = provider + " 는 " + capability + " 를 제공하지 않습니다. 키나 연결 문제가 아닙니다.";
    code = "unsupported_by_selected_provider";
  }
  // The hint already holds its own copy of the id, so moving the alternative out is harmless.
  return {"unsupported", std::move(code), message + hint + tail, std::move(alternative)};
}

}  // namespace priceloom::connections
