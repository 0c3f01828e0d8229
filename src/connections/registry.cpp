/*
 * Keeps the fixed catalogue of brokers and answers questions about it. registry() builds three
 * descriptors and a set of released provider and capability pairs once, then hands out the same
 * const object. The registry's lookups by id share one linear search that returns null for an
 * unregistered id; require turns that null into UnknownProviderError, while is_public turns it
 * into false. Descriptors map a profile to its origin and cut the host out of it, asking the
 * settings again at each call. Release verdicts live in the registry and not in the descriptors,
 * so listing an endpoint does not release a capability.
 */
#include "connections/registry.h"

#include <algorithm>

#include "platform/pytext.h"
#include "platform/settings.h"

namespace priceloom::connections {

bool ProviderDescriptor::supports_profile(std::string_view profile) const {
  return std::find(supported_profiles.begin(), supported_profiles.end(), profile) != supported_profiles.end();
}

// Takes the first row of that profile. The setting is looked up on each call and not kept here,
// and an exception from a refused override passes through to the caller.
std::optional<std::string> ProviderDescriptor::origin_for_profile(std::string_view profile) const {
  for (const auto& o : origins) {
    if (o.profile == profile) return settings::broker_origin(o.setting, o.default_origin);
  }
  return std::nullopt;
}

std::optional<std::string> ProviderDescriptor::host_for_profile(std::string_view profile) const {
  auto origin = origin_for_profile(profile);
  if (!origin) return std::nullopt;
  return origin->substr(origin->find("://") + 3);
}

// Follows the current settings, so an overridden origin replaces the default host in the set
// instead of joining it.
std::set<std::string> ProviderDescriptor::allowed_hosts() const {
  std::set<std::string> out;
  for (const auto& o : origins) {
    if (auto host = host_for_profile(o.profile)) out.insert(*host);
  }
  return out;
}

// The pointer leads into this descriptor's own vector and is good only while the descriptor lives;
// an unlisted id gives nullptr.
const EndpointRule* ProviderDescriptor::endpoint(std::string_view id) const {
  for (const auto& [name, rule] : endpoints) {
    if (name == id) return &rule;
  }
  return nullptr;
}

ProviderRegistry::ProviderRegistry(std::vector<ProviderDescriptor> providers,
                                   std::set<std::pair<std::string, std::string>> released)
    : providers_(std::move(providers)), released_(std::move(released)) {}

// The pointer stays good for the registry's lifetime, because no method changes providers_ after
// construction.
const ProviderDescriptor* ProviderRegistry::find(std::string_view provider) const {
  for (const auto& p : providers_) {
    if (p.provider_id == provider) return &p;
  }
  return nullptr;
}

// The message quotes only a slice of the rejected id, up to 64, so a huge input cannot blow up the
// error text.
const ProviderDescriptor& ProviderRegistry::require(std::string_view provider) const {
  if (const auto* p = find(provider)) return *p;
  throw UnknownProviderError("지원하지 않는 provider이에요: " + pytext::py_repr(pytext::slice(provider, 0, 64)) +
                             " (지원: " + ids_text() + ")");
}

// A value that is no string is not echoed; only its JSON type name goes into the second argument.
const ProviderDescriptor& ProviderRegistry::require(const Json& provider) const {
  if (provider.is_string()) return require(std::string_view(provider.get_ref<const std::string&>()));
  throw UnknownProviderError("지원하지 않는 provider이에요 (지원: " + ids_text() + ")",
                             std::string("provider is a JSON ") + provider.type_name());
}

std::vector<std::string> ProviderRegistry::ids() const {
  std::vector<std::string> out;
  for (const auto& p : providers_) out.push_back(p.provider_id);
  return out;
}

// Follows registration order, so reordering the catalogue changes the text of the errors built
// from it.
std::string ProviderRegistry::ids_text() const {
  std::vector<Json> items;
  for (const auto& p : providers_) items.emplace_back(p.provider_id);
  return pytext::py_repr_tuple(items);
}

// An unregistered provider or capability is simply not in the set and gives false, without an
// exception.
bool ProviderRegistry::is_release_verified(std::string_view provider, std::string_view capability) const {
  return released_.count({std::string(provider), std::string(capability)}) > 0;
}

bool ProviderRegistry::is_public(std::string_view provider) const {
  const auto* p = find(provider);
  if (!p) return false;
  if (!p->experimental) return true;
  // Reached only for experimental brokers: an unset variable or a value such as "true" leaves them
  // hidden.
  return settings::env("HARBORLINE_ENABLE_EXPERIMENTAL_BROKERS").value_or("") == "1";
}

// Two kinds of absence: an unregistered provider throws, while a registered one without that
// profile, such as toss with "demo", gives nullopt.
std::optional<std::string> ProviderRegistry::origin_for_profile(std::string_view provider,
                                                                std::string_view profile) const {
  return require(provider).origin_for_profile(profile);
}

const ProviderRegistry& registry() {
  // A function-local static is initialised once even when several threads arrive together.
  static const ProviderRegistry instance = [] {
    std::vector<ProviderDescriptor> providers;
    providers.push_back(ProviderDescriptor{
        "kis",
        "한국투자증권",
        {"real", "demo"},
        {{"app_key", "앱 키"}, {"app_secret", "앱 시크릿"}},
        {{"real", "KIS_REAL", "https://openapi.koreainvestment.com:9443"},
         {"demo", "KIS_DEMO", "https://openapivts.koreainvestment.com:29443"}},
        {{"token", {"POST", "/oauth2/tokenP"}}},
        // quotations only; the token path is the client's own and not listed here
        {"/uapi/domestic-stock/v1/quotations/inquire-time-dailychartprice",
         "/uapi/overseas-price/v1/quotations/inquire-time-itemchartprice",
         "/uapi/domestic-stock/v1/quotations/inquire-investor",
         "/uapi/domestic-stock/v1/quotations/program-trade-by-stock",
         "/uapi/domestic-stock/v1/quotations/daily-short-sale"},
        false});
    ProviderDescriptor kiwoom{
        "kiwoom",
        "키움증권",
        {"real", "demo"},
        {{"app_key", "앱 키"}, {"secret_key", "시크릿 키"}},
        {{"real", "KIWOOM_REAL", "https://api.kiwoom.com"}, {"demo", "KIWOOM_DEMO", "https://mockapi.kiwoom.com"}},
        {{"token", {"POST", "/oauth2/token"}},
         {"kr_chart", {"POST", "/api/dostk/chart"}},
         {"us_chart", {"POST", "/api/us/chart"}},
         {"kr_investor_daily", {"POST", "/api/dostk/stkinfo"}},
         {"kr_program_trade", {"POST", "/api/dostk/mrkcond"}},
         {"kr_short_selling", {"POST", "/api/dostk/shsa"}},
         {"kr_credit_trade", {"POST", "/api/dostk/stkinfo"}},
         {"kr_securities_lending", {"POST", "/api/dostk/slb"}},
         {"kr_foreign_holding", {"POST", "/api/dostk/frgnistt"}}},
        {},
        false};
    ProviderDescriptor toss{"toss",
                            "토스증권",
                            {"real"},
                            {{"client_id", "클라이언트 ID"}, {"client_secret", "클라이언트 시크릿"}},
                            {{"real", "TOSS_REAL", "https://openapi.tossinvest.com"}},
                            {{"token", {"POST", "/oauth2/token"}}, {"candles", {"GET", "/api/v1/candles"}}},
                            {},
                            true};
    // Each endpoint path must also be in allowed_paths. Kiwoom's nine endpoints give eight paths,
    // since "/api/dostk/stkinfo" serves two of them. kis stays out of this loop, which keeps its
    // token path off its list.
    for (auto* p : {&kiwoom, &toss}) {
      for (const auto& [id, rule] : p->endpoints) {
        if (std::find(p->allowed_paths.begin(), p->allowed_paths.end(), rule.path) == p->allowed_paths.end())
          p->allowed_paths.push_back(rule.path);
      }
    }
    // Moved only now, because the loop above edits these locals through pointers.
    providers.push_back(std::move(kiwoom));
    providers.push_back(std::move(toss));
    std::set<std::pair<std::string, std::string>> released;
    // Two brokers times five capabilities make ten pairs; the lines below add three for kiwoom and
    // one for toss.
    for (const char* p : {"kis", "kiwoom"}) {
      for (const char* cap : {"kr_intraday", "us_intraday", "kr_investor_flow", "kr_program_trading", "kr_short_selling"})
        released.insert({p, cap});
    }
    for (const char* cap : {"kr_credit", "kr_securities_lending", "kr_foreign_holding"}) released.insert({"kiwoom", cap});
    released.insert({"toss", "us_intraday"});
    return ProviderRegistry(std::move(providers), std::move(released));
  }();
  return instance;
}

bool is_release_verified(std::string_view provider, std::string_view capability) {
  return registry().is_release_verified(provider, capability);
}

}  // namespace priceloom::connections
