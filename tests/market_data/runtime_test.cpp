/*
 * Runs ProviderRuntime against a real state file in a temporary directory, with an in-memory
 * keychain, a fake HTTP transport and a fixed clock in place of the outside world. A typical test
 * saves a connection state, takes a snapshot of it, pins a client set for one broker from that
 * snapshot, and then uses the set's client, bar providers or evidence adapter. Pinning reads no
 * keys; they are fetched from the keychain when something first needs them, so credential problems
 * surface there. The tests lean on that order, counting keychain reads, HTTP requests and sets
 * built to show what each step cost.
 */
#include "market_data/runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "connections/client_util.h"
#include "connections/test_util.h"
#include "brokers/kiwoom/kr_bars.h"
#include "brokers/kiwoom/us_bars.h"
#include "brokers/toss/bars.h"
#include "connections/credential_store.h"
#include "market_data/bar_service.h"
#include "platform/pyjson.h"

namespace priceloom::market_data {

using bars::BarRequest;
using brokers::kis::KisClient;
using brokers::kiwoom::KiwoomClient;
using brokers::kiwoom::KiwoomDomesticProvider;
using brokers::kiwoom::KiwoomOverseasProvider;
using brokers::toss::TossBarProvider;
using brokers::toss::TossClient;
using connections::ProfileUpdate;
using connections::connect_profile_v2;
using connections::credential_issue_message;
using connections::default_state_v2;
using connections::load_state_v2;
using connections::provider_capabilities_v2;
using connections::registry;
using connections::save_state_v2;
using connections::set_primary_v2;
using investor_flow::MarketEvidenceProvider;

// a failed comparison of two sets names them, never their memory
void PrintTo(const ClientSet& set, std::ostream* out) {
  *out << "ClientSet(" << set.provider_id << ", " << set.profile << ", epoch " << set.epoch << ")";
}

namespace {

using connections::test::TempDir;

constexpr const char* kRtChartPath = "/uapi/domestic-stock/v1/quotations/inquire-time-dailychartprice";

// Builds the JSON text of one keychain slot. The two field names vary by broker: app_key and
// app_secret for kis, app_key and secret_key for kiwoom, client_id and client_secret for toss. A
// slot lacking a field its broker needs counts as unreadable.
std::string rt_slot_text(const char* key, const char* secret, const char* key_name = "app_key",
                         const char* secret_name = "app_secret") {
  return pyjson::dumps(Json{{"v", 1}, {"fields", {{key_name, key}, {secret_name, secret}}}});
}

class RuntimeTest : public ::testing::Test {
 protected:
  RuntimeTest() {
    // Each token request gets its own token, TOK1, then TOK2 and so on, so a token that was reused
    // can be told from one issued again.
    fake_->route("POST", "/oauth2/tokenP", [this](const http::Request&) {
      ++tokens_issued_;
      return http::make_response(200, R"({"access_token": "TOK)" + std::to_string(tokens_issued_) +
                                          R"(", "expires_in": 86400})");
    });
    fake_->route("GET", kRtChartPath, http::make_response(200, R"({"rt_cd": "0", "output2": []})"));
  }

  // Connects `provider`'s `profile` with keys in slot `ref` (written to the keychain) and
  // saves the state; the clock then treats the file as settled.
  Json connect(Json state, const char* provider, const char* profile, const char* ref, const char* key = "K",
               const char* secret = "S") {
    const bool kis = std::string_view(provider) == "kis";
    const bool kiwoom = std::string_view(provider) == "kiwoom";
    // The slot is found by service and user together: provider kis, profile real and ref r1 give
    // service "priceloom-broker-kis" and user "kis:real:r1". A new ref therefore adds a slot
    // beside the old one instead of overwriting it.
    kc_->put("priceloom-broker-" + std::string(provider), std::string(provider) + ":" + profile + ":" + ref,
             kis      ? rt_slot_text(key, secret)
             : kiwoom ? rt_slot_text(key, secret, "app_key", "secret_key")
                      : rt_slot_text(key, secret, "client_id", "client_secret"));
    ProfileUpdate update;
    update.credential_ref = ref;
    update.verified = true;
    update.capabilities = Json{{"kr_intraday", "available"}, {"us_intraday", "available"}};
    // The first connection of a broker gets generation 1; connecting it again with another ref
    // raises that to 2.
    state = connect_profile_v2(state, provider, profile, update);
    return save(std::move(state));
  }
  Json save(Json state) {
    save_state_v2(state, dir_.path());
    // The file's modification time comes from the system clock, so the fixed clock is set from
    // that clock too, ten seconds ahead, and not stepped from its own last value. State written
    // through save() needs this before the next snapshot.
    clock_->set(date::floor<Micros>(std::chrono::system_clock::now()) + std::chrono::seconds(10));
    return state;
  }
  // The default state is in legacy mode, in which no set is built, so tests that want a client
  // start from this one.
  static Json automatic() {
    Json s = default_state_v2();
    s["data_source_mode"] = "auto";
    return s;
  }
  std::size_t slot_reads() const {
    std::size_t n = 0;
    for (const auto& c : kc_->calls()) {
      // Token cache entries share the "priceloom-broker-" beginning with the key slots, so they
      // are left out by their longer prefix. rfind with position 0 matches only at the start of
      // the name. Slots of every broker are counted together.
      if (c.op == KeychainOp::Read && c.service.rfind("priceloom-broker-token", 0) != 0) ++n;
    }
    return n;
  }
  static std::shared_ptr<KisClient> kis_client(const ClientSet& set) {
    // Asking for the client is what makes the set read its keys, so this can throw
    // CredentialIssueError; std::get throws if the set belongs to another broker.
    return std::get<std::shared_ptr<KisClient>>(set.client());
  }

  TempDir dir_;
  std::shared_ptr<MemoryKeychain> kc_ = std::make_shared<MemoryKeychain>();
  std::shared_ptr<http::FakeTransport> fake_ = std::make_shared<http::FakeTransport>();
  std::shared_ptr<FixedClock> clock_ = std::make_shared<FixedClock>(date::floor<Micros>(std::chrono::system_clock::now()));
  int tokens_issued_ = 0;
  // Declared last because it is initialised from the members above it; moved higher, it would be
  // given a keychain, transport and clock not yet constructed.
  ProviderRuntime rt_{RuntimeOptions{dir_.path(), kc_, fake_, nullptr, clock_}};
};

TEST_F(RuntimeTest, KisSetIsBuiltOnceWithItsProvidersAndAdapter) {
  connect(automatic(), "kis", "real", "r1", "K1", "S1");
  const ProviderSnapshot snap = rt_.snapshot();
  EXPECT_EQ(snap.primary_provider(), "kis");
  // The expected value is worked out afresh from the saved file, so the snapshot has to agree with
  // what is on disk, not with the state held by the test.
  EXPECT_EQ(snap.capabilities("kis"), provider_capabilities_v2(load_state_v2(dir_.path()), "kis"));
  EXPECT_EQ(snap.provider_generation("kis"), 1);

  const PinnedSet pinned = rt_.pin("kis", snap);
  ASSERT_TRUE(pinned);
  EXPECT_EQ(slot_reads(), 0u);  // the keys wait for the first fetch
  const ClientSet& set = *pinned.set;
  EXPECT_EQ(set.provider_id, "kis");
  EXPECT_EQ(set.profile, "real");
  EXPECT_EQ(set.generation, 1);
  ASSERT_TRUE(set.bars.kr);
  ASSERT_TRUE(set.bars.us);
  EXPECT_EQ(set.bars.kr->provider_id(), "kis");
  EXPECT_EQ(set.bars.kr->capabilities("real").markets, std::vector<std::string>{"KR"});
  EXPECT_EQ(set.bars.us->capabilities("real").markets, std::vector<std::string>{"US"});
  ASSERT_TRUE(set.evidence);
  EXPECT_EQ(set.evidence->provider_id(), "kis");
  EXPECT_EQ(set.evidence->profile(), "real");

  // the same connection: the same set, the keychain slot read only once
  EXPECT_EQ(rt_.pin("kis", rt_.snapshot()).set, pinned.set);
  EXPECT_EQ(rt_.flow_port_for("kis", rt_.snapshot()), set.evidence);
  EXPECT_EQ(rt_.sets_built(), 1u);
  // The count was 0 right after the pin. Everything since then, the second pin and the adapter
  // lookup included, cost one read between them.
  EXPECT_EQ(slot_reads(), 1u);
  EXPECT_FALSE(rt_.credential_issue("kis"));

  // the client sends with those keys and shares its token through the keychain
  kis_client(set)->request("GET", kRtChartPath, "FHKST03010230");
  // The first request of a new client is the token POST and the second is the chart GET, which is
  // why index 1 carries the appkey header. A total of 2 also shows that nothing before this line
  // went out to the network.
  ASSERT_EQ(fake_->requests().size(), 2u);
  EXPECT_EQ(connections::test::header_of(fake_->requests()[1], "appkey"), "K1");
  bool token_cached = false;
  for (const auto& [entry, text] : kc_->entries()) token_cached |= entry.first == "priceloom-broker-token-kis";
  EXPECT_TRUE(token_cached);
}

// Follows one broker through three connections and checks which changes to the state replace its
// set. The sets are compared by pointer, so an equal but rebuilt set would fail.
TEST_F(RuntimeTest, ProfileSwitchAndNewKeysStartNewSetsPrimaryDoesNot) {
  Json state = connect(automatic(), "kis", "real", "r1", "K1", "S1");
  state = connect(state, "kiwoom", "real", "k1");
  const auto first = rt_.pin("kis", rt_.snapshot()).set;
  ASSERT_TRUE(first);

  // setting the primary moves no connection
  state = save(set_primary_v2(state, "kiwoom"));
  const ProviderSnapshot after_primary = rt_.snapshot();
  EXPECT_EQ(after_primary.primary_provider(), "kiwoom");
  EXPECT_EQ(rt_.pin("kis", after_primary).set, first);

  // switching the profile (the profile's keys already stored) does
  kc_->put("priceloom-broker-kis", "kis:demo:r2", rt_slot_text("K2", "S2"));
  Json switched = state;
  // The switch is written straight into the JSON, not through connect_profile_v2, so the
  // generation has to be raised by hand as well.
  switched["providers"]["kis"]["profiles"]["demo"] =
      Json{{"credential_ref", "r2"}, {"verified", true}, {"verified_at", nullptr}, {"capabilities", Json::object()}};
  switched["providers"]["kis"]["active_profile"] = "demo";
  switched["providers"]["kis"]["generation"] = 2;
  state = save(switched);
  const auto demo = rt_.pin("kis", rt_.snapshot()).set;
  ASSERT_TRUE(demo);
  EXPECT_NE(demo, first);
  EXPECT_EQ(demo->profile, "demo");
  // The epoch grows from one set to the next. The generation cannot give that order, since it
  // starts again at 1 after a disconnect.
  EXPECT_GT(demo->epoch, first->epoch);

  // disconnected, then connected again with new keys: the record restarts at generation 1
  Json gone = state;
  gone["providers"].erase("kis");
  gone["primary_provider"] = "kiwoom";
  save(gone);
  const ProviderSnapshot empty = rt_.snapshot();
  EXPECT_FALSE(rt_.pin("kis", empty));
  // A broker that is simply not connected gives an empty pin without an issue; an issue is kept
  // for a broker that is refused for some reason, such as legacy mode.
  EXPECT_FALSE(rt_.pin("kis", empty).issue);
  EXPECT_FALSE(rt_.credential_issue("kis"));
  state = connect(gone, "kis", "real", "r3", "K3", "S3");
  const ProviderSnapshot again = rt_.snapshot();
  // Provider, profile and generation now all equal those of the first connection (kis, real, 1). A
  // set looked up by these alone would be the old one and send K1 where K3 is expected below.
  EXPECT_EQ(again.provider_generation("kis"), 1);
  const auto third = rt_.pin("kis", again).set;
  ASSERT_TRUE(third);
  EXPECT_NE(third, first);
  kis_client(*third)->request("GET", kRtChartPath, "FHKST03010230");
  EXPECT_EQ(connections::test::header_of(fake_->requests().back(), "appkey"), "K3");
  // Kiwoom was connected and made primary but never pinned, so it adds nothing to the count: sets
  // are built on demand.
  EXPECT_EQ(rt_.sets_built(), 3u);  // kis real, kis demo, kis real again
}

TEST_F(RuntimeTest, PinnedRequestFinishesOnItsSetAndFailsTheGenerationCheck) {
  Json state = connect(automatic(), "kis", "real", "r1", "K1", "S1");
  const ProviderSnapshot before = rt_.snapshot();
  const auto pinned = rt_.pin("kis", before).set;
  ASSERT_TRUE(pinned);

  // new keys are committed while the request is in flight
  state = connect(state, "kis", "real", "r2", "K2", "S2");
  // Pinning read no keys, so they are fetched only now, after r2 was committed. The set still goes
  // to the slot it was pinned with, r1, and sends K1. This works because connecting with r2 left
  // the r1 slot in place.
  kis_client(*pinned)->request("GET", kRtChartPath, "FHKST03010230");
  EXPECT_EQ(connections::test::header_of(fake_->requests().back(), "appkey"), "K1");

  const ProviderSnapshot after = rt_.snapshot();
  EXPECT_NE(after.provider_generation("kis"), before.provider_generation("kis"));
  // This comparison is how a request that started on the old snapshot learns that its connection
  // has been replaced: generation 1 before, 2 after.
  EXPECT_FALSE(before.same_connection("kis", after));
  const auto fresh = rt_.pin("kis", after).set;
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh, pinned);
  kis_client(*fresh)->request("GET", kRtChartPath, "FHKST03010230");
  EXPECT_EQ(connections::test::header_of(fake_->requests().back(), "appkey"), "K2");
  // the old snapshot still pins the old set
  EXPECT_EQ(rt_.pin("kis", before).set, pinned);
}

TEST_F(RuntimeTest, LegacyModeBuildsNoClient) {
  Json state = connect(default_state_v2(), "kis", "real", "r1");
  ASSERT_EQ(state["data_source_mode"], "legacy");
  // Empties the call log after the setup, so the check for no keychain calls covers just the
  // runtime's own work.
  kc_->clear_calls();
  const ProviderSnapshot snap = rt_.snapshot();
  EXPECT_EQ(snap.data_source_mode(), "legacy");
  const PinnedSet pinned = rt_.pin("kis", snap);
  EXPECT_FALSE(pinned);
  // The set is empty but the issue is filled in, which lets a caller tell a refusal by mode from a
  // broker that is not connected.
  EXPECT_EQ(pinned.issue, "mode_legacy");
  EXPECT_FALSE(rt_.flow_port_for("kis", snap));
  EXPECT_EQ(rt_.credential_issue("kis"), "mode_legacy");
  EXPECT_EQ(rt_.sets_built(), 0u);
  EXPECT_TRUE(kc_->calls().empty());
  EXPECT_TRUE(fake_->requests().empty());
}

// A state file that is there but cannot be read serves no broker: no keychain read, no client,
// and the routing of every broker request says so, naming the file, instead of "legacy mode"
// or "not connected". Requests that never consult the state go on.
TEST_F(RuntimeTest, UnreadableStateServesNoBrokerAndSaysWhy) {
  connect(automatic(), "kis", "real", "r1");
  const std::filesystem::path file = dir_.path() / "broker_state.json";
  const std::string good = connections::test::read_bytes(file);
  // Four kinds of damage: a file cut in half, a stray byte after the end, a byte order mark in
  // front, and a well-formed JSON object that has to be refused for its content.
  for (const std::string& damaged :
       {good.substr(0, good.size() / 2), good + "x", std::string("\xEF\xBB\xBF") + good,
        std::string(R"({"state_version": 3, "routing_generation": 1, "data_source_mode": "auto"})")}) {
    // Written past save(), so the clock stays where connect() left it.
    connections::test::write_bytes(file, damaged);
    kc_->clear_calls();
    const ProviderSnapshot snap = rt_.snapshot();
    ASSERT_TRUE(snap.unreadable()) << damaged;
    // Only the beginning is compared, since the text inside the parentheses depends on the kind of
    // damage.
    EXPECT_EQ(snap.unreadable()->rfind("연결 상태 파일을 읽을 수 없어요: " + file.string() + " (", 0), 0u);
    const PinnedSet pinned = rt_.pin("kis", snap);
    EXPECT_FALSE(pinned);
    EXPECT_EQ(pinned.issue, "state_unreadable");
    EXPECT_EQ(rt_.credential_issue("kis"), "state_unreadable");
    // Both markets, with automatic and named sources. Kiwoom was never connected, yet its query
    // must also report the unreadable file: what the file says about a broker is unknown while it
    // cannot be read.
    const BarQuery broker_queries[] = {
        {"005930", "KR", "1m", std::nullopt, std::nullopt, "auto", 10},
        {"005930", "KR", "5m", std::nullopt, std::nullopt, "kis", 10},
        {"AAPL", "US", "1m", std::nullopt, std::nullopt, "auto", 10},
        {"AAPL", "US", "1m", std::nullopt, "NAS", "kiwoom", 10},
    };
    for (const BarQuery& q : broker_queries) {
      try {
        (void)choose_bar_source(q, snap);
        // Reaching this line means a source was chosen without a readable state.
        ADD_FAILURE() << q.symbol << " " << q.source;
      } catch (const BarServiceError& e) {
        EXPECT_EQ(e.message(), *snap.unreadable());
        EXPECT_EQ(e.provider_status(), "provider_unavailable");
        EXPECT_EQ(e.error_code(), "state_unreadable");
      }
    }
    // Daily bars on automatic have sources that need no broker, so the same snapshot still routes
    // them.
    EXPECT_EQ(choose_bar_source({"005930", "KR", "1d", std::nullopt, std::nullopt, "auto", 10}, snap).source, "hanweb");
    EXPECT_EQ(choose_bar_source({"AAPL", "US", "1d", std::nullopt, std::nullopt, "auto", 10}, snap).source, "yahoo");
    EXPECT_TRUE(kc_->calls().empty());
  }
  EXPECT_TRUE(fake_->requests().empty());
  EXPECT_EQ(rt_.sets_built(), 0u);
  // mended: served again
  connections::test::write_bytes(file, good);
  EXPECT_EQ(rt_.snapshot().unreadable(), std::nullopt);
  EXPECT_TRUE(rt_.pin("kis", rt_.snapshot()));
}

TEST_F(RuntimeTest, UnusableCredentialsGiveTheirIssueUntilFixed) {
  connect(automatic(), "kis", "real", "r1");
  const std::string user = "kis:real:r1";
  // Each spoil acts on the shared keychain, either by changing the slot itself or by making reads
  // fail. A missing and an empty slot share one issue, while content that is present but unusable
  // gets another.
  struct Case {
    const char* name;
    std::function<void()> spoil;
    const char* issue;
  };
  const Case cases[] = {
      {"missing", [&] { kc_->remove("priceloom-broker-kis", user); }, "credential_missing"},
      {"empty", [&] { kc_->put("priceloom-broker-kis", user, ""); }, "credential_missing"},
      {"not json", [&] { kc_->put("priceloom-broker-kis", user, "{oops"); }, "credential_unreadable"},
      {"a field missing", [&] { kc_->put("priceloom-broker-kis", user, R"({"v": 1, "fields": {"app_key": "K"}})"); },
       "credential_unreadable"},
      {"locked", [&] { kc_->fail(KeychainOp::Read, user, "KeychainLocked"); }, "keychain_unavailable"},
      {"no keychain", [&] { kc_->fail_everything("KeychainUnavailable"); }, "keychain_unavailable"},
      // named as the missing library, never as a locked keychain
      {"no libsecret", [&] { kc_->fail_everything("KeychainLibraryMissing"); }, "keychain_library_missing"},
  };
  const BarRequest request{"005930", "KR", std::nullopt, "1m", "regular", Day{date::year{2026}, date::month{3}, date::day{4}}, 10};
  for (const Case& c : cases) {
    // A new runtime for each case, so keys read successfully at the end of the previous case
    // cannot hide the fault set up in this one.
    ProviderRuntime rt(RuntimeOptions{dir_.path(), kc_, fake_, nullptr, clock_});
    c.spoil();
    const ProviderSnapshot snap = rt.snapshot();
    // the set stands without its keys; what must reach the broker meets the issue
    const PinnedSet pinned = rt.pin("kis", snap);
    ASSERT_TRUE(pinned) << c.name;
    auto port = rt.flow_port_for("kis", snap);
    ASSERT_TRUE(port) << c.name;
    // The transport is shared by all the cases, so the check below compares with this count and
    // not with zero.
    const std::size_t requests = fake_->requests().size();
    try {
      pinned.set->bars.kr->fetch_bars(request);
      ADD_FAILURE() << c.name << ": fetched without usable keys";
    } catch (const CredentialIssueError& e) {
      EXPECT_EQ(e.issue(), c.issue) << c.name;
      EXPECT_EQ(e.message(), credential_issue_message("kis", c.issue)) << c.name;
    }
    // The keys are reached by three routes, the bar provider above, the evidence adapter and the
    // client, and each must end in the same kind of error instead of a request.
    EXPECT_THROW(read_keys(*port), CredentialIssueError) << c.name;
    EXPECT_THROW(pinned.set->client(), CredentialIssueError) << c.name;
    EXPECT_EQ(fake_->requests().size(), requests) << c.name;
    EXPECT_EQ(rt.credential_issue("kis"), c.issue) << c.name;
    // The message shown to the user has to name the broker by its Korean display name.
    EXPECT_NE(credential_issue_message("kis", rt.credential_issue("kis")).find("한국투자증권"), std::string::npos);
    // the keychain mended, the same connection serves without any change to the state file
    kc_->clear_failures();
    // Both repairs are needed: clearing the failures undoes the locked and unavailable cases, and
    // writing the slot undoes the missing and malformed ones. The next case then starts from a
    // good keychain.
    kc_->put("priceloom-broker-kis", user, rt_slot_text("K", "S"));
    EXPECT_FALSE(rt.credential_issue("kis")) << c.name;
    // The port and set obtained while the keys were unusable are used again here, so a failed read
    // must not be remembered by either.
    EXPECT_NO_THROW(read_keys(*port)) << c.name;
    EXPECT_TRUE(std::holds_alternative<std::shared_ptr<KisClient>>(pinned.set->client())) << c.name;
  }
}

TEST_F(RuntimeTest, HiddenBrokerIsNotServedUntilPublic) {
  // Keeps a flag set in the surrounding environment from making the broker visible.
  connections::test::EnvGuard env("HARBORLINE_ENABLE_EXPERIMENTAL_BROKERS", nullptr);
  Json state = connect(automatic(), "toss", "real", "t1");
  save(set_primary_v2(state, "toss"));
  kc_->clear_calls();
  const ProviderSnapshot hidden = rt_.snapshot();
  // The file does name toss as primary and connected. The snapshot holds both back, so callers see
  // no primary and an unconnected broker, while pin() still gives the reason.
  EXPECT_FALSE(hidden.primary_provider());
  EXPECT_EQ(hidden.capabilities("toss")["connected"], false);
  EXPECT_EQ(rt_.pin("toss", hidden).issue, "provider_not_public");
  EXPECT_EQ(rt_.credential_issue("toss"), "provider_not_public");
  EXPECT_TRUE(kc_->calls().empty());

  connections::test::EnvGuard on("HARBORLINE_ENABLE_EXPERIMENTAL_BROKERS", "1");
  save(load_state_v2(dir_.path()));  // the watcher re-reads a saved file
  const ProviderSnapshot shown = rt_.snapshot();
  EXPECT_EQ(shown.primary_provider(), "toss");
  const PinnedSet toss = rt_.pin("toss", shown);
  ASSERT_TRUE(toss);
  EXPECT_TRUE(std::holds_alternative<std::shared_ptr<TossClient>>(toss.set->client()));
  EXPECT_FALSE(toss.set->evidence);  // no investor-flow adapter for this broker
  EXPECT_FALSE(rt_.flow_port_for("toss", shown));
  EXPECT_FALSE(toss.set->bars.kr);  // Toss serves US stocks only
}

TEST_F(RuntimeTest, KiwoomSetCarriesItsAdapter) {
  connect(automatic(), "kiwoom", "demo", "k1");
  const PinnedSet pinned = rt_.pin("kiwoom", rt_.snapshot());
  ASSERT_TRUE(pinned);
  EXPECT_TRUE(std::holds_alternative<std::shared_ptr<KiwoomClient>>(pinned.set->client()));
  ASSERT_TRUE(pinned.set->evidence);
  EXPECT_EQ(pinned.set->evidence->provider_id(), "kiwoom");
  EXPECT_EQ(pinned.set->evidence->profile(), "demo");
  // An unknown broker id is treated like one that is not connected: nothing pinned and no issue,
  // without an exception.
  EXPECT_FALSE(rt_.pin("nope", rt_.snapshot()));
  EXPECT_FALSE(rt_.credential_issue("nope"));
}

TEST_F(RuntimeTest, KiwoomAndTossSetsCarryTheirBarProviders) {
  connections::test::EnvGuard on("HARBORLINE_ENABLE_EXPERIMENTAL_BROKERS", "1");
  Json state = connect(automatic(), "kiwoom", "demo", "k1");
  // Starts from the state returned for kiwoom, so the saved file ends up with both brokers.
  connect(state, "toss", "real", "t1");
  const ProviderSnapshot snap = rt_.snapshot();

  const PinnedSet kiwoom = rt_.pin("kiwoom", snap);
  ASSERT_TRUE(kiwoom);
  ASSERT_TRUE(kiwoom.set->bars.kr);
  ASSERT_TRUE(kiwoom.set->bars.us);
  // The concrete provider types are checked on the parts behind the set's keys. Holding the result
  // in a variable keeps the raw pointers taken from it below valid.
  const auto parts = kiwoom.set->keys->parts();
  const auto* kr = dynamic_cast<const KiwoomDomesticProvider*>(parts->bars.kr.get());
  const auto* us = dynamic_cast<const KiwoomOverseasProvider*>(parts->bars.us.get());
  ASSERT_TRUE(kr);
  ASSERT_TRUE(us);
  EXPECT_EQ(kr->profile(), "demo");
  EXPECT_EQ(us->profile(), "demo");
  EXPECT_EQ(kr->max_pages(), 40);
  EXPECT_EQ(kr->capabilities("real").markets, std::vector<std::string>{"KR"});
  EXPECT_EQ(us->capabilities("real").markets, std::vector<std::string>{"US"});

  const PinnedSet toss = rt_.pin("toss", snap);
  ASSERT_TRUE(toss);
  EXPECT_FALSE(toss.set->bars.kr);
  ASSERT_TRUE(toss.set->bars.us);
  EXPECT_EQ(toss.set->bars.us->provider_id(), "toss");
  const auto* toss_us = dynamic_cast<const TossBarProvider*>(toss.set->keys->parts()->bars.us.get());
  ASSERT_TRUE(toss_us);
  EXPECT_EQ(toss_us->profile(), "real");
  EXPECT_EQ(toss_us->provider_id(), "toss");
}

// The hook runs inside the keychain read and has a second thread call the runtime meanwhile. If
// the runtime held its lock across the read, that thread would block, the wait would end after
// five seconds and the flag would stay false. The wait is bounded so that such a mistake gives a
// failed check and not a deadlock.
TEST_F(RuntimeTest, KeychainIsReadWithoutTheRuntimeLock) {
  connect(automatic(), "kis", "real", "r1");
  bool other_got_through = false;
  // Lives outside the hook because a std::thread destroyed while still joinable ends the program,
  // and after a timeout the thread may still be waiting when the hook returns.
  std::thread other;
  kc_->set_before_call([&](const KeychainCall& call) {
    // Only the read of the key slot starts the thread. A second start would assign over a joinable
    // thread, which also terminates, so this relies on the slot being read once.
    if (call.op != KeychainOp::Read || call.service != "priceloom-broker-kis") return;
    // another request reaches the runtime while this one waits on the keychain
    std::promise<void> done;
    auto reached = done.get_future();
    // A promise can only be moved, and set_value changes it, hence the init capture and mutable.
    // The future has to be taken before the move.
    other = std::thread([&, done = std::move(done)]() mutable {
      rt_.sets_built();
      done.set_value();
    });
    other_got_through = reached.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  });
  ASSERT_TRUE(rt_.pin("kis", rt_.snapshot()));
  EXPECT_FALSE(rt_.credential_issue("kis"));  // reads the keys
  kc_->set_before_call(nullptr);
  // Also proves that the hook ran at all; without a key read there would be no thread to join.
  ASSERT_TRUE(other.joinable());
  other.join();
  EXPECT_TRUE(other_got_through);
}

TEST_F(RuntimeTest, ConcurrentFirstRequestsShareOneSet) {
  connect(automatic(), "kis", "real", "r1");
  kc_->set_before_call([](const KeychainCall& call) {
    // The delay holds the first read open long enough for the other requests to arrive while it is
    // still in progress. Without it they might run one after another and prove nothing.
    if (call.service == "priceloom-broker-kis") std::this_thread::sleep_for(std::chrono::milliseconds(50));
  });
  const ProviderSnapshot snap = rt_.snapshot();
  std::vector<std::future<PinnedSet>> pins;
  for (int i = 0; i < 8; ++i) {
    // The async policy gives each request its own thread; the default policy may defer the work
    // until get(), which would run the requests in turn.
    pins.push_back(std::async(std::launch::async, [&] {
      PinnedSet pinned = rt_.pin("kis", snap);
      if (pinned) pinned.set->client();  // every request wants the keys at once
      return pinned;
    }));
  }
  std::vector<std::shared_ptr<const ClientSet>> sets;
  // get() waits for each request and passes on its exception, so all eight are done before the
  // hook is removed.
  for (auto& p : pins) sets.push_back(p.get().set);
  kc_->set_before_call(nullptr);
  for (const auto& set : sets) {
    ASSERT_TRUE(set);
    EXPECT_EQ(set, sets.front());
  }
  // One read and one set for eight callers: the late ones waited for the first result instead of
  // starting their own.
  EXPECT_EQ(slot_reads(), 1u);
  EXPECT_EQ(rt_.sets_built(), 1u);
}

TEST_F(RuntimeTest, AdapterOutlivesTheRuntime) {
  connect(automatic(), "kis", "real", "r1", "K1", "S1");
  std::shared_ptr<MarketEvidenceProvider> adapter;
  {
    // The inner scope destroys the runtime before the adapter is used, as happens when a request
    // outlasts a shutdown. The adapter must own what it needs and not point back into the runtime.
    ProviderRuntime rt(RuntimeOptions{dir_.path(), kc_, fake_, nullptr, clock_});
    adapter = rt.flow_port_for("kis", rt.snapshot());
  }
  ASSERT_TRUE(adapter);
  EXPECT_EQ(adapter->profile(), "real");
}

TEST(ProviderSnapshotTest, SnapshotsOfGivenStatesModelChanges) {
  Json state = default_state_v2();
  state["data_source_mode"] = "broker_first";
  ProfileUpdate update;
  update.credential_ref = "r1";
  update.verified = true;
  update.capabilities = Json{{"kr_intraday", "available"}};
  state = connect_profile_v2(state, "kis", "real", update);
  // Builds a snapshot directly from a JSON state, with no file, clock or keychain, so a change of
  // connection can be modelled by two calls.
  const ProviderSnapshot a = ProviderSnapshot::of_state(state);
  EXPECT_EQ(a.data_source_mode(), "broker_first");
  EXPECT_EQ(a.capabilities("kis")["kr_intraday"], true);
  // The update gave only kr_intraday; a capability the state does not mention reads as false, not
  // as an absent key.
  EXPECT_EQ(a.capabilities("kis")["us_intraday"], false);

  update.credential_ref = "r2";
  // The earlier snapshot is passed along so that the new one can be related to it: a new ref makes
  // a different connection, while the unchanged state two checks further down stays the same one.
  const ProviderSnapshot b = ProviderSnapshot::of_state(connect_profile_v2(state, "kis", "real", update), registry(), &a);
  EXPECT_EQ(b.provider_generation("kis"), 2);
  EXPECT_FALSE(a.same_connection("kis", b));
  EXPECT_TRUE(b.same_connection("kis", ProviderSnapshot::of_state(b.view()->state(), registry(), &b)));

  const ProviderSnapshot none;
  EXPECT_EQ(none.data_source_mode(), "legacy");
  // Real generations start at 1, so -1 cannot be mistaken for a connection. The other getters also
  // answer on an empty snapshot, with legacy mode and an unconnected broker.
  EXPECT_EQ(none.provider_generation("kis"), -1);
  EXPECT_EQ(none.capabilities("kis")["connected"], false);
}

}  // namespace
}  // namespace priceloom::market_data
