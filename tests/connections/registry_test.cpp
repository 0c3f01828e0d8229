/*
 * Checks the provider catalogue and what hangs on it: lookup by id, endpoints, hosts, the release
 * gate and the validation of submitted secrets. The expected values are written out in full, so a
 * change to the catalogue has to be repeated here. Hosts and the public flag depend on environment
 * variables, which the tests set through scoped guards.
 */
#include "connections/registry.h"

#include <gtest/gtest.h>

#include <sstream>

#include "connections/test_util.h"
#include "connections/credentials.h"
#include "platform/settings.h"

namespace priceloom::connections {
namespace {

TEST(Registry, Catalogue) {
  const auto& reg = registry();
  EXPECT_EQ(reg.ids(), (std::vector<std::string>{"kis", "kiwoom", "toss"}));
  EXPECT_EQ(reg.ids_text(), "('kis', 'kiwoom', 'toss')");
  const auto& kis = reg.require("kis");
  EXPECT_EQ(kis.display_name, "한국투자증권");
  EXPECT_EQ(kis.supported_profiles, (std::vector<std::string>{"real", "demo"}));
  EXPECT_EQ(reg.require("toss").supported_profiles, (std::vector<std::string>{"real"}));
  std::vector<std::string> names;
  // Fields are gathered in provider order, then schema order, so the list below fixes both;
  // app_key appears twice because two providers use that name.
  for (const char* id : {"kis", "kiwoom", "toss"}) {
    for (const auto& f : reg.require(id).credential_schema) names.push_back(f.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"app_key", "app_secret", "app_key", "secret_key", "client_id", "client_secret"}));

  // any JSON value that is not a registered id
  for (const Json& bad : {Json(), Json(5), Json("KIS"), Json(" kis"), Json::array({"kis"}), Json{{"id", "kis"}}}) {
    // Ids match exactly, with no trimming or case folding, and values that are no strings raise
    // the same error as an unknown name.
    EXPECT_THROW(reg.require(bad), UnknownProviderError) << bad.dump();
  }
  // Compares addresses: both ways of asking lead to the one catalogue entry, not to copies.
  EXPECT_EQ(&reg.require(Json("kiwoom")), &reg.require("kiwoom"));

  const auto& kiwoom = reg.require("kiwoom");
  EXPECT_EQ(kiwoom.endpoint("kr_chart")->path, "/api/dostk/chart");
  EXPECT_EQ(kiwoom.endpoint("token")->method, "POST");
  // An unknown endpoint gives a null pointer and no exception, so callers have to test before they
  // use ->.
  EXPECT_EQ(kiwoom.endpoint("order"), nullptr);
  EXPECT_EQ(reg.require("toss").endpoint("candles")->method, "GET");
  EXPECT_EQ(kis.endpoint("token")->path, "/oauth2/tokenP");
  // The token path exists as an endpoint but must stay out of allowed_paths.
  EXPECT_EQ(std::count(kis.allowed_paths.begin(), kis.allowed_paths.end(), "/oauth2/tokenP"), 0);
  EXPECT_EQ(kis.allowed_paths.size(), 5u);
}

TEST(Registry, HostsFollowTheSettings) {
  // Fetched once, before the guards; later calls on it still follow the variable, so the override
  // is looked up at call time.
  const auto& kis = registry().require("kis");
  connections::test::EnvGuard unset("PRICELOOM_ENDPOINT_KIS_DEMO", nullptr);
  EXPECT_EQ(kis.origin_for_profile("demo"), "https://openapivts.koreainvestment.com:29443");
  // The host is the origin without its scheme, with the port kept.
  EXPECT_EQ(kis.host_for_profile("demo"), "openapivts.koreainvestment.com:29443");
  EXPECT_EQ(kis.host_for_profile("paper"), std::nullopt);
  EXPECT_EQ(registry().require("toss").origin_for_profile("demo"), std::nullopt);
  {
    connections::test::EnvGuard fixture("PRICELOOM_ENDPOINT_KIS_DEMO", "http://127.0.0.1:8765");
    EXPECT_EQ(registry().origin_for_profile("kis", "demo"), "http://127.0.0.1:8765");
    // The override takes the place of the demo host in the set and does not join it; the host for
    // real is untouched.
    EXPECT_EQ(kis.allowed_hosts(), (std::set<std::string>{"127.0.0.1:8765", "openapi.koreainvestment.com:9443"}));
  }
  connections::test::EnvGuard elsewhere("PRICELOOM_ENDPOINT_KIS_DEMO", "https://collector.example.test");
  // A loopback override was accepted above; an outside host raises and does not fall back to the
  // built-in address.
  EXPECT_THROW(kis.origin_for_profile("demo"), settings::EndpointOverrideError);
}

TEST(Registry, ReleaseGateAndPublicProviders) {
  struct Case {
    const char* provider;
    const char* capability;
    bool released;
  } cases[] = {
      {"kis", "kr_intraday", true},         {"kis", "us_intraday", true},         {"kis", "kr_daily", false},
      {"kis", "kr_credit", false},          {"kiwoom", "kr_credit", true},        {"kiwoom", "kr_foreign_holding", true},
      {"kiwoom", "kr_cfd", false},          {"kiwoom", "us_daily", false},        {"toss", "us_intraday", true},
      {"toss", "kr_intraday", false},       {"nobody", "kr_intraday", false},
  };
  // The gate works on the pair: kr_intraday is open for kis and closed for toss. An unknown
  // provider is simply not released and raises nothing.
  for (const auto& c : cases) EXPECT_EQ(is_release_verified(c.provider, c.capability), c.released) << c.provider << " " << c.capability;

  for (const char* value : {(const char*)nullptr, "", "0", "true", " 1", "1"}) {
    connections::test::EnvGuard flag("HARBORLINE_ENABLE_EXPERIMENTAL_BROKERS", value);
    EXPECT_TRUE(registry().is_public("kis"));
    // The null check comes first because std::string cannot be built from a null pointer. Only the
    // exact text "1" opens toss; "true" and " 1" do not.
    EXPECT_EQ(registry().is_public("toss"), value && std::string(value) == "1") << (value ? value : "(unset)");
    EXPECT_FALSE(registry().is_public("nobody"));
  }
}

TEST(SecretPayload, ChecksTheSchema) {
  const auto& schema = registry().require("kiwoom").credential_schema;
  const Json good{{"secret_key", " S "}, {"app_key", "K"}, {"other", 5}};
  // Members outside the schema are ignored whatever their type, so "other": 5 neither fails the
  // check nor reaches the payload.
  const auto payload = SecretPayload::from_request(schema, &good);
  EXPECT_EQ(payload.get("app_key").reveal(), "K");
  EXPECT_EQ(payload.get("secret_key").reveal(), " S ");  // kept as given
  EXPECT_EQ(payload.field_names(), (std::vector<std::string>{"app_key", "secret_key"}));
  EXPECT_THROW(payload.get("other"), LookupFailedError);
  std::ostringstream out;
  out << payload;
  // Both field names are lower case, so a capital K in the output would come from the secret.
  EXPECT_EQ(out.str().find('K'), std::string::npos);

  const std::string long513(513, 'x');
  const std::string long512(512, 'x');
  // Covers wrong shapes, missing and blank values, and control characters. U+3000 counts as blank,
  // while U+0085 is refused as a control character. 513 characters are one too many; 512 pass
  // below.
  const Json bad[] = {
      Json(),
      Json("K"),
      Json::array({"K", "S"}),
      Json{{"app_key", "K"}},
      Json{{"app_key", "K"}, {"secret_key", ""}},
      Json{{"app_key", "K"}, {"secret_key", " \t\u3000"}},
      Json{{"app_key", "K"}, {"secret_key", 5}},
      Json{{"app_key", "K"}, {"secret_key", nullptr}},
      Json{{"app_key", "K\r\nX-Injected: 1"}, {"secret_key", "S"}},
      Json{{"app_key", "K"}, {"secret_key", "S\u0085"}},
      Json{{"app_key", long513}, {"secret_key", "S"}},
  };
  for (const auto& b : bad) {
    try {
      SecretPayload::from_request(schema, &b);
      ADD_FAILURE() << "accepted";
    } catch (const SecretValidationError& e) {
      // The rejected value must not be quoted in the error text.
      EXPECT_EQ(std::string(e.what()).find("Injected"), std::string::npos);
    }
  }
  EXPECT_THROW(SecretPayload::from_request(schema, nullptr), SecretValidationError);
  const Json edge{{"app_key", long512}, {"secret_key", "키"}};
  EXPECT_NO_THROW(SecretPayload::from_request(schema, &edge));
}

}  // namespace
}  // namespace priceloom::connections
