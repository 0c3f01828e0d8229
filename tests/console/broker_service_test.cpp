/*
 * Exercises the broker service over an in-memory keychain and a temporary home: which providers
 * are public, when a profile counts as stored, how changes move the state's counters, how
 * disconnecting cleans up and what the status report holds. Tests of changes connect a profile
 * through the bench, act through the service, then compare the state file with a copy taken
 * earlier, so they don't depend on the counters' starting values. One report test instead hands a
 * hand-built state straight to the report builder, which lets it shape records without connecting
 * anything.
 */
#include "console/broker_service.h"

#include <gtest/gtest.h>

#include <thread>

#include "console_test_util.h"
#include "investor_flow/capabilities.h"
#include "connections/state_file.h"
#include "market_data/adapter_index.h"

namespace priceloom::console {
namespace {

using test::ConsoleBench;
using test::EnvGuard;

// Set through EnvGuard, which puts the earlier value back at the end of its scope, so one test's
// setting does not reach the next.
constexpr const char* kExperimentalVar = "HARBORLINE_ENABLE_EXPERIMENTAL_BROKERS";

TEST(BrokerServicePublic, ExperimentalBrokerOnlyWithExactlyOne) {
  struct Row {
    const char* provider;
    const char* env;
    bool expected;
  };
  // Of these providers only toss depends on the variable, and the match is exact: "true" and " 1"
  // leave it hidden. hanweb counts as public here although the service knows no such provider;
  // status throws UnknownProviderError for it.
  const Row rows[] = {{"kis", nullptr, true},   {"kis", "0", true},     {"hanweb", nullptr, true},
                      {"toss", nullptr, false}, {"toss", "true", false}, {"toss", " 1", false},
                      {"toss", "", false},      {"toss", "1", true}};
  for (const auto& row : rows) {
    // A null value unsets the variable, which is a different case from the row that sets it to an
    // empty string.
    EnvGuard env(kExperimentalVar, row.env);
    EXPECT_EQ(_provider_is_public(row.provider), row.expected) << row.provider << " " << (row.env ? row.env : "unset");
  }
}

TEST(BrokerServiceProfiles, HasProfileJudgesThePointedSlotOnly) {
  ConsoleBench bench;
  // no state file: the first-generation slot decides
  EXPECT_FALSE(bench.service.has_profile("kis", "real"));
  // This account name has no reference at its end; a connected profile uses "kis:real:" followed
  // by the credential_ref from the state.
  bench.keychain->put("priceloom-broker-kis", "kis:real", R"({"app_key": "a", "app_secret": "b"})");
  EXPECT_TRUE(bench.service.has_profile("kis", "real"));
  // Connecting writes the state file, and from here on the slot it points to decides.
  bench.connect("kis", "real");
  const std::string ref = bench.state()["providers"]["kis"]["profiles"]["real"]["credential_ref"];
  EXPECT_TRUE(bench.service.has_profile("kis", "real"));
  // the versioned slot emptied: the leftover first-generation slot does not count
  bench.keychain->remove("priceloom-broker-kis", "kis:real:" + ref);
  EXPECT_FALSE(bench.service.has_profile("kis", "real"));
  // A keychain that can't be read must not look like a profile that isn't stored, so the failure
  // is thrown instead of answered with false.
  bench.keychain->fail(KeychainOp::Read);
  EXPECT_THROW(bench.service.has_profile("kis", "real"), connections::KeychainUnavailableError);
}

TEST(BrokerServiceChanges, GenerationsAndRefusals) {
  ConsoleBench bench;
  bench.connect("kis", "real");
  const Json before = bench.state();
  // Kept as raw bytes, so the check after the refusals would notice even a rewrite that parses to
  // the same JSON.
  const std::string bytes = connections::test::read_bytes(bench.home() / "broker_state.json");
  try {
    bench.service.switch_profile("kis", "demo");
    FAIL() << "switch to an unstored profile";
  } catch (const InvalidValueError& e) {
    EXPECT_EQ(e.message(), "프로필 demo이(가) 설정되어 있지 않아요");
  }
  try {
    bench.service.set_data_source_mode(Json("fast"));
    FAIL() << "unknown mode";
  } catch (const InvalidValueError& e) {
    EXPECT_EQ(e.message(), "지원하지 않는 data_source_mode: fast");
  }
  EXPECT_THROW(bench.service.set_data_source_mode(Json()), InvalidValueError);
  // kiwoom was never connected on this bench, so it can't become primary.
  EXPECT_THROW(bench.service.set_primary("kiwoom"), InvalidValueError);
  EXPECT_EQ(connections::test::read_bytes(bench.home() / "broker_state.json"), bytes);

  // switching to the active profile and setting the mode in force still count as changes
  bench.service.switch_profile("kis", "real");
  Json after = bench.state();
  // A switch moves two counters, the provider's own generation and the routing generation shared
  // by all providers.
  EXPECT_EQ(after["providers"]["kis"]["generation"], before["providers"]["kis"]["generation"].get<int>() + 1);
  EXPECT_EQ(after["routing_generation"], before["routing_generation"].get<int>() + 1);
  bench.service.set_data_source_mode(Json("auto"));
  bench.service.set_data_source_mode(Json("auto"));
  // One switch and two mode settings make 3, although the second setting repeats the mode already
  // in force. The set_primary below makes it 4, again without changing the primary's name.
  EXPECT_EQ(bench.state()["routing_generation"], before["routing_generation"].get<int>() + 3);
  EXPECT_EQ(bench.state()["data_source_mode"], "auto");
  bench.service.set_primary("kis");
  EXPECT_EQ(bench.state()["routing_generation"], before["routing_generation"].get<int>() + 4);
  // Only the credentials saved by connect are there: none of these changes stores a further
  // secret.
  EXPECT_EQ(bench.keychain->entries().size(), 1u);
}

TEST(BrokerServiceChanges, TwoRunsAtOnceLoseNothing) {
  ConsoleBench bench;
  bench.connect("kis", "real");
  const Json before = bench.state();
  constexpr int kRounds = 40;
  // separate services as separate processes would have; the state lock serialises them
  BrokerService other(bench.keychain, bench.home());
  std::thread switcher([&] {
    for (int i = 0; i < kRounds; ++i) bench.service.switch_profile("kis", "real");
  });
  std::thread moder([&] {
    // Even rounds set broker_first and odd ones auto, so the mode really changes from round to
    // round while the other thread switches profiles.
    for (int i = 0; i < kRounds; ++i) other.set_data_source_mode(Json(i % 2 ? "auto" : "broker_first"));
  });
  // Both threads use the bench by reference and must be finished before the state is read and the
  // bench goes away.
  switcher.join();
  moder.join();
  const Json after = bench.state();
  // Each of the 2 * 40 changes adds one, so routing moves by 80. If one run overwrote the other's
  // state, the sum would come out lower.
  EXPECT_EQ(after["routing_generation"], before["routing_generation"].get<int>() + 2 * kRounds);
  // Only the 40 switches count here; setting the mode leaves the provider's own generation alone.
  EXPECT_EQ(after["providers"]["kis"]["generation"], before["providers"]["kis"]["generation"].get<int>() + kRounds);
}

TEST(BrokerServiceCleanup, DisconnectAndRecover) {
  ConsoleBench bench;
  // a provider without a record: nothing disabled, an empty report
  const auto none = bench.service.disconnect_provider("kiwoom");
  EXPECT_TRUE(none.removed.empty() && none.failed.empty());
  // A disconnect with nothing to do must not create a state file either.
  EXPECT_FALSE(std::filesystem::exists(bench.home() / "broker_state.json"));

  bench.connect("kis", "real");
  // A second provider that has to survive the cleanup of kis. Its credentials are given explicitly
  // because the default ones use the field names of kis.
  bench.connect("kiwoom", "real", Json{{"app_key", "KW"}, {"secret_key", "KS"}});
  // Only removal fails, so the state can still be written. The record then stays, marked
  // disabled_pending_cleanup, and that mark is what lets recover finish the job later.
  bench.keychain->fail(KeychainOp::Remove);
  const auto failed = bench.service.disconnect_provider("kis");
  ASSERT_EQ(failed.failed.size(), 1u);
  EXPECT_EQ(failed.failed[0]["provider"], "kis");
  EXPECT_EQ(bench.state()["providers"]["kis"]["lifecycle"], "disabled_pending_cleanup");
  bench.keychain->clear_failures();
  const auto recovered = bench.service.recover();
  EXPECT_TRUE(recovered.failed.empty());
  ASSERT_FALSE(recovered.removed.empty());
  // The report may hold several entries for one provider, so each is checked rather than their
  // number.
  for (const auto& entry : recovered.removed) EXPECT_EQ(entry["provider"], "kis");
  EXPECT_FALSE(bench.state()["providers"].contains("kis"));
  EXPECT_TRUE(bench.state()["providers"].contains("kiwoom"));
  // Recovery can be repeated: once the record is gone, a second run finds nothing to do.
  const auto again = bench.service.recover();
  EXPECT_TRUE(again.removed.empty() && again.failed.empty());
}

// Every profile that status shows as configured can be switched to and removed, also the
// version-1 profiles a migrated file did not name.
TEST(BrokerServiceCleanup, VersionOneProfilesStayReachable) {
  ConsoleBench bench;
  // This older layout has no providers map and names just the real profile. The demo profile
  // exists only as a keychain entry, put there below.
  connections::test::write_bytes(bench.home() / "broker_state.json",
                                 R"({"connection_generation": 5, "active_provider": "kis", "active_profile": "real",)"
                                 R"( "data_source_mode": "auto", "capability_results": {"real": {"auth": "ok"}}})");
  bench.keychain->put("priceloom-broker-kis", "kis:real", R"({"app_key": "RK", "app_secret": "RS"})");
  bench.keychain->put("priceloom-broker-kis", "kis:demo", R"({"app_key": "DK", "app_secret": "DS"})");
  const Json status = bench.service.status("kis");
  EXPECT_EQ(status["profiles"]["demo"]["configured"], true);
  // demo is reported as verified too, although the file holds capability results for real alone.
  EXPECT_EQ(status["providers"]["kis"]["verified_profiles"], Json::array({"demo", "real"}));
  bench.service.switch_profile("kis", "demo");
  EXPECT_EQ(bench.state()["providers"]["kis"]["active_profile"], "demo");
  EXPECT_EQ(bench.service.disconnect_profile("kis", "demo").removed.size(), 1u);
  // The slot without a reference was removed, since the state had named it as demo's by then.
  EXPECT_FALSE(bench.keychain->peek("priceloom-broker-kis", "kis:demo"));
  EXPECT_EQ(bench.service.status("kis")["profiles"]["demo"]["configured"], false);

  // a file already turned into version 2 without it: the slot status shows is another
  // build's or home's to use, so it is reported and left
  bench.keychain->put("priceloom-broker-kis", "kis:demo", R"({"app_key": "DK", "app_secret": "DS"})");
  EXPECT_EQ(bench.service.status("kis")["profiles"]["demo"]["configured"], true);
  // The same slot as before gets a different outcome: the disconnect above took demo out of the
  // state, so nothing there names this entry any more. It goes to unnamed with a null
  // credential_ref instead of to removed.
  const auto left = bench.service.disconnect_profile("kis", "demo");
  EXPECT_TRUE(left.removed.empty());
  EXPECT_EQ(left.unnamed, (std::vector<Json>{Json{
                              {"provider", "kis"}, {"profile", "demo"}, {"credential_ref", nullptr}, {"entry", "credentials"}}}));
  EXPECT_TRUE(bench.keychain->peek("priceloom-broker-kis", "kis:demo"));
  EXPECT_TRUE(bench.keychain->peek("priceloom-broker-kis", "kis:real"));
  bench.service.disconnect_provider("kis");
  // The entry that remains is the unnamed demo slot; disconnecting the whole provider does not
  // take it along.
  EXPECT_EQ(bench.keychain->entries().size(), 1u);
}

// --- status report ---

Json report_state(const Json& providers, const Json& primary) {
  // The routing counter is 7 and a provider's own generation is 3, so a report that mixed them up
  // would show. Each call builds a new value, which gives the last check of the test a clean copy
  // to compare with.
  return Json{{"state_version", 2},     {"routing_generation", 7},  {"primary_provider", primary},
              {"data_source_mode", "auto"}, {"providers", providers}, {"pending_operations", Json::array()}};
}

// The caller has to pass an active profile that occurs in profiles; nothing here checks it.
Json provider_record(const char* active, Json profiles) {
  return Json{{"generation", 3}, {"lifecycle", "connected"}, {"active_profile", active}, {"profiles", profiles}};
}

// Every record carries the same reference, with no keychain entry behind it. That is enough for
// building a report from a given state.
Json profile_record(bool verified, Json caps = Json::object()) {
  return Json{{"credential_ref", "r0123"}, {"verified", verified}, {"verified_at", nullptr}, {"capabilities", caps}};
}

TEST(BrokerServiceStatus, KeysOrderAndHiddenPrimary) {
  ConsoleBench bench;
  const Json caps{{"auth", "ok"}, {"kr_intraday", "available"}};
  const Json providers{
      {"kis", provider_record("real", Json{{"real", profile_record(true, caps)}, {"demo", profile_record(true)}})},
      {"toss", provider_record("real", Json{{"real", profile_record(true)}})}};
  const Json state = report_state(providers, "toss");
  {
    EnvGuard env(kExperimentalVar, nullptr);
    const Json report = bench.service._status_from_state(state, "toss", Json::object());
    std::vector<std::string> keys;
    // Collected by walking the object, so the comparison covers the order of the keys and also
    // fails on an extra one.
    for (auto it = report.begin(); it != report.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"provider", "connection_generation", "active_provider", "active_profile",
                                              "data_source_mode", "profiles", "capability_results",
                                              "primary_provider", "providers"}));
    EXPECT_EQ(report["provider"], "toss");
    // The value under connection_generation is the state's routing_generation, not the 3 of the
    // provider record.
    EXPECT_EQ(report["connection_generation"], 7);
    // The state's primary is toss, which is hidden here. The report gives null for all three
    // fields and does not fall back to kis.
    EXPECT_TRUE(report["active_provider"].is_null());
    EXPECT_TRUE(report["primary_provider"].is_null());
    EXPECT_TRUE(report["active_profile"].is_null());
    // the asked provider is described though hidden; it is not listed
    EXPECT_EQ(report["capability_results"], (Json{{"real", Json::object()}}));
    EXPECT_FALSE(report["providers"].contains("toss"));
    const Json& kis = report["providers"]["kis"];
    std::vector<std::string> entry_keys;
    for (auto it = kis.begin(); it != kis.end(); ++it) entry_keys.push_back(it.key());
    EXPECT_EQ(entry_keys, (std::vector<std::string>{"lifecycle", "active_profile", "generation", "verified_profiles",
                                                    "release_verified", "evidence_contract_version", "evidence_groups",
                                                    "flow_reach"}));
    // Worked out from the same state, so the test checks that the report passes these fields on
    // unaltered without repeating their contents.
    const Json projection = investor_flow::capabilities::evidence_projection(
        "kis", connections::provider_capabilities_v2(state, "kis"), market_data::product_catalogue());
    for (const char* key : {"evidence_contract_version", "evidence_groups", "flow_reach"}) {
      EXPECT_EQ(kis[key], projection[key]) << key;
    }
    // the active profile's verdicts reach the projection: KRX minute bars available
    bool kr_available = false;
    for (const auto& item : kis["flow_reach"]) {
      kr_available = kr_available || (item["capability"] == "kr_intraday" && item["state"] == "available");
    }
    EXPECT_TRUE(kr_available) << kis["flow_reach"].dump();
    // The record lists real before demo, so the report puts the names in its own order.
    EXPECT_EQ(kis["verified_profiles"], (Json{"demo", "real"}));
    // us_intraday is true although the profile has no verdict for it: release flags don't follow
    // from a profile's verdicts.
    EXPECT_EQ(kis["release_verified"], (Json{{"kr_intraday", true}, {"us_intraday", true}}));
  }
  {
    EnvGuard env(kExperimentalVar, "1");
    // Asking about kis changes only the parts that describe the asked provider; the active and
    // primary provider remain the state's toss.
    const Json report = bench.service._status_from_state(state, "kis", Json::object());
    EXPECT_EQ(report["active_provider"], "toss");
    EXPECT_EQ(report["primary_provider"], "toss");
    EXPECT_EQ(report["active_profile"], "real");
    // These belong to kis, the asked provider. A profile without verdicts appears with an empty
    // object and is not left out.
    EXPECT_EQ(report["capability_results"], (Json{{"real", caps}, {"demo", Json::object()}}));
    EXPECT_TRUE(report["providers"].contains("toss"));
  }
  // the given state is left as it was
  EXPECT_EQ(state, report_state(providers, "toss"));
}

TEST(BrokerServiceStatus, FullAndMinimal) {
  EnvGuard env(kExperimentalVar, nullptr);
  ConsoleBench bench;
  const Json empty = bench.service.status("kiwoom");
  // Both profiles are listed though none is stored and no state file exists.
  EXPECT_EQ(empty["profiles"], (Json{{"real", {{"configured", false}}}, {"demo", {{"configured", false}}}}));
  EXPECT_EQ(empty["capability_results"], Json::object());
  EXPECT_EQ(empty["providers"], Json::object());
  EXPECT_TRUE(empty["active_provider"].is_null());
  EXPECT_EQ(empty["data_source_mode"], "legacy");

  bench.connect("kis", "demo");
  const Json full = bench.service.status("kis");
  EXPECT_EQ(full["profiles"], (Json{{"real", {{"configured", false}}}, {"demo", {{"configured", true}}}}));
  EXPECT_EQ(full["capability_results"]["demo"], test::kConsoleOkVerdicts);
  EXPECT_EQ(full["active_profile"], "demo");
  // Leaves out which profiles are configured, the part that needs the keychain, and keeps the
  // rest.
  const Json minimal = bench.service.minimal_status("kis");
  EXPECT_EQ(minimal["profiles"], Json::object());
  EXPECT_EQ(minimal["providers"], full["providers"]);
  EXPECT_THROW(bench.service.status("hanweb"), connections::UnknownProviderError);
  // From here each keychain call fails. The full report has to look into the slots and throws,
  // while the minimal one still equals the copy taken before, so it remains usable as an answer
  // when the keychain is out of reach.
  bench.keychain->fail_everything();
  EXPECT_THROW(bench.service.status("kis"), connections::KeychainUnavailableError);
  EXPECT_EQ(bench.service.minimal_status("kis"), minimal);
}

}  // namespace
}  // namespace priceloom::console
