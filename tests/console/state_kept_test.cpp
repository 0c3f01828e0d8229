// What the state file holds that this build does not know is read past and carried through
// every rewrite; a journal entry never deletes keys in use, and a version-1 slot the state does
// not name is reported, not deleted.
#include <gtest/gtest.h>

#include "console_test_util.h"
#include "platform/pyjson.h"

namespace priceloom::console {
namespace {

using test::ConsoleBench;
using test::console_request;
using test::EnvGuard;
using test::kis_credentials;
using test::ScriptedTest;

// Tests here write JSON straight to broker_state.json, plant matching keychain entries, send
// requests through handle_request, then compare the file and the keychain with what was planted.
// The first runs a chain of requests over one bench and rereads the file after each step. The
// other two set a journal delete against keys in use, and a slot name without a reference against
// two shapes of state file. Planting comes after connect where connect is used, because the
// planted members extend the record it wrote.
std::string state_file_bytes(const ConsoleBench& bench) { return connections::test::read_bytes(bench.home() / "broker_state.json"); }

// Replaces the whole file without going through the service, so a test can plant records the
// service did not write. Later changes to the caller's Json do not reach the disk.
void write_state(const ConsoleBench& bench, const Json& state) {
  connections::test::write_bytes(bench.home() / "broker_state.json", pyjson::dumps(state));
}

TEST(StateKept, WhatThisBuildDoesNotKnowSurvivesEveryRewrite) {
  EnvGuard experimental("HARBORLINE_ENABLE_EXPERIMENTAL_BROKERS", nullptr);
  ConsoleBench bench;
  ScriptedTest script;
  bench.connect("kis", "real");
  Json state = connections::read_state_file_checked(bench.home()).value();
  // (JSON pointer, value) of a newer build's record
  const std::vector<std::pair<std::string, Json>> unknowns = {
      {"/providers/kis/profiles/real/capabilities/kr_flow", "available"},
      {"/providers/kis/profiles/real/label", "주계좌"},
      {"/providers/kis/note", Json{{"x", 1}}},
      {"/providers/kis/profiles/paper", Json{{"credential_ref", "rP"}, {"verified", true}, {"mark", 2}}},
      {"/providers/foo", Json{{"generation", 3}, {"lifecycle", "connected"}, {"active_profile", "real"}}},
      {"/pending_operations/0", Json{{"op", "rotate"}, {"provider", "kis"}, {"profile", "real"}, {"credential_ref", "rY"}}},
      {"/pending_operations/1", Json{{"op", "delete"}, {"provider", "foo"}, {"profile", "real"}, {"credential_ref", "rZ"}}},
      {"/pending_operations/2", Json{{"op", "delete"}, {"provider", "kis"}, {"profile", "paper"}, {"credential_ref", "rP"}}},
      {"/synced_at", "2026-12-01T00:00:00Z"},
  };
  // Indexing by a JSON pointer creates the levels that are missing, so "/providers/foo" needs no
  // setup, while ".../real/label" lands beside the members connect wrote.
  for (const auto& [pointer, value] : unknowns) state[Json::json_pointer(pointer)] = value;
  write_state(bench, state);
  // Two of the planted journal entries are deletes, for rP and rZ. With real entries behind both
  // references, a cleanup that acted on either would leave a visible gap.
  bench.keychain->put("priceloom-broker-kis", "kis:paper:rP", R"({"v": 1, "fields": {}})");
  bench.keychain->put("priceloom-broker-foo", "foo:real:rZ", "x");
  // The order matters, as the steps share one bench: kiwoom is saved before it becomes primary and
  // is disconnected, and the demo profile is saved before the switch back to real and its own
  // removal.
  struct Step {
    const char* action;
    const char* provider;
    Json extra;
  } steps[] = {
      {"status", "kis", Json::object()},
      {"set_data_source_mode", "kis", {{"mode", "auto"}}},
      {"verify_and_save", "kiwoom", {{"profile", "real"}, {"credentials", {{"app_key", "k"}, {"secret_key", "s"}}}}},
      {"verify_and_save", "kis", {{"profile", "demo"}, {"credentials", kis_credentials("K2", "S2")}}},
      {"switch_profile", "kis", {{"profile", "real"}}},
      {"set_primary_provider", "kiwoom", Json::object()},
      {"recover_cleanup", "kis", Json::object()},
      {"disconnect_provider", "kiwoom", Json::object()},
      {"disconnect_profile", "kis", {{"profile", "demo"}}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.action);
    const Json reply = handle_request(console_request(step.action, step.provider, step.extra), &bench.service, script.verifier());
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    // Parsed from the raw file rather than asked of the service, so a member dropped on disk
    // cannot be hidden by what the service reports.
    const Json now = pyjson::loads(state_file_bytes(bench));
    // A missing pointer yields null here instead of throwing, so a lost member fails with its
    // pointer as the message. The journal pointers carry an index, so the planted entries must
    // also keep positions 0 to 2.
    for (const auto& [pointer, value] : unknowns) EXPECT_EQ(now.value(Json::json_pointer(pointer), Json()), value) << pointer;
  }
  // nothing of the other build's was deleted, and its profile is never shown as this build's
  EXPECT_TRUE(bench.keychain->peek("priceloom-broker-kis", "kis:paper:rP"));
  EXPECT_TRUE(bench.keychain->peek("priceloom-broker-foo", "foo:real:rZ"));
  const Json status = bench.service.status("kis");
  EXPECT_FALSE(status["capability_results"].contains("paper"));
  EXPECT_FALSE(status["providers"].contains("foo"));

  // new keys for the profile: its own members stay, the verdicts are the new test's alone
  script.verdicts = Json{{"auth", "ok"}, {"kr_intraday", "available"}, {"us_intraday", "available"}};
  const Json again = handle_request(
      console_request("verify_and_save", "kis", {{"profile", "real"}, {"credentials", kis_credentials("K3", "S3")}}),
      &bench.service, script.verifier());
  ASSERT_EQ(again["ok"], true) << again.dump();
  const Json profile = connections::load_state_v2(bench.home())["providers"]["kis"]["profiles"]["real"];
  EXPECT_EQ(profile["label"], "주계좌");
  // Compares the whole object, so the planted kr_flow verdict must be gone: it belonged to the
  // replaced keys, and the new test said nothing about it.
  EXPECT_EQ(profile["capabilities"], *script.verdicts);
}

TEST(StateKept, AJournalDeleteNeverTakesKeysInUse) {
  ConsoleBench bench;
  bench.connect("kis", "real");
  Json state = connections::read_state_file_checked(bench.home()).value();
  // Taken from the profile itself, so the delete entry planted below points at the very keys the
  // profile still uses.
  const Json ref = state["providers"]["kis"]["profiles"]["real"]["credential_ref"];
  state["pending_operations"].push_back(
      Json{{"op", "delete"}, {"provider", "kis"}, {"profile", "real"}, {"credential_ref", ref}});
  write_state(bench, state);
  const auto entries = bench.keychain->entries();
  const Json reply = handle_request(console_request("recover_cleanup", "kis"), &bench.service);
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_EQ(reply["recovered"]["removed"], Json::array());
  EXPECT_EQ(bench.keychain->entries(), entries);
  EXPECT_EQ(reply["status"]["profiles"]["real"]["configured"], true);
  EXPECT_EQ(bench.state()["providers"]["kis"]["profiles"]["real"]["verified"], true);
  // The entry is dropped, not kept for another try: its reference is in use, so there is nothing
  // left for it to clean up.
  EXPECT_EQ(bench.state()["pending_operations"], Json::array());
}

TEST(StateKept, AVersionOneSlotTheStateDoesNotNameIsReportedNotDeleted) {
  ConsoleBench bench;
  bench.connect("kis", "real");
  // an older build (or another home still on version 1) keeps its keys here
  bench.keychain->put("priceloom-broker-kis", "kis:demo", R"({"app_key": "a", "app_secret": "b"})");
  // Only the real profile was connected, so the state has no demo profile; the request still
  // succeeds.
  const Json reply = handle_request(console_request("disconnect_profile", "kis", {{"profile", "demo"}}), &bench.service);
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_TRUE(bench.keychain->peek("priceloom-broker-kis", "kis:demo"));
  // The slot name "kis:demo" has no third part, unlike "kis:paper:rP" above, so the report gives a
  // null credential_ref.
  EXPECT_EQ(reply["keychain_unnamed"],
            Json::array({Json{{"provider", "kis"}, {"profile", "demo"}, {"credential_ref", nullptr}, {"entry", "credentials"}}}));
  ASSERT_TRUE(reply.contains("warnings"));

  // a version-1 home names its slots: there the same request deletes it
  ConsoleBench old;
  connections::test::write_bytes(old.home() / "broker_state.json",
                                 R"({"connection_generation": 1, "active_provider": "kis", "active_profile": "demo", "data_source_mode": "auto"})");
  // The same slot name and value as in the first bench, so the different outcome comes from the
  // state file alone: this one has active_profile "demo".
  old.keychain->put("priceloom-broker-kis", "kis:demo", R"({"app_key": "a", "app_secret": "b"})");
  const Json gone = handle_request(console_request("disconnect_profile", "kis", {{"profile", "demo"}}), &old.service);
  ASSERT_EQ(gone["ok"], true) << gone.dump();
  EXPECT_FALSE(old.keychain->peek("priceloom-broker-kis", "kis:demo"));
}

}  // namespace
}  // namespace priceloom::console
