#include "console/link_dispatch.h"

#include <algorithm>
#include <filesystem>
#include <memory>

#include "bars/cache.h"
#include "connections/probe_verdicts.h"
#include "connections/profile_store.h"
#include "connections/registry.h"
#include "market_data/provider_description.h"
#include "platform/error.h"
#include "platform/file_lock.h"
#include "platform/http.h"
#include "platform/pytext.h"
#include "surface/fault_kinds.h"

namespace priceloom::console {
namespace {

using connections::CleanupReport;
using connections::ProviderDescriptor;
using connections::registry;

constexpr std::string_view kStatusWarning =
    "변경은 저장됐지만 상태 재조회에 실패했어요. 자격 증명 저장소를 읽을 수 없어 최소 상태만 반환해요.";
// verify saves nothing, nor does a cleanup that found nothing: neither can say a change was saved
constexpr std::string_view kReadOnlyStatusWarning =
    "상태 재조회에 실패했어요. 자격 증명 저장소를 읽을 수 없어 최소 상태만 반환해요.";

const Json& field(const Json& request, const char* key) {
  static const Json null;
  auto it = request.find(key);
  return it == request.end() ? null : *it;
}

// a number equal to 1 (1 or 1.0); true and "1" are not
bool supported_version(const Json& version) {
  if (version.is_number_integer()) return version.get<std::int64_t>() == CONTRACT_VERSION;
  if (version.is_number_float()) return version.get<double>() == CONTRACT_VERSION;
  return false;
}

bool supports(const ProviderDescriptor& descriptor, const Json& profile) {
  return profile.is_string() && descriptor.supports_profile(profile.get_ref<const std::string&>());
}

Json report_lists(const CleanupReport& report) {
  return Json{{"removed", report.removed}, {"failed", report.failed}};
}

constexpr std::string_view kBusyMessage =
    "다른 연결 저장 작업이 진행 중이에요. 끝낼 수 있는 정리만 하고 멈췄어요. 잠시 후 다시 시도하세요.";

// This home's items of the provider that the state names nowhere: listed in the answer with a
// warning, never deleted. A keychain that cannot be listed is no failure of the action.
void report_unnamed(Json& out, BrokerService& service, const std::string& provider,
                    const std::vector<Json>& found = {}) {
  connections::UnnamedItems left = service.credentials.unnamed(provider);
  for (const auto& item : found) {
    if (std::find(left.items.begin(), left.items.end(), item) == left.items.end()) left.items.push_back(item);
  }
  out["keychain_unnamed"] = left.items;
  if (left.unlisted) {
    out["warnings"].push_back(*left.unlisted == KEYCHAIN_LIBRARY_MISSING
                                  ? *left.unlisted
                                  : "자격 증명 저장소(키체인) 목록을 읽을 수 없어 상태 파일에 없는 항목은 확인하지 못했어요 (" +
                                        *left.unlisted + ").");
  }
  if (!left.items.empty()) {
    out["warnings"].push_back("이 홈의 연결 상태 파일(" + std::string(connections::STATE_FILENAME) +
                              ")이 가리키지 않는 키체인 항목 " + std::to_string(left.items.size()) +
                              "개는 지우지 않고 남겨 두었어요(keychain_unnamed). 옮기거나 복사한 다른 홈이 쓰는 키일 수 "
                              "있어요. 필요 없는 항목이면 README의 Removing a connection 안내대로 직접 지우세요.");
  }
}

// held before any key is deleted; a save holding it past the wait makes the caller busy
std::unique_ptr<FileLock> take_staging(BrokerService& service) {
  try {
    return service.credentials.staging_lock();
  } catch (const StateLockTimeout&) {
    return nullptr;
  }
}

// failure envelope, its extras, then the status from the same fallback as a success
Json failure_with_status(BrokerService& service, const std::string& provider, std::string_view code,
                         std::string_view message, Json extras) {
  Json out = _error(code, message);
  for (auto it = extras.begin(); it != extras.end(); ++it) out[it.key()] = it.value();
  out["status"] = _safe_status(service, provider).first;
  return out;
}

std::string credentials_message(const ProviderDescriptor& descriptor) {
  std::string names;
  for (const auto& f : descriptor.credential_schema) names += (names.empty() ? "" : ", ") + ("credentials." + f.name);
  return names + "이(가) 필요해요";
}

Json verify_action(const std::string& action, const Json& request, const ProviderDescriptor& descriptor,
                   BrokerService& service, const Verifier& verifier) {
  const std::string& provider = descriptor.provider_id;
  const Json& profile_value = field(request, "profile");
  if (!supports(descriptor, profile_value)) return _error("invalid_request", "profile이 올바르지 않아요");
  const std::string profile = profile_value.get<std::string>();
  auto credentials = request.find("credentials");
  std::optional<connections::SecretPayload> payload;
  try {
    payload = connections::SecretPayload::from_request(descriptor.credential_schema,
                                                       credentials == request.end() ? nullptr : &*credentials);
  } catch (const connections::SecretTextError& e) {
    return _error("invalid_request", e.message());
  } catch (const connections::SecretValidationError&) {
    return _error("invalid_request", credentials_message(descriptor));
  }
  if (!verifier) return _error("verifier_unavailable", "연결 시험 기능이 아직 활성화되지 않았어요");
  if (action == "verify_and_save") {
    // a state that cannot be rewritten stops the save before the test
    (void)connections::read_state_file_checked(service.home());
    // a test spends a token issue (one a minute at some brokers): keys that could not be saved
    // afterwards are not tested first
    try {
      service.credentials.keychain()->check_writable();
    } catch (const KeychainLibraryMissing& e) {
      return _error("keychain_unavailable", e.message());
    } catch (const KeychainError& e) {
      return _error("keychain_unavailable", "자격 증명 저장소(키체인)에 저장할 수 없어 연결 시험을 하지 않았어요: " +
                                                surface::failure_reason(e) + " " + connections::keychain_advice(e));
    }
  }
  std::optional<Json> verdicts;
  try {
    verdicts = verifier(provider, profile, *payload);
  } catch (const http::HttpLibraryMissing& e) {
    // nothing was sent: the keys were neither accepted nor refused, and nothing is saved
    return _error("http_library_missing", e.message());
  }
  if (!verdicts) return _error("verifier_unavailable", descriptor.display_name + " 연결 시험 기능이 아직 활성화되지 않았어요");
  // a test's warnings, and why it left the keys untested, go into the answer, never into the
  // stored verdicts
  Json warnings = Json::array();
  Json untested;
  Json found = *verdicts;
  if (found.is_object()) {
    if (found.contains("warnings") && found["warnings"].is_array()) warnings = found["warnings"];
    found.erase("warnings");
    auto why = found.find(connections::UNTESTED_KEY);
    if (why != found.end()) {
      untested = *why;
      found.erase(why);
    }
  }
  const Json auth = found.is_object() ? field(found, "auth") : Json();
  if (auth == Json("ip_not_allowed")) {
    return _error("ip_not_allowed",
                  "허용 IP 목록에 없는 IP에서 호출했어요. 증권사 설정 화면에서 현재 PC의 IP를 허용 IP로 등록한 후 다시 "
                  "시도하세요.");
  }
  if (auth == Json("unverified")) {
    // only a token the broker issued proves keys: a rate limit, an outage, a web page, an error
    // body or no answer says nothing of them, and untested keys never replace the ones kept
    std::string message = descriptor.display_name + "에서 접근 토큰을 받지 못해 키를 시험하지 못했어요(키가 맞는지는 확인되지 않았어요). ";
    if (action == "verify_and_save") message += "시험하지 못한 키는 저장하지 않았고, 저장돼 있던 키는 그대로예요. ";
    std::string said;
    for (const auto& w : warnings) {
      if (w.is_string()) said += (said.empty() ? "" : " ") + w.get<std::string>();
    }
    message += said.empty() ? "잠시 뒤 다시 연결해 주세요." : said;
    Json out = _error(untested == Json("rate_limited") ? "rate_limited" : "broker_unreachable", message);
    out["verification"] = found;
    if (!warnings.empty()) out["warnings"] = warnings;
    return out;
  }
  if (auth != Json("ok")) return _error("credential_invalid", "인증에 실패했어요. 키를 다시 확인하세요.");
  if (action == "verify_and_save") service.save_verified(provider, profile, *payload, found);
  Json out = _ok(action, service, provider, Json{{"verification", found}});
  for (const auto& w : warnings) out["warnings"].push_back(w);
  return out;
}

Json disconnect_provider_action(const std::string& provider, BrokerService& service,
                                bars::ProviderCache* cache) {
  // the staging lock first: nothing is deleted unless it is held (no half-done disconnect
  // when its path is a folder or a link)
  const std::unique_ptr<FileLock> held = take_staging(service);
  if (!held) return failure_with_status(service, provider, "busy", kBusyMessage, Json{{"provider_disabled", false}});
  const CleanupReport report = service.disconnect_provider(provider);
  if (!report.failed.empty()) {
    return failure_with_status(service, provider, "keychain_unavailable",
                               "자격 증명 일부를 삭제할 수 없어요. 연결은 비활성 상태이며 다음 시도에서 정리를 재개해요.",
                               Json{{"provider_disabled", true}, {"cleanup_required", true}});
  }
  // building the cache is not part of its answer: a failure there reaches the guard
  std::unique_ptr<bars::ProviderCache> own;
  if (!cache) {
    own = std::make_unique<bars::ProviderCache>(service.home());
    cache = own.get();
  }
  try {
    cache->remove_provider(provider);
  } catch (const std::exception& e) {
    return failure_with_status(service, provider, "cache_cleanup_failed",
                               "자격 증명은 삭제됐지만 분봉 캐시 삭제에 실패했어요. 다시 시도해 주세요.",
                               Json{{"credentials_removed", true}, {"cache_removed", false},
                                    {"cache_error", error_type_name(e)}});
  }
  try {
    remove_evidence_cache(service.home(), provider);
  } catch (const std::exception& e) {
    return failure_with_status(
        service, provider, "flow_vault_cleanup_failed",
        "자격 증명과 분봉 캐시는 삭제됐지만 상세 수급 캐시 삭제에 실패했어요. 다시 시도해 주세요.",
        Json{{"credentials_removed", true}, {"cache_removed", true}, {"flow_vault_removed", false},
             {"cache_error", error_type_name(e)}});
  }
  Json out = _ok("disconnect_provider", service, provider, Json{{"cache_removed", true}, {"flow_vault_removed", true}});
  report_unnamed(out, service, provider);
  return out;
}

Json run_action(const std::string& action, const Json& request, const ProviderDescriptor& descriptor,
                BrokerService& service, const Verifier& verifier, bars::ProviderCache* cache) {
  const std::string& provider = descriptor.provider_id;
  // a state file that is there but cannot be read stops every action that reads it, before any
  // connection test, lock or deletion: it is unreadable, not "nothing connected"
  if (action != "describe_providers") (void)connections::read_state_file_checked(service.home());
  if (action == "describe_providers") {
    Json kept = Json::array();
    for (const auto& description : market_data::describe_public(registry())) {
      // an absent id counts as the empty text
      const bool has_id = description.is_object() && description.contains("provider_id");
      if (_provider_is_public(has_id ? pytext::py_str(description["provider_id"]) : "")) kept.push_back(description);
    }
    return Json{{"ok", true}, {"contract_version", CONTRACT_VERSION}, {"action", action}, {"providers", kept}};
  }
  if (action == "status") {
    return Json{{"ok", true}, {"contract_version", CONTRACT_VERSION}, {"action", action},
                {"status", service.status(provider)}};
  }
  if (action == "verify" || action == "verify_and_save") {
    return verify_action(action, request, descriptor, service, verifier);
  }
  if (action == "switch_profile" || action == "disconnect_profile") {
    const Json& profile = field(request, "profile");
    if (!supports(descriptor, profile)) return _error("invalid_request", "profile이 올바르지 않아요");
    const std::string name = profile.get<std::string>();
    if (action == "switch_profile") {
      try {
        service.switch_profile(provider, name);
      } catch (const InvalidValueError&) {
        return _error("profile_not_configured", "프로필 " + name + "이(가) 설정되어 있지 않아요");
      }
      return _ok(action, service, provider);
    }
    const std::unique_ptr<FileLock> held = take_staging(service);
    if (!held) return failure_with_status(service, provider, "busy", kBusyMessage, Json::object());
    const CleanupReport report = service.disconnect_profile(provider, name);
    if (!report.failed.empty()) {
      return _error("keychain_unavailable",
                    "자격 증명을 삭제할 수 없어요. 프로필은 비활성 상태로 남았고 다음 시도에서 정리를 재개해요.");
    }
    Json out = _ok(action, service, provider);
    report_unnamed(out, service, provider, report.unnamed);
    return out;
  }
  if (action == "disconnect_provider") return disconnect_provider_action(provider, service, cache);
  if (action == "set_data_source_mode") {
    try {
      service.set_data_source_mode(field(request, "mode"));
    } catch (const InvalidValueError&) {
      return _error("invalid_request", "data_source_mode가 올바르지 않아요");
    }
    return _ok(action, service, provider);
  }
  if (action == "set_primary_provider") {
    try {
      service.set_primary(provider);
    } catch (const InvalidValueError&) {
      return _error("provider_not_verified", "검증된 연결이 있는 공급자만 주 사용 증권사로 지정할 수 있어요.");
    }
    return _ok(action, service, provider);
  }
  // recover_cleanup: entries under "failed" do not make the answer a failure
  const std::unique_ptr<FileLock> held = take_staging(service);
  const auto staging = held ? connections::Staging::Held : connections::Staging::Busy;
  const std::optional<Json> before = connections::read_state_file_checked(service.home());
  const CleanupReport recovered = service.recover(staging);
  const bool changed = !recovered.removed.empty() || connections::read_state_file_checked(service.home()) != before;
  if (!held) {
    // what was done is reported; staged slots wait for the save to end
    return failure_with_status(service, provider, "busy", kBusyMessage, Json{{"recovered", report_lists(recovered)}});
  }
  Json out = _ok(action, service, provider, Json{{"recovered", report_lists(recovered)}}, changed);
  report_unnamed(out, service, provider);
  return out;
}

}  // namespace

Json _error(std::string_view code, std::string_view message) {
  return Json{{"ok", false},
              {"contract_version", CONTRACT_VERSION},
              {"error", Json{{"code", std::string(code)}, {"message", std::string(message)}}}};
}

Json _not_public_error() { return _error("provider_not_public", "고객용 버전에서 제공하지 않는 연결이에요"); }

std::pair<Json, bool> _safe_status(BrokerService& service, std::string_view provider) {
  try {
    return {service.status(provider), false};
  } catch (const std::exception&) {
    // a failed re-read after a committed change is not a failure of the change
    return {service.minimal_status(provider), true};
  }
}

Json _ok(std::string_view action, BrokerService& service, std::string_view provider, const Json& extra, bool changed) {
  auto [status, unavailable] = _safe_status(service, provider);
  Json out{{"ok", true}, {"contract_version", CONTRACT_VERSION}, {"action", std::string(action)},
           {"status", std::move(status)}};
  if (unavailable) {
    out["status_unavailable"] = true;
    out["warnings"] = Json::array({std::string(action == "verify" || !changed ? kReadOnlyStatusWarning : kStatusWarning)});
  }
  if (extra.is_object()) {
    for (auto it = extra.begin(); it != extra.end(); ++it) out[it.key()] = it.value();
  }
  return out;
}

Json handle_request(const Json& request, BrokerService* service, const Verifier& verifier,
                    bars::ProviderCache* cache) {
  if (!request.is_object()) return _error("invalid_request", "요청은 JSON 객체여야 해요");
  if (!supported_version(field(request, "contract_version"))) {
    return _error("unsupported_contract_version", "지원하는 contract_version은 " + std::to_string(CONTRACT_VERSION) + "이에요");
  }
  const Json& action_value = field(request, "action");
  const auto known = action_value.is_string()
                         ? std::find(ACTIONS.begin(), ACTIONS.end(), action_value.get_ref<const std::string&>())
                         : ACTIONS.end();
  if (known == ACTIONS.end()) {
    return _error("unknown_action", "지원하지 않는 action입니다: " + pytext::py_str(action_value));
  }
  const std::string& action = *known;
  const ProviderDescriptor* descriptor = nullptr;
  try {
    descriptor = &registry().require(field(request, "provider"));
  } catch (const connections::UnknownProviderError&) {
    return _error("invalid_request", "지원하지 않는 provider이에요 (지원: " + registry().ids_text() + ")");
  }
  if (!_provider_is_public(descriptor->provider_id) && !HIDDEN_PROVIDER_CLEANUP_ACTIONS.contains(action)) {
    return _not_public_error();
  }
  std::unique_ptr<BrokerService> own;
  if (!service) {
    own = std::make_unique<BrokerService>();
    service = own.get();
  }
  try {
    return run_action(action, request, *descriptor, *service, verifier, cache);
  } catch (const connections::KeychainUnavailableError& e) {
    return _error("keychain_unavailable", e.message());
  } catch (const connections::StateFileUnreadable& e) {
    return _error("state_unreadable", e.message());
  } catch (const LockFileError& e) {
    return _error("lock_unavailable", e.message());
  } catch (const StateLockTimeout& e) {
    return _error("busy", e.message());
  } catch (const std::exception& e) {
    return _error("internal_error", internal_error_message(e));
  }
}

std::string internal_error_message(const std::exception& e) {
  const std::string kind = error_type_name(e);
  // only texts known to hold no request content: this system's own messages and file paths
  if (const auto* own = dynamic_cast<const Error*>(&e); own && !own->message().empty()) {
    return own->message() + " (" + kind + ")";
  }
  if (const auto* fs_error = dynamic_cast<const std::filesystem::filesystem_error*>(&e)) {
    std::string where = fs_error->path1().string();
    if (!fs_error->path2().empty()) where += ", " + fs_error->path2().string();
    return "파일을 읽거나 쓰지 못했어요: " + where + " (" + fs_error->code().message() + ")";
  }
  return "예상하지 못한 오류가 생겼어요 (" + kind + ")";
}

}  // namespace priceloom::console
