/*
 * Sends JSON requests to handle_request and checks the whole path back: the answer's code, message
 * and member order, the state file, the keychain entries and the cache folders. Most tests build a
 * DispatchRig, arrange keys or faults on its bench, send one or more requests, then compare what
 * is stored with a snapshot taken after the arranging. The order matters, because the bench's own
 * setup writes state and keychain entries too. The experimental-brokers variable is shared by the
 * whole process, so tests that depend on whether toss is visible hold an EnvGuard while they run.
 * The refusal tests lean on one rule: a request that is turned down leaves the stored state as it
 * was, except that a keychain failure may leave work journalled.
 */
#include "console/link_dispatch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <set>

#include "console_test_util.h"
#include "bars/cache.h"
#include "connections/token_cache.h"
#include "platform/file_lock.h"
#include "platform/pyjson.h"
#include "market_data/provider_description.h"

namespace priceloom::console {
namespace {

using test::ConsoleBench;
using test::console_request;
using test::EnvGuard;
using test::kis_credentials;
using test::ScriptedTest;

// With this variable at "1" toss is a public provider; with a null guard it is hidden, and
// requests that would use it get provider_not_public.
constexpr const char* kDispatchExperimental = "HARBORLINE_ENABLE_EXPERIMENTAL_BROKERS";

// Returns the member names in iteration order. Callers compare the result with a vector, not a
// set, so an answer whose members are right but come in another order fails the test.
std::vector<std::string> dispatch_keys(const Json& obj) {
  std::vector<std::string> keys;
  for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
  return keys;
}

// One isolated console: the bench holds the home folder, the service and the keychain, and the
// script supplies the verdicts of the connection test and records its calls. handle passes the
// bench's own service by pointer, so the object must stay alive for the whole request. Tests make
// a new one per case, which keeps injected failures and stored keys from reaching the next case.
struct DispatchRig {
  ConsoleBench bench;
  ScriptedTest script;
  Json handle(const Json& request) { return handle_request(request, &bench.service, script.verifier()); }
};

// A home without a state file gives an empty string, so a before and after comparison also catches
// a request that creates the file. A file that exists but is empty looks the same as no file.
std::string dispatch_state_bytes(const ConsoleBench& bench) {
  const auto path = bench.home() / "broker_state.json";
  return std::filesystem::exists(path) ? connections::test::read_bytes(path) : "";
}

// Each row is one refusal: arrange prepares the rig, request is sent, and the answer must equal
// the error built from code and message. Messages are compared in full, so a change of wording in
// the dispatcher needs the same change here.
TEST(Dispatch, EveryRefusalCodeAndMessage) {
  EnvGuard experimental(kDispatchExperimental, nullptr);
  struct Row {
    const char* name;
    std::function<void(DispatchRig&)> arrange;
    Json request;
    const char* code;
    const char* message;
  };
  // For rows whose request is refused on an untouched bench. Row::arrange is called without a
  // check, and an empty std::function would throw there.
  auto none = [](DispatchRig&) {};
  const Json creds{{"credentials", kis_credentials()}};
  // Copies the members of b over a, one level deep, and returns the copy. For example, a status
  // request merged with {"contract_version": "1"} keeps its action and provider while the version
  // becomes text. It can add or replace but not remove, which is why the row with no version
  // spells its request out by hand.
  auto with = [](Json a, const Json& b) {
    for (auto it = b.begin(); it != b.end(); ++it) a[it.key()] = it.value();
    return a;
  };
  // Some rows pin less obvious choices. "toss demo" fails on its profile and not as a hidden
  // provider, because disconnecting is open to hidden providers. "blank secret" sends an app_key
  // of "a" and a secret_key of one space: the space counts as missing, and the message still lists
  // both fields. "auth absent" has a verdict for kr_intraday but none for auth, and that is
  // answered like refused keys.
  const std::vector<Row> rows = {
      {"not an object", none, Json::array(), "invalid_request", "요청은 JSON 객체여야 해요"},
      {"version 2", none, with(console_request("status"), {{"contract_version", 2}}), "unsupported_contract_version",
       "지원하는 contract_version은 1이에요"},
      {"version as text", none, with(console_request("status"), {{"contract_version", "1"}}),
       "unsupported_contract_version", "지원하는 contract_version은 1이에요"},
      {"version true", none, with(console_request("status"), {{"contract_version", true}}),
       "unsupported_contract_version", "지원하는 contract_version은 1이에요"},
      {"version missing", none, Json{{"action", "status"}, {"provider", "kis"}}, "unsupported_contract_version",
       "지원하는 contract_version은 1이에요"},
      {"unknown action", none, console_request("delete"), "unknown_action", "지원하지 않는 action입니다: delete"},
      {"missing action", none, Json{{"contract_version", 1}}, "unknown_action", "지원하지 않는 action입니다: None"},
      {"status without provider", none, console_request("status", Json()), "invalid_request",
       "지원하지 않는 provider이에요 (지원: ('kis', 'kiwoom', 'toss'))"},
      {"describe with unknown provider", none, console_request("describe_providers", "hanweb"), "invalid_request",
       "지원하지 않는 provider이에요 (지원: ('kis', 'kiwoom', 'toss'))"},
      {"hidden provider", none, console_request("status", "toss"), "provider_not_public",
       "고객용 버전에서 제공하지 않는 연결이에요"},
      {"bad profile", none, console_request("switch_profile", "kis", {{"profile", "paper"}}), "invalid_request",
       "profile이 올바르지 않아요"},
      {"toss demo", none, console_request("disconnect_profile", "toss", {{"profile", "demo"}}), "invalid_request",
       "profile이 올바르지 않아요"},
      {"no credentials", none, console_request("verify", "kis", {{"profile", "real"}}), "invalid_request",
       "credentials.app_key, credentials.app_secret이(가) 필요해요"},
      {"blank secret", none,
       console_request("verify", "kiwoom", {{"profile", "real"}, {"credentials", {{"app_key", "a"}, {"secret_key", " "}}}}),
       "invalid_request", "credentials.app_key, credentials.secret_key이(가) 필요해요"},
      {"no test for provider", [](DispatchRig& t) { t.script.verdicts = std::nullopt; },
       console_request("verify", "kis", with(Json{{"profile", "real"}}, creds)), "verifier_unavailable",
       "한국투자증권 연결 시험 기능이 아직 활성화되지 않았어요"},
      {"ip refused", [](DispatchRig& t) { t.script.verdicts = Json{{"auth", "ip_not_allowed"}}; },
       console_request("verify", "kis", with(Json{{"profile", "real"}}, creds)), "ip_not_allowed",
       "허용 IP 목록에 없는 IP에서 호출했어요. 증권사 설정 화면에서 현재 PC의 IP를 허용 IP로 등록한 후 다시 시도하세요."},
      {"keys refused", [](DispatchRig& t) { t.script.verdicts = Json{{"auth", "credential_invalid"}}; },
       console_request("verify_and_save", "kis", with(Json{{"profile", "real"}}, creds)), "credential_invalid",
       "인증에 실패했어요. 키를 다시 확인하세요."},
      {"auth absent", [](DispatchRig& t) { t.script.verdicts = Json{{"kr_intraday", "available"}}; },
       console_request("verify", "kis", with(Json{{"profile", "real"}}, creds)), "credential_invalid",
       "인증에 실패했어요. 키를 다시 확인하세요."},
      {"profile not stored", none, console_request("switch_profile", "kis", {{"profile", "demo"}}),
       "profile_not_configured", "프로필 demo이(가) 설정되어 있지 않아요"},
      {"bad mode", none, console_request("set_data_source_mode", "kis", {{"mode", "fast"}}), "invalid_request",
       "data_source_mode가 올바르지 않아요"},
      {"absent mode", none, console_request("set_data_source_mode", "kis"), "invalid_request",
       "data_source_mode가 올바르지 않아요"},
      {"primary unverified", none, console_request("set_primary_provider", "kiwoom"), "provider_not_verified",
       "검증된 연결이 있는 공급자만 주 사용 증권사로 지정할 수 있어요."},
      {"profile keys kept",
       [](DispatchRig& t) {
         // The profile has to be stored first: only then is there a key whose removal the keychain
         // can refuse on the next line.
         t.bench.connect("kis", "real");
         t.bench.keychain->fail(KeychainOp::Remove);
       },
       console_request("disconnect_profile", "kis", {{"profile", "real"}}), "keychain_unavailable",
       "자격 증명을 삭제할 수 없어요. 프로필은 비활성 상태로 남았고 다음 시도에서 정리를 재개해요."},
      {"locked keychain", [](DispatchRig& t) { t.bench.keychain->fail_everything("KeychainLocked"); },
       console_request("status"), "keychain_unavailable",
       "자격 증명 저장소를 읽을 수 없어요: 자격 증명 저장소(키체인)가 잠겨 있어요(KeychainLocked). 키체인 잠금을 푼 뒤 다시 시도하세요."},
      // no keychain at all: what is missing, in one speech level
      {"no keychain, status", [](DispatchRig& t) { t.bench.keychain->fail_everything("KeychainUnavailable"); },
       console_request("status"), "keychain_unavailable",
       "자격 증명 저장소를 읽을 수 없어요: 자격 증명 저장소(키체인)를 쓸 수 없어요(KeychainUnavailable). 이 데스크톱 세션에는 "
       "Secret Service 키체인(GNOME Keyring, KWallet 등)이 실행 중이지 않아요. 데스크톱에 로그인해 키체인이 실행된 뒤 다시 "
       "시도하세요."},
      {"no keychain, save", [](DispatchRig& t) { t.bench.keychain->fail_everything("KeychainUnavailable"); },
       console_request("verify_and_save", "kis", with(Json{{"profile", "real"}}, creds)), "keychain_unavailable",
       "자격 증명 저장소(키체인)에 저장할 수 없어 연결 시험을 하지 않았어요: 자격 증명 저장소(키체인)를 쓸 수 "
       "없어요(KeychainUnavailable). 이 데스크톱 세션에는 Secret Service 키체인(GNOME Keyring, KWallet 등)이 실행 중이지 "
       "않아요. 데스크톱에 로그인해 키체인이 실행된 뒤 다시 시도하세요."},
      {"save refused", [](DispatchRig& t) { t.bench.keychain->fail(KeychainOp::Write, {}, "KeychainLocked"); },
       console_request("verify_and_save", "kis", with(Json{{"profile", "real"}}, creds)), "keychain_unavailable",
       "자격 증명 저장소(키체인)에 저장할 수 없어 연결 시험을 하지 않았어요: 자격 증명 저장소(키체인)가 잠겨 있어요(KeychainLocked). 키체인 잠금을 푼 뒤 다시 시도하세요."},
      {"no libsecret", [](DispatchRig& t) { t.bench.keychain->fail_everything("KeychainLibraryMissing"); },
       console_request("verify_and_save", "kis", with(Json{{"profile", "real"}}, creds)), "keychain_unavailable",
       KEYCHAIN_LIBRARY_MISSING.data()},
      {"no libsecret, status", [](DispatchRig& t) { t.bench.keychain->fail_everything("KeychainLibraryMissing"); },
       console_request("status"), "keychain_unavailable", KEYCHAIN_LIBRARY_MISSING.data()},
  };
  for (const auto& row : rows) {
    // A new rig for each row, since several rows leave the keychain failing or the script without
    // verdicts, and that would change the result of the rows after them.
    DispatchRig rig;
    row.arrange(rig);
    // Taken after arrange, because arranging may itself connect a profile and write the state
    // file. Taken earlier, the snapshot would blame that write on the request.
    const std::string before = dispatch_state_bytes(rig.bench);
    const Json answer = rig.handle(row.request);
    // The whole answer is compared, so a refusal that carries one member too many fails as well.
    // The row's name and the full answer are printed to find the row at fault.
    EXPECT_EQ(answer, _error(row.code, row.message)) << row.name << ": " << answer.dump();
    // a save that could not be stored never spends a connection test
    if (std::string(row.code) == "keychain_unavailable") {
      // Covers the save rows above all: with the keychain failing, the refusal has to come before
      // the verifier is called, so the list of recorded calls stays empty.
      EXPECT_TRUE(rig.script.calls.empty()) << row.name;
    }
    EXPECT_EQ(dispatch_keys(answer), (std::vector<std::string>{"ok", "contract_version", "error"})) << row.name;
    // refusals change nothing (a keychain failure may leave work journalled)
    if (std::string(row.code) != "keychain_unavailable") {
      // Compares bytes and not parsed content, so even a rewrite with equal values but another
      // layout counts as a change.
      EXPECT_EQ(dispatch_state_bytes(rig.bench), before) << row.name;
    }
  }
}

// A hidden provider can be cleaned up but not used. Reading its status, testing keys and making it
// primary are refused, while both disconnects and recover_cleanup succeed, even with nothing
// stored for it. That way keys saved while the switch was on can still be removed after it is
// turned off.
TEST(Dispatch, HiddenBrokerOnlyCleanedUp) {
  EnvGuard experimental(kDispatchExperimental, nullptr);
  DispatchRig rig;
  const Json toss_creds{{"client_id", "CID"}, {"client_secret", "CSEC"}};
  for (const Json& request : {console_request("status", "toss"),
                              console_request("verify", "toss", {{"profile", "real"}, {"credentials", toss_creds}}),
                              console_request("set_primary_provider", "toss")}) {
    EXPECT_EQ(rig.handle(request)["error"]["code"], "provider_not_public") << request.dump();
  }
  // The verify request among the three carried complete credentials, so an empty call list shows
  // that it was refused for its provider before any connection test.
  EXPECT_TRUE(rig.script.calls.empty());
  for (const Json& request : {console_request("disconnect_profile", "toss", {{"profile", "real"}}),
                              console_request("disconnect_provider", "toss"), console_request("recover_cleanup", "toss")}) {
    const Json answer = rig.handle(request);
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    // The cleanup answers still carry a status for toss, although asking for that status directly
    // is refused.
    EXPECT_EQ(answer["status"]["provider"], "toss");
  }
  // Declared after the first guard and so destroyed before it. From here on the same rig sees the
  // switch on, which shows that the variable is read per request and not once when the service is
  // built.
  EnvGuard on(kDispatchExperimental, "1");
  EXPECT_EQ(rig.handle(console_request("status", "toss"))["ok"], true);
}

// The list of providers follows the switch between two requests to one rig: kis and kiwoom when it
// is off, toss added at the end when it is on.
TEST(Dispatch, DescribeProvidersFollowsTheExperimentalSwitch) {
  DispatchRig rig;
  // Asks for the list under whatever the variable holds at the moment of the call, checks the
  // answer's shape, and returns the provider ids in the order given. It captures the rig by
  // reference, so both blocks below query the same service.
  auto ids = [&] {
    const Json answer = rig.handle(console_request("describe_providers"));
    EXPECT_EQ(dispatch_keys(answer), (std::vector<std::string>{"ok", "contract_version", "action", "providers"}));
    std::vector<std::string> out;
    for (const auto& p : answer["providers"]) out.push_back(p["provider_id"]);
    return out;
  };
  {
    // Each guard has its own block, so this one is gone before the next sets the variable to "1".
    EnvGuard off(kDispatchExperimental, nullptr);
    EXPECT_EQ(ids(), (std::vector<std::string>{"kis", "kiwoom"}));
  }
  {
    EnvGuard on(kDispatchExperimental, "1");
    EXPECT_EQ(ids(), (std::vector<std::string>{"kis", "kiwoom", "toss"}));
    // The provider in the request is validated but does not filter: asking with kiwoom still
    // returns the public description of the whole registry. An unknown name is refused, as the
    // table of refusals shows.
    const Json answer = rig.handle(console_request("describe_providers", "kiwoom"));
    EXPECT_EQ(answer["providers"], market_data::describe_public(connections::registry()));
    for (const auto& entry : answer["providers"]) {
      std::vector<std::string> keys = dispatch_keys(entry);
      // Has to stop the test here: with fewer than two keys, keys.end() - 2 on the next line would
      // point before the start of the vector.
      ASSERT_GE(keys.size(), 2u);
      // Only the last two members are pinned. Members added earlier in an entry pass; one added
      // after evidence_groups fails.
      EXPECT_EQ(std::vector<std::string>(keys.end() - 2, keys.end()),
                (std::vector<std::string>{"evidence_contract_version", "evidence_groups"}));
    }
  }
}

// Sends the same credentials through verify and verify_and_save and compares what each leaves
// behind. Later steps reuse the rig to cover a missing verifier, one that throws, and one that
// returns warnings.
TEST(Dispatch, VerifyStoresNothingAndVerifyAndSaveStores) {
  EnvGuard experimental(kDispatchExperimental, nullptr);
  DispatchRig rig;
  // Only auth has to be "ok" for a save. Both intraday verdicts are "unavailable" here, and the
  // profile is still stored, with those verdicts kept as its capabilities.
  rig.script.verdicts = Json{{"auth", "ok"}, {"kr_intraday", "unavailable"}, {"us_intraday", "unavailable"}};
  const Json fields{{"profile", "demo"}, {"credentials", kis_credentials()}};
  const Json checked = rig.handle(console_request("verify", "kis", fields));
  EXPECT_EQ(checked["ok"], true) << checked.dump();
  EXPECT_EQ(dispatch_keys(checked), (std::vector<std::string>{"ok", "contract_version", "action", "status", "verification"}));
  EXPECT_TRUE(rig.bench.keychain->entries().empty());
  // Not even an empty state file may appear: a check that stores nothing must leave the home as it
  // found it.
  EXPECT_FALSE(std::filesystem::exists(rig.bench.home() / "broker_state.json"));
  // The status in a verify answer describes what is stored, not what was just tested, so the
  // profile stays unconfigured although its test passed.
  EXPECT_EQ(checked["status"]["profiles"]["demo"]["configured"], false);

  const Json saved = rig.handle(console_request("verify_and_save", "kis", fields));
  EXPECT_EQ(saved["verification"], checked["verification"]);
  // The script's verdicts come back unchanged in the answer, and the same object is what status
  // later shows for the profile under capability_results.
  EXPECT_EQ(saved["verification"], *rig.script.verdicts);
  EXPECT_EQ(saved["status"]["profiles"]["demo"]["configured"], true);
  EXPECT_EQ(saved["status"]["capability_results"]["demo"], *rig.script.verdicts);
  EXPECT_EQ(rig.bench.keychain->entries().size(), 1u);
  // One call per request: saving runs its own connection test, does not rely on the earlier
  // verify, and does not test twice.
  EXPECT_EQ(rig.script.calls, (std::vector<std::pair<std::string, std::string>>{{"kis", "demo"}, {"kis", "demo"}}));
  // The answer is searched as text, so a secret would be found at any depth and under any member
  // name.
  EXPECT_EQ(saved.dump().find("APPSECRET-ONE"), std::string::npos);

  // no verifier at all, and a test that raises
  EXPECT_EQ(handle_request(console_request("verify", "kis", fields), &rig.bench.service),
            _error("verifier_unavailable", "연결 시험 기능이 아직 활성화되지 않았어요"));
  // Throws from inside the connection test. The exception must not leave handle_request: it
  // becomes an internal_error answer whose message is the exception's text followed by its type in
  // brackets.
  const Verifier raising = [](const std::string&, const std::string&, const connections::SecretPayload&) -> std::optional<Json> {
    throw RuntimeError("시험 실패");
  };
  EXPECT_EQ(handle_request(console_request("verify", "kis", fields), &rig.bench.service, raising),
            _error("internal_error", "시험 실패 (RuntimeError)"));

  // a test's warning reaches the answer, never the stored verdicts
  rig.script.verdicts = Json{{"auth", "ok"}, {"kr_intraday", "unverified"}, {"us_intraday", "unverified"},
                             {"warnings", Json::array({"한 번만"})}};
  // The profile is already saved, so this request replaces its keys. The script's warnings member
  // travels inside the verdicts and has to be lifted out to the top of the answer before they are
  // reported or stored.
  const Json warned = rig.handle(console_request("verify_and_save", "kis", fields));
  EXPECT_EQ(warned["warnings"], Json::array({"한 번만"}));
  EXPECT_FALSE(warned["verification"].contains("warnings"));
  // Read from the state file and not from the answer, because a warning left in the stored
  // capabilities would come back with every later status.
  EXPECT_FALSE(rig.bench.state()["providers"]["kis"]["profiles"]["demo"]["capabilities"].contains("warnings"));
}

// A test that got no token has not tested the keys: neither a success nor "keys refused", and
// nothing is saved. The answer carries the verdicts and the test's reason, in its message too.
TEST(Dispatch, ATestThatGotNoTokenSaysSoAndSavesNothing) {
  EnvGuard experimental(kDispatchExperimental, nullptr);
  // What the answer must show as its verification. The script gets the same verdicts plus two more
  // members, so the comparison below also proves that those two are taken out again.
  const Json untested{{"auth", "unverified"}, {"kr_intraday", "unverified"}, {"us_intraday", "unverified"}};
  // The expected message is built from parts: the provider's display name, this sentence, the note
  // about saving, and the test's own reason. For verify on kis it is name + said + why. The two
  // verify_and_save rows put kept before why, because only a save has to explain what became of
  // the keys.
  const std::string said = "에서 접근 토큰을 받지 못해 키를 시험하지 못했어요(키가 맞는지는 확인되지 않았어요). ";
  const std::string kept = "시험하지 못한 키는 저장하지 않았고, 저장돼 있던 키는 그대로예요. ";
  const std::string why = "토큰 발급 요청에 증권사 서버가 답하지 않았어요: 연결이 거부됐어요 (ConnectError). …";
  // The script's untested member decides the code: "no_token" is answered as broker_unreachable
  // and "rate_limited" as rate_limited. The message takes the same shape for both.
  struct Row {
    const char* action;
    const char* provider;
    Json credentials;
    const char* untested;
    const char* code;
    std::string message;
  } rows[] = {
      {"verify", "kis", kis_credentials(), "no_token", "broker_unreachable", "한국투자증권" + said + why},
      {"verify_and_save", "kis", kis_credentials(), "rate_limited", "rate_limited", "한국투자증권" + said + kept + why},
      {"verify_and_save", "kiwoom", Json{{"app_key", "k"}, {"secret_key", "s"}}, "no_token", "broker_unreachable",
       "키움증권" + said + kept + why},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.action) + " " + row.provider);
    DispatchRig rig;
    // the profile's verified keys stay as they were
    rig.bench.connect("kis", "real", kis_credentials("K2", "S2"));
    // Taken after connect, so it holds the verified K2 profile. A save that replaced or dropped
    // that profile would change these bytes.
    const std::string before = dispatch_state_bytes(rig.bench);
    // A copy of the entries from before the request. The state file alone would not show a new key
    // written to the keychain and then left there.
    const auto entries = rig.bench.keychain->entries();
    // Set only after the bench has connected, then extended by the next two lines with the reason
    // and the kind of failure.
    rig.script.verdicts = untested;
    (*rig.script.verdicts)["warnings"] = Json::array({why});
    (*rig.script.verdicts)["untested"] = row.untested;
    const Json answer =
        rig.handle(console_request(row.action, row.provider, {{"profile", "real"}, {"credentials", row.credentials}}));
    // Unlike other refusals, this one carries verification and warnings beside the error, so a
    // caller can show which verdicts are open as well as why.
    EXPECT_EQ(dispatch_keys(answer), (std::vector<std::string>{"ok", "contract_version", "error", "verification", "warnings"}));
    EXPECT_EQ(answer["ok"], false);
    EXPECT_EQ(answer["error"], (Json{{"code", row.code}, {"message", row.message}}));
    // Equal to the bare verdicts: neither warnings nor untested may remain inside verification.
    EXPECT_EQ(answer["verification"], untested);
    EXPECT_EQ(answer["warnings"], Json::array({why}));
    EXPECT_EQ(dispatch_state_bytes(rig.bench), before);
    EXPECT_EQ(rig.bench.keychain->entries(), entries);
  }
}

// An action that changes something answers with the new status. The second half breaks keychain
// reads, to show that a failed status read after a change does not turn the change into an error.
TEST(Dispatch, ChangesAnswerWithStatusAndFallBackToMinimal) {
  EnvGuard experimental(kDispatchExperimental, nullptr);
  DispatchRig rig;
  rig.bench.connect("kis", "real");
  // Two stored profiles are needed, since switching to a profile that is not stored is refused
  // with profile_not_configured.
  rig.bench.connect("kis", "demo", kis_credentials("K2", "S2"));
  const Json switched = rig.handle(console_request("switch_profile", "kis", {{"profile", "real"}}));
  EXPECT_EQ(dispatch_keys(switched), (std::vector<std::string>{"ok", "contract_version", "action", "status"}));
  EXPECT_EQ(switched["status"]["active_profile"], "real");
  EXPECT_EQ(rig.handle(console_request("set_primary_provider", "kis"))["ok"], true);

  // the status re-read fails after the change: the change stands, minimal status and warning
  rig.bench.keychain->fail(KeychainOp::Read);
  // The switch is recorded in the state file and needs no keychain read; only the status that
  // follows does. So the request succeeds with ok true, a reduced status and a warning.
  const Json answer = rig.handle(console_request("switch_profile", "kis", {{"profile", "demo"}}));
  EXPECT_EQ(dispatch_keys(answer),
            (std::vector<std::string>{"ok", "contract_version", "action", "status", "status_unavailable", "warnings"}));
  EXPECT_EQ(answer["ok"], true);
  // minimal_status is asked after the request, so it already reflects the switch to demo. It works
  // while keychain reads fail, which is what makes it fit as the fallback.
  EXPECT_EQ(answer["status"], rig.bench.service.minimal_status("kis"));
  EXPECT_EQ(answer["status"]["active_profile"], "demo");
  EXPECT_EQ(answer["warnings"],
            Json::array({"변경은 저장됐지만 상태 재조회에 실패했어요. 자격 증명 저장소를 읽을 수 없어 최소 상태만 반환해요."}));
  // A plain status request has no change to report, so the same read failure is a refusal here and
  // not a warning.
  EXPECT_EQ(rig.handle(console_request("status"))["error"]["code"], "keychain_unavailable");
  // verify saved nothing, so its warning says nothing was
  const Json verified = rig.handle(console_request("verify", "kis", {{"profile", "real"}, {"credentials", kis_credentials()}}));
  // The connection test needs no stored key, so verify still completes while reads fail. Its
  // warning leaves out the opening words saying that a change was saved.
  EXPECT_EQ(verified["status_unavailable"], true);
  EXPECT_EQ(verified["warnings"], Json::array({"상태 재조회에 실패했어요. 자격 증명 저장소를 읽을 수 없어 최소 상태만 반환해요."}));
  const Json mode = rig.handle(console_request("set_data_source_mode", "kiwoom", {{"mode", "broker_first"}}));
  EXPECT_EQ(mode["status_unavailable"], true);
  EXPECT_EQ(mode["status"]["provider"], "kiwoom");
  // The request names kiwoom and is answered with kiwoom's status, but the mode sits at the top
  // level of the state: it applies to the whole home and not to one provider.
  EXPECT_EQ(rig.bench.state()["data_source_mode"], "broker_first");
}

// Runs recover_cleanup three times over one journalled key: while the keychain still refuses,
// after it works again, and once more with nothing left. All are answers and not errors; failures
// are listed in recovered.failed.
TEST(Dispatch, RecoverCleanupReportsFailuresAsSuccess) {
  EnvGuard experimental(kDispatchExperimental, nullptr);
  DispatchRig rig;
  rig.bench.connect("kis", "real");
  rig.bench.keychain->fail(KeychainOp::Remove);
  const Json kept = rig.handle(console_request("disconnect_provider"));
  // Taken after the failed disconnect, which has already written its journal entry and disabled
  // the provider. The comparison below therefore measures only what the recovery attempt itself
  // changes.
  const Json generations = rig.bench.state();
  const Json answer = rig.handle(console_request("recover_cleanup"));
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(dispatch_keys(answer),
            (std::vector<std::string>{"ok", "contract_version", "action", "status", "recovered", "keychain_unnamed"}));
  // The key is still in the keychain, yet it is not unnamed: the journal in the state file still
  // refers to it, so it belongs under failed.
  EXPECT_EQ(answer["keychain_unnamed"], Json::array());
  EXPECT_EQ(answer["recovered"]["removed"], Json::array());
  // the one slot, once; the failed attempt moved no generation
  ASSERT_EQ(answer["recovered"]["failed"].size(), 1u);
  EXPECT_EQ(answer["recovered"]["failed"][0]["provider"], "kis");
  // The whole state is compared, so a retry that fails must leave generations and journal alone.
  // Repeated attempts against a locked keychain then cause no change for other readers of the
  // state.
  EXPECT_EQ(rig.bench.state(), generations);
  rig.bench.keychain->clear_failures();
  const Json done = rig.handle(console_request("recover_cleanup"));
  EXPECT_FALSE(done["recovered"]["removed"].empty());
  EXPECT_EQ(done["recovered"]["failed"], Json::array());
  const Json empty{{"removed", Json::array()}, {"failed", Json::array()}};
  // Another run finds nothing to do and reports two empty lists: the entry settled by the second
  // run is not reported again.
  EXPECT_EQ(rig.handle(console_request("recover_cleanup"))["recovered"], empty);
  EXPECT_TRUE(rig.bench.keychain->entries().empty());
}

// A lost state file names nothing, and so nothing is deleted: disconnect_provider and
// recover_cleanup report the provider's items of this home, with no secret, and a warning that
// says why they were left and how to remove them. (A damaged one is unreadable instead: see
// NothingIsDeletedUnlessTheLockIsHeldAndTheStateRead.)
TEST(Dispatch, LostStateFileDeletesNoKeyAndReportsThem) {
  EnvGuard experimental(kDispatchExperimental, nullptr);
  // Both actions get the same checks, each on its own rig, because they reach the same rule from
  // different code paths: a key is deleted only when the state file names it.
  for (const char* action : {"disconnect_provider", "recover_cleanup"}) {
    SCOPED_TRACE(action);
    DispatchRig rig;
    rig.bench.connect("kis", "real");
    rig.bench.connect("kis", "demo", kis_credentials("K2", "S2"));
    connections::TokenStore(rig.bench.keychain).save("kis", "real", "00112233aabbccdd", Secret("T"), 4e9);
    // An item of another provider. It must survive, and it must also be missing from the report:
    // four items are in the keychain, but only the three of kis are listed.
    rig.bench.connect("kiwoom", "real", Json{{"app_key", "KW"}, {"secret_key", "KS"}});
    const auto keys = rig.bench.keychain->entries();
    // Removed after the keys are stored, so the keychain is full while nothing names its items any
    // more.
    std::filesystem::remove(rig.bench.home() / "broker_state.json");
    // Drops the calls recorded during setup, so the check for removals looks at the request alone.
    rig.bench.keychain->clear_calls();
    const Json answer = rig.handle(console_request(action));
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    EXPECT_EQ(rig.bench.keychain->entries(), keys);
    // Equal entries would also result from a removal that was tried and failed. Looking at the
    // recorded calls shows that none was even attempted.
    for (const auto& call : rig.bench.keychain->calls()) EXPECT_NE(call.op, KeychainOp::Remove) << call.user;
    const Json& left = answer["keychain_unnamed"];
    ASSERT_EQ(left.size(), 3u) << answer.dump();
    // Gathered into a set because the order of the report is not part of the rule. The size check
    // before it catches a duplicate, which a set would hide.
    std::set<std::string> entries;
    for (const auto& item : left) {
      EXPECT_EQ(item["provider"], "kis");
      entries.insert(item["entry"].get<std::string>() + " " + item["profile"].get<std::string>());
    }
    EXPECT_EQ(entries, (std::set<std::string>{"credentials real", "credentials demo", "token real"}));
    const std::string text = answer.dump();
    // The third value is not a key but the part of the token item's name that follows the profile.
    // The report leaves it out too and gives only the provider, profile and kind of entry.
    for (const char* secret : {"K2", "S2", "00112233aabbccdd"}) EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    EXPECT_EQ(answer["warnings"].back(),
              "이 홈의 연결 상태 파일(broker_state.json)이 가리키지 않는 키체인 항목 3개는 지우지 않고 남겨 두었어요"
              "(keychain_unnamed). 옮기거나 복사한 다른 홈이 쓰는 키일 수 있어요. 필요 없는 항목이면 README의 Removing a "
              "connection 안내대로 직접 지우세요.");
  }
}

// Items like this home's own, under names the readable state does not hold (another reference,
// a token of other keys), outlive every deleting action: a save that retires a slot, a
// profile's and a provider's disconnect, a recovery. The provider's disconnect names them.
TEST(Dispatch, EveryDeletingActionLeavesWhatTheStateDoesNotName) {
  EnvGuard experimental(kDispatchExperimental, nullptr);
  DispatchRig rig;
  rig.bench.connect("kis", "real");
  rig.bench.connect("kis", "demo", kis_credentials("K2", "S2"));
  // Named like a real credential item, provider:profile:reference, but with a reference the state
  // does not hold. It shares provider and profile with the connected one, so code that deleted by
  // prefix would take it along.
  rig.bench.keychain->put("priceloom-broker-kis", "kis:real:rOTHER", R"({"v": 1, "fields": {"app_key": "K9", "app_secret": "S9"}})");
  // Token items are named profile:suffix under a service of their own. This suffix belongs to no
  // stored keys, so the token counts as unnamed even though profile real exists.
  rig.bench.keychain->put("priceloom-broker-token-kis", "real:fedcba9876543210", "{}");
  // Looks at both planted items directly in the keychain. It runs after each request, so a loss is
  // pinned to the action that caused it.
  auto planted = [&] {
    return rig.bench.keychain->peek("priceloom-broker-kis", "kis:real:rOTHER").has_value() &&
           rig.bench.keychain->peek("priceloom-broker-token-kis", "real:fedcba9876543210").has_value();
  };
  // The order is part of the test: the save retires the old slot of real, the next request removes
  // demo, and the provider's disconnect comes last because its answer is the one examined after
  // the loop.
  const std::vector<Json> requests{
      console_request("verify_and_save", "kis", {{"profile", "real"}, {"credentials", kis_credentials("K3", "S3")}}),
      console_request("disconnect_profile", "kis", {{"profile", "demo"}}), console_request("recover_cleanup"),
      console_request("disconnect_provider")};
  Json answer;
  for (const Json& request : requests) {
    answer = rig.handle(request);
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    EXPECT_TRUE(planted()) << request["action"];
  }
  // Exactly the two planted items remain, so the requests also removed everything the state did
  // name; leaving all keys in place would fail here.
  EXPECT_EQ(rig.bench.keychain->entries().size(), 2u);
  // The credential item reports its reference, which can be read from its name. The token item's
  // name holds none, so its credential_ref is null.
  EXPECT_EQ(answer["keychain_unnamed"],
            Json::array({Json{{"provider", "kis"}, {"profile", "real"}, {"credential_ref", "rOTHER"}, {"entry", "credentials"}},
                         Json{{"provider", "kis"}, {"profile", "real"}, {"credential_ref", nullptr}, {"entry", "token"}}}));
}

// Failures outside the actions' own answers: the Korean message, never a bare type name.
TEST(Dispatch, InternalErrorsSayWhatFailed) {
  // The program's own exception types carry text meant for the user, so that text is kept and the
  // type is added in brackets.
  EXPECT_EQ(internal_error_message(StateLockTimeout("다른 작업이 파일을 쓰고 있어요. 잠시 후 다시 시도해 주세요.")),
            "다른 작업이 파일을 쓰고 있어요. 잠시 후 다시 시도해 주세요. (StateLockTimeout)");
  // A filesystem error is rebuilt from its parts: both paths and the system's reason, without the
  // operation name "rename". An error with one path would have just that one to show.
  EXPECT_EQ(internal_error_message(std::filesystem::filesystem_error(
                "rename", "/h/.broker_state_x.tmp", "/h/broker_state.json", std::make_error_code(std::errc::is_a_directory))),
            "파일을 읽거나 쓰지 못했어요: /h/.broker_state_x.tmp, /h/broker_state.json (Is a directory)");
  // another error's text may hold anything: only its kind is named
  EXPECT_EQ(internal_error_message(std::runtime_error("APPSECRET")), "예상하지 못한 오류가 생겼어요 (Exception)");

  EnvGuard experimental(kDispatchExperimental, nullptr);
  // Puts a folder where a file is expected, which makes opening it fail whatever the user's
  // permissions are. The state file and its lock give different codes, so a caller can tell what
  // to repair.
  struct Row {
    const char* name;
    const char* folder;  // made a folder where a file belongs
    const char* code;
  } rows[] = {{"state file", "broker_state.json", "state_unreadable"}, {"lock file", ".broker_state.lock", "lock_unavailable"}};
  for (const auto& row : rows) {
    DispatchRig rig;
    // Needs no connected provider: set_data_source_mode has to lock and read the state before it
    // can write, and stops there.
    std::filesystem::create_directories(rig.bench.home() / row.folder);
    const Json answer = rig.handle(console_request("set_data_source_mode", "kis", {{"mode", "auto"}}));
    EXPECT_EQ(answer["error"]["code"], row.code) << row.name;
    const std::string message = answer["error"]["message"];
    // A fragment of a Korean sentence ending. It separates a readable message from a bare type
    // name or a raw system text without fixing the wording.
    EXPECT_NE(message.find("어요"), std::string::npos) << row.name << ": " << message;
    EXPECT_NE(message.find((rig.bench.home() / row.folder).string()), std::string::npos) << row.name << ": " << message;
  }
}

// Each stage of a provider's disconnection: keys, minute-bar cache, evidence cache.
TEST(Dispatch, DisconnectProviderStopsAtTheFailedStage) {
  EnvGuard experimental(kDispatchExperimental, nullptr);
  namespace fs = std::filesystem;
  // One row per point at which the disconnect can stop. keys fixes all the answer's members and
  // their order, extras fixes the values of some, and the two flags say which cache folders must
  // be gone afterwards.
  struct Stage {
    const char* name;
    const char* broken;  // folder made a symbolic link ("" none; "keys": the keychain refuses)
    const char* code;
    std::vector<std::string> keys;
    Json extras;
    bool bars_gone;
    bool evidence_gone;
  };
  // The stages run in order: keys, minute bars, evidence. In the evidence row the first two have
  // succeeded, so credentials_removed and cache_removed are true, flow_vault_removed is false, and
  // only the minute bars are gone. In the keys row nothing later has started, so both caches are
  // still there.
  const std::vector<Stage> stages = {
      {"keys", "keys", "keychain_unavailable",
       {"ok", "contract_version", "error", "provider_disabled", "cleanup_required", "status"},
       Json{{"provider_disabled", true}, {"cleanup_required", true}}, false, false},
      {"minute bars", "market_data", "cache_cleanup_failed",
       {"ok", "contract_version", "error", "credentials_removed", "cache_removed", "cache_error", "status"},
       Json{{"credentials_removed", true}, {"cache_removed", false}, {"cache_error", "ValueError"}}, false, false},
      {"evidence", "market_evidence", "flow_vault_cleanup_failed",
       {"ok", "contract_version", "error", "credentials_removed", "cache_removed", "flow_vault_removed", "cache_error",
        "status"},
       Json{{"credentials_removed", true}, {"cache_removed", true}, {"flow_vault_removed", false}, {"cache_error", "ValueError"}},
       true, false},
      {"all", "", "", {"ok", "contract_version", "action", "status", "cache_removed", "flow_vault_removed", "keychain_unnamed"},
       Json{{"cache_removed", true}, {"flow_vault_removed", true}}, true, true},
  };
  for (const auto& stage : stages) {
    DispatchRig rig;
    rig.bench.connect("kis", "real");
    const fs::path cache = rig.bench.home() / "cache";
    for (const char* folder : {"market_data", "market_evidence"}) {
      // The broken stage gets a symbolic link in place of its provider folder, pointing outside
      // the cache. Cleanup must refuse it, since following the link would delete files that are
      // not the cache's. The other folder gets an ordinary file that cleanup can remove.
      if (std::string(stage.broken) == folder) {
        connections::test::write_bytes(rig.bench.home() / "elsewhere" / folder / "keep.json", "{}");
        fs::create_directories(cache / folder);
        fs::create_directory_symlink(rig.bench.home() / "elsewhere" / folder, cache / folder / "kis");
      } else {
        connections::test::write_bytes(cache / folder / "kis" / "real" / "entry.json", "{}");
      }
    }
    // Set after connect, and only for the first row. In the other rows key removal succeeds, and
    // the caches decide the outcome.
    if (std::string(stage.broken) == "keys") rig.bench.keychain->fail(KeychainOp::Remove);
    const Json answer = rig.handle(console_request("disconnect_provider"));
    EXPECT_EQ(dispatch_keys(answer), stage.keys) << stage.name << ": " << answer.dump();
    // Compares only the members listed in extras. The status and the error's message differ from
    // stage to stage and are left to the other checks.
    for (auto it = stage.extras.begin(); it != stage.extras.end(); ++it) EXPECT_EQ(answer[it.key()], it.value()) << stage.name;
    if (*stage.code) {
      EXPECT_EQ(answer["ok"], false);
      EXPECT_EQ(answer["error"]["code"], stage.code) << stage.name;
      // Even a partial failure carries a status, so the caller can redraw the connection without
      // asking again.
      EXPECT_EQ(answer["status"]["provider"], "kis");
    }
    // the provider is out of use in every case; later stages stay undone after a failure
    const Json state = rig.bench.state();
    // Two end states are accepted: the provider's entry is gone once its keys are removed, or it
    // stays as disabled_pending_cleanup while a key is left. In neither can the provider still be
    // used.
    EXPECT_TRUE(!state["providers"].contains("kis") || state["providers"]["kis"]["lifecycle"] == "disabled_pending_cleanup");
    // Skipped when this folder is the link. kis/real would then be looked up in the link's target,
    // which has only keep.json, so the path would seem to be gone although nothing was deleted.
    if (std::string(stage.broken) != "market_data") {
      EXPECT_EQ(!fs::exists(cache / "market_data" / "kis" / "real"), stage.bars_gone) << stage.name;
    }
    if (std::string(stage.broken) != "market_evidence") {
      EXPECT_EQ(!fs::exists(cache / "market_evidence" / "kis" / "real"), stage.evidence_gone) << stage.name;
    }
    // The file behind the link must survive: cleanup may neither delete through the link nor empty
    // its target.
    if (*stage.broken && std::string(stage.broken) != "keys") {
      EXPECT_TRUE(fs::exists(rig.bench.home() / "elsewhere" / stage.broken / "keep.json"));
    }
  }
  // the minute-bar cache given by the caller is the one emptied
  DispatchRig rig;
  // A second root, separate from the bench's home, so the test can tell which of the two caches
  // was emptied.
  connections::test::TempDir other;
  connections::test::write_bytes(other.path() / "cache" / "market_data" / "kis" / "x.json", "{}");
  // Built from the root and not from the cache folder itself; the file written above shows the
  // cache/market_data/kis path that it covers below that root.
  bars::ProviderCache given(other.path());
  // The empty third argument is the verifier, which a disconnect does not need. The fourth
  // replaces the minute-bar cache that would otherwise come from the service's home.
  EXPECT_EQ(handle_request(console_request("disconnect_provider"), &rig.bench.service, {}, &given)["ok"], true);
  EXPECT_FALSE(fs::exists(other.path() / "cache" / "market_data" / "kis"));
}

}  // namespace
}  // namespace priceloom::console

namespace priceloom::console {
namespace {

// What cannot be read or locked stops every action that would delete a key or rewrite the
// state, before anything is deleted; the answer names the path and the reason.
TEST(Dispatch, NothingIsDeletedUnlessTheLockIsHeldAndTheStateRead) {
  // Crosses each way of spoiling the lock or state file with a list of requests, and checks that
  // nothing moves: not the keychain, not the file, and no connection test is spent.
  EnvGuard experimental(kDispatchExperimental, nullptr);
  namespace fs = std::filesystem;
  // make receives the full path after the bench has connected, so it usually finds an existing
  // file and has to replace or edit it. reason is a fragment that the message must contain beside
  // the path.
  struct Case {
    const char* name;
    const char* file;  // under the home
    std::function<void(const fs::path&)> make;
    const char* code;
    const char* reason;
  };
  // Lock faults and state faults are told apart by code. The state rows go from things that are
  // not a regular file, through files too large or not valid JSON, to valid JSON written by a
  // newer version.
  std::vector<Case> cases{
      {"lock is a folder", ".broker_staging.lock", [](const fs::path& p) { fs::remove(p); fs::create_directory(p); },
       "lock_unavailable", "폴더예요"},
      {"lock is a link", ".broker_staging.lock",
       [](const fs::path& p) { fs::remove(p); fs::create_symlink(p.parent_path() / "x", p); }, "lock_unavailable",
       "심볼릭 링크"},
      {"state is a folder", "broker_state.json", [](const fs::path& p) { fs::remove(p); fs::create_directory(p); },
       "state_unreadable", "일반 파일이 아니에요"},
      {"state is a FIFO", "broker_state.json", [](const fs::path& p) { fs::remove(p); ::mkfifo(p.c_str(), 0600); },
       "state_unreadable", "일반 파일이 아니에요"},
      {"state is too large", "broker_state.json",
       [](const fs::path& p) { connections::test::write_bytes(p, std::string(connections::MAX_STATE_BYTES + 1, ' ')); },
       "state_unreadable", "파일이 너무 커요"},
      {"state links to nothing", "broker_state.json",
       [](const fs::path& p) { fs::remove(p); fs::create_symlink(p.parent_path() / "gone.json", p); }, "state_unreadable",
       "링크가 가리키는 파일이 없어요"},
      // a regular file whose bytes are no state of this build: damaged, or a newer version's
      {"state cut in half", "broker_state.json",
       [](const fs::path& p) {
         // Reads the state that the bench has just written, so the damage is done to a real
         // document and not to an invented one.
         const std::string b = connections::test::read_bytes(p);
         connections::test::write_bytes(p, b.substr(0, b.size() / 2));
       },
       "state_unreadable", "손상된 JSON이에요: "},
      {"state with a byte appended", "broker_state.json",
       [](const fs::path& p) { connections::test::write_bytes(p, connections::test::read_bytes(p) + "x"); },
       "state_unreadable", "손상된 JSON이에요: Extra data: line "},
      {"state with a BOM", "broker_state.json",
       [](const fs::path& p) { connections::test::write_bytes(p, "\xEF\xBB\xBF" + connections::test::read_bytes(p)); },
       "state_unreadable", "UTF-8 BOM"},
      {"state without its last brace", "broker_state.json",
       [](const fs::path& p) {
         const std::string b = connections::test::read_bytes(p);
         // Cuts at the last closing brace, so the text ends after a complete member. The parser
         // then expects a comma or a brace, which is why this row's reason differs from that of
         // the file cut in half.
         connections::test::write_bytes(p, b.substr(0, b.rfind('}')));
       },
       "state_unreadable", "손상된 JSON이에요: Expecting ',' delimiter: line "},
      {"state of a newer version", "broker_state.json",
       [](const fs::path& p) {
         std::string b = connections::test::read_bytes(p);
         // The searched text is exactly 18 characters long, the length passed to replace, and only
         // the digit differs. It depends on the writer putting one space after the colon; without
         // a match, find returns npos and replace throws.
         b.replace(b.find("\"state_version\": 2"), 18, "\"state_version\": 3");
         connections::test::write_bytes(p, b);
       },
       "state_unreadable", "새로운 버전이 쓴 파일이에요: state_version 3"},
  };
  // Runs parallel to cases, with the same index for both. It holds std::string because the reasons
  // of the shapes are put together at run time, and Case::reason is only a pointer that would
  // outlive such a temporary.
  std::vector<std::string> reasons;
  for (const auto& c : cases) reasons.push_back(c.reason);
  // valid JSON whose body cannot be the state, at every depth: the member at fault is named
  auto edited = [](std::function<void(Json&)> change) {
    // Turns a change of the parsed state into a change of the file. The inner function holds its
    // own copy of change, because it is stored in cases and runs long after edited has returned.
    return [change](const fs::path& p) {
      // Loading and dumping again keeps the text valid JSON, so what the request trips over is the
      // content and not the syntax.
      Json state = pyjson::loads(connections::test::read_bytes(p));
      change(state);
      connections::test::write_bytes(p, pyjson::dumps(state));
    };
  };
  // pointer is the JSON pointer of the member that the message must name as the one at fault.
  struct Shape {
    const char* name;
    std::function<void(Json&)> change;
    const char* pointer;
  };
  // Where the version is missing or does not fit the body, /state_version is named and not some
  // member further down. The empty object is the exception: it has no other members to contradict
  // a missing version, and /connection_generation is named instead. The other rows reach down to a
  // single verdict and a single journal entry.
  const std::vector<Shape> shapes{
      {"state_version removed", [](Json& s) { s.erase("state_version"); }, "/state_version"},
      {"state_version misspelt", [](Json& s) { s["state_versoin"] = s["state_version"]; s.erase("state_version"); },
       "/state_version"},
      {"version 1 on a version-2 body", [](Json& s) { s["state_version"] = 1; }, "/state_version"},
      {"state_version removed, connection_generation added",
       [](Json& s) { s.erase("state_version"); s["connection_generation"] = 3; }, "/state_version"},
      {"state_version removed, active_provider added",
       [](Json& s) { s.erase("state_version"); s["active_provider"] = "kis"; }, "/state_version"},
      {"empty object", [](Json& s) { s = Json::object(); }, "/connection_generation"},
      {"providers removed", [](Json& s) { s.erase("providers"); }, "/providers"},
      {"providers a list", [](Json& s) { s["providers"] = Json::array(); }, "/providers"},
      {"a provider a list", [](Json& s) { s["providers"]["kis"] = Json::array(); }, "/providers/kis"},
      {"lifecycle a number", [](Json& s) { s["providers"]["kis"]["lifecycle"] = 42; }, "/providers/kis/lifecycle"},
      {"generation negative", [](Json& s) { s["providers"]["kis"]["generation"] = -1; }, "/providers/kis/generation"},
      {"profiles a list", [](Json& s) { s["providers"]["kis"]["profiles"] = Json::array(); },
       "/providers/kis/profiles"},
      {"a profile null", [](Json& s) { s["providers"]["kis"]["profiles"]["demo"] = nullptr; },
       "/providers/kis/profiles/demo"},
      {"credential_ref a number", [](Json& s) { s["providers"]["kis"]["profiles"]["real"]["credential_ref"] = 7; },
       "/providers/kis/profiles/real/credential_ref"},
      {"credential_ref removed", [](Json& s) { s["providers"]["kis"]["profiles"]["real"].erase("credential_ref"); },
       "/providers/kis/profiles/real/credential_ref"},
      {"verified a text", [](Json& s) { s["providers"]["kis"]["profiles"]["real"]["verified"] = "yes"; },
       "/providers/kis/profiles/real/verified"},
      {"a verdict a number", [](Json& s) { s["providers"]["kis"]["profiles"]["real"]["capabilities"]["auth"] = 1; },
       "/providers/kis/profiles/real/capabilities/auth"},
      {"active profile naming none", [](Json& s) { s["providers"]["kis"]["active_profile"] = "paper"; },
       "/providers/kis/active_profile"},
      {"a journal entry a text", [](Json& s) { s["pending_operations"].push_back("delete"); }, "/pending_operations/0"},
      {"routing_generation removed", [](Json& s) { s.erase("routing_generation"); }, "/routing_generation"},
  };
  for (const auto& shape : shapes) {
    // The reason stays empty here because the check reads reasons[i], which the next line fills.
    // Both lists must grow together, or later cases would be compared with the wrong text.
    cases.push_back(Case{shape.name, "broker_state.json", edited(shape.change), "state_unreadable", ""});
    // The trailing " (" closes the pointer. Without it, a message naming /providers/kis would also
    // satisfy the row that expects /providers.
    reasons.push_back(std::string("항목이 있어요: ") + shape.pointer + " (");
  }
  // Includes requests for kiwoom, which has nothing connected, and the plain verify, which stores
  // nothing. The state belongs to the whole home, so when it cannot be read they are refused as
  // well.
  const std::vector<Json> requests{
      console_request("disconnect_provider"), console_request("disconnect_profile", "kis", {{"profile", "real"}}),
      console_request("recover_cleanup"),
      console_request("verify_and_save", "kis", {{"profile", "real"}, {"credentials", kis_credentials("K2", "S2")}}),
      console_request("verify", "kis", {{"profile", "demo"}, {"credentials", kis_credentials("K2", "S2")}}),
      console_request("verify_and_save", "kiwoom", {{"profile", "real"}, {"credentials", Json{{"app_key", "KW"}, {"secret_key", "KS"}}}}),
      console_request("status"), console_request("switch_profile", "kis", {{"profile", "real"}}),
      console_request("set_data_source_mode", "kis", {{"mode", "auto"}}), console_request("set_primary_provider"),
      console_request("disconnect_provider", "kiwoom"), console_request("recover_cleanup", "kiwoom")};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    for (const auto& request : requests) {
      const std::string action = request["action"];
      // Lock cases run only the disconnects and recover_cleanup, five of the twelve requests. The
      // rest either do not need the staging lock or take it too late for this check.
      const bool lock = std::string(c.code) == "lock_unavailable";
      // only what deletes keys takes the staging lock first; saves lock later
      if (lock && action != "disconnect_provider" && action != "disconnect_profile" && action != "recover_cleanup") continue;
      DispatchRig rig;
      rig.bench.connect("kis", "real");
      rig.bench.connect("kis", "demo", kis_credentials("K3", "S3"));
      connections::TokenStore(rig.bench.keychain).save("kis", "real", "00112233aabbccdd", Secret("T"), 4e9);
      // An item the state does not name. Code that took an unreadable state for an empty one and
      // cleared out the leftovers would delete it.
      rig.bench.keychain->put("priceloom-broker-kis", "kis:real:rStray", "{}");
      // Copied before the file is spoiled and compared after the request, so it holds both
      // profiles, the token and the stray item.
      const auto keys = rig.bench.keychain->entries();
      const fs::path place = rig.bench.home() / c.file;
      c.make(place);
      // Only regular files are read. Opening a FIFO that nobody writes to would block the test,
      // and a folder or a link to nothing has no bytes to compare. In those cases the string stays
      // empty and the last check is skipped.
      const std::string bytes = fs::is_regular_file(place) ? connections::test::read_bytes(place) : "";
      const Json answer = rig.handle(request);
      SCOPED_TRACE(std::string(c.name) + ", " + request.dump());
      EXPECT_EQ(answer["error"]["code"], c.code) << answer.dump();
      const std::string message = answer["error"].value("message", "");
      EXPECT_NE(message.find(place.string()), std::string::npos) << message;
      // Together with the path checked above, this makes the message say both which file is at
      // fault and what is wrong with it.
      EXPECT_NE(message.find(reasons[i]), std::string::npos) << message;
      EXPECT_EQ(rig.bench.keychain->entries(), keys);
      // Matters for verify and the saves, which carry full credentials: the state is read before
      // the broker is contacted.
      EXPECT_TRUE(rig.script.calls.empty());
      if (!bytes.empty()) {
        EXPECT_EQ(connections::test::read_bytes(place), bytes) << "the file is not rewritten";
      }
    }
    // the one action that reads no state
    DispatchRig rig;
    // Connected first, so that describe_providers is asked beside a spoiled file and not in an
    // empty home.
    rig.bench.connect("kis", "real");
    c.make(rig.bench.home() / c.file);
    EXPECT_EQ(rig.handle(console_request("describe_providers"))["ok"], true) << c.name;
  }
}

// Pins the whole message for a state path that is a folder, where the cases above check only
// fragments of it.
TEST(Dispatch, StatusOfAnUnreadableStateNamesTheFile) {
  DispatchRig rig;
  const auto path = rig.bench.home() / "broker_state.json";
  // create_directory makes only the last level, so the rig must already have created its home. No
  // provider is connected, so no state file is in the way.
  std::filesystem::create_directory(path);
  const Json answer = rig.handle(console_request("status"));
  EXPECT_EQ(answer["error"]["code"], "state_unreadable");
  EXPECT_EQ(answer["error"]["message"],
            "연결 상태 파일을 읽을 수 없어요: " + path.string() +
                " (일반 파일이 아니에요(폴더, FIFO, 장치 등)). 파일을 고치거나 옮긴 뒤 다시 시도하세요. 그때까지 키 삭제와 "
                "상태 저장은 하지 않아요.");
}

// A save holding the staging lock past the wait: recover_cleanup does what needs no lock and
// says "busy" with it; an item no state names stays in every case.
TEST(Dispatch, RecoverCleanupBesideALongSaveAnswersBusyWithWhatItDid) {
  EnvGuard experimental(kDispatchExperimental, nullptr);
  DispatchRig rig;
  // Shortens the wait for the staging lock. Two requests below run into the held lock, and each
  // would otherwise wait for the service's normal time before answering busy.
  rig.bench.service.credentials.staging_wait = std::chrono::milliseconds(50);
  rig.bench.connect("kis", "real");
  rig.bench.keychain->fail(KeychainOp::Remove);
  rig.handle(console_request("disconnect_provider"));  // the slot stays journalled
  rig.bench.keychain->clear_failures();
  // Added after the disconnect, so neither the state nor its journal has a reference to it.
  // Finding such items is the part of the recovery that waits for the lock.
  rig.bench.keychain->put("priceloom-broker-kis", "kis:demo:rStray", "{}");
  {
    // Stands in for a save in progress. The lock is released at the end of this block, and the
    // request after it then completes.
    FileLock save(rig.bench.home() / ".broker_staging.lock", std::chrono::seconds(1));
    const Json busy = rig.handle(console_request("recover_cleanup"));
    EXPECT_EQ(busy["ok"], false);
    EXPECT_EQ(busy["error"]["code"], "busy");
    // The journalled key is removed although the answer is busy: the journal names it, so no lock
    // is needed to know that it may go. The answer lists it so that this work is not lost from
    // view.
    ASSERT_EQ(busy["recovered"]["removed"].size(), 1u) << busy.dump();
    EXPECT_EQ(busy["recovered"]["removed"][0]["profile"], "real");
    EXPECT_TRUE(rig.bench.keychain->peek("priceloom-broker-kis", "kis:demo:rStray"));
    // A disconnect is stopped by the same lock even for a provider with nothing connected.
    EXPECT_EQ(rig.handle(console_request("disconnect_provider", "kiwoom"))["error"]["code"], "busy");
  }
  const Json done = rig.handle(console_request("recover_cleanup"));
  EXPECT_EQ(done["ok"], true) << done.dump();
  // With the lock free, the listing runs and reports the stray item, which still stays in the
  // keychain as the count below confirms.
  ASSERT_EQ(done["keychain_unnamed"].size(), 1u);
  EXPECT_EQ(done["keychain_unnamed"][0]["credential_ref"], "rStray");
  EXPECT_EQ(rig.bench.keychain->entries().size(), 1u);
}

// A keychain that cannot even be listed, with nothing saved: nothing to remove, so the
// disconnect succeeds (caches removed) and says it could not look.
TEST(Dispatch, UnlistableKeychainWithNothingSavedIsAWarning) {
  // Nothing is connected, so the keychain has no part in the outcome. Only the minute-bar folder
  // written below gives the disconnect something to remove.
  DispatchRig rig;
  rig.bench.keychain->fail_everything("KeychainUnavailable");
  const auto bars = rig.bench.home() / "cache" / "market_data" / "kis";
  connections::test::write_bytes(bars / "x.json", "{}");
  const Json answer = rig.handle(console_request("disconnect_provider"));
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["cache_removed"], true);
  EXPECT_FALSE(std::filesystem::exists(bars));
  // Kept as a Json string so that std::find can compare it directly with the elements of the
  // warnings array.
  const Json said = "자격 증명 저장소(키체인) 목록을 읽을 수 없어 상태 파일에 없는 항목은 확인하지 못했어요 (KeychainUnavailable).";
  // Searched for and not compared by position, since other warnings may stand beside it, such as
  // the one about the failed status read.
  EXPECT_NE(std::find(answer["warnings"].begin(), answer["warnings"].end(), said), answer["warnings"].end())
      << answer.dump();
  const Json recovered = rig.handle(console_request("recover_cleanup"));
  EXPECT_EQ(recovered["ok"], true) << recovered.dump();
  EXPECT_NE(std::find(recovered["warnings"].begin(), recovered["warnings"].end(), said), recovered["warnings"].end());
  // it changed nothing, so it does not say that a change was saved
  EXPECT_EQ(recovered["status_unavailable"], true);
  // The warning about the status comes first and has the wording without a saved change, the same
  // text verify gives when keychain reads fail.
  EXPECT_EQ(recovered["warnings"][0], "상태 재조회에 실패했어요. 자격 증명 저장소를 읽을 수 없어 최소 상태만 반환해요.");
}

// A cleanup reports as removed only what it removed: a journalled slot that is already gone is
// settled (its entry dropped), not listed.
TEST(Dispatch, RecoverCleanupListsOnlyWhatItRemoved) {
  EnvGuard experimental(kDispatchExperimental, nullptr);
  DispatchRig rig;
  rig.bench.connect("kis", "real");
  rig.bench.connect("kis", "demo", kis_credentials("K2", "S2"));
  // Makes the disconnect fail on purpose, which leaves both profiles' slots in the journal for the
  // recovery to deal with.
  rig.bench.keychain->fail(KeychainOp::Remove);
  EXPECT_EQ(rig.handle(console_request("disconnect_provider"))["ok"], false);
  // Has to come before the direct removal below, which goes through the same keychain and would be
  // refused too.
  rig.bench.keychain->clear_failures();
  // One entry for each profile. The test stops here if that is not so, because everything after it
  // builds on two journalled slots.
  ASSERT_EQ(rig.bench.state()["pending_operations"].size(), 2u);
  // one slot goes behind the program's back
  const std::string demo = "kis:demo:" + rig.bench.state()["providers"]["kis"]["profiles"]["demo"]["credential_ref"].get<std::string>();
  // Uses the item name provider:profile:reference, with the reference taken from the state, which
  // still holds it while the cleanup is pending.
  rig.bench.keychain->remove("priceloom-broker-kis", demo);
  // Two slots are journalled but only real still has an item. The answer lists that one as
  // removed, the demo slot is settled without being listed under removed or failed, and with the
  // journal empty the provider's entry leaves the state.
  const Json answer = rig.handle(console_request("recover_cleanup"));
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  ASSERT_EQ(answer["recovered"]["removed"].size(), 1u) << answer.dump();
  EXPECT_EQ(answer["recovered"]["removed"][0]["profile"], "real");
  EXPECT_EQ(answer["recovered"]["failed"], Json::array());
  EXPECT_EQ(rig.bench.state()["pending_operations"], Json::array());
  EXPECT_FALSE(rig.bench.state()["providers"].contains("kis"));
  EXPECT_TRUE(rig.bench.keychain->entries().empty());
}

}  // namespace
}  // namespace priceloom::console
