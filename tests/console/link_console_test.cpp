/*
 * Runs the broker command in process, with string streams in place of the terminal, and checks
 * exit codes, printed text and what was stored. One harness drives the JSON mode and another the
 * prompts; each keeps its own bench and scripted connection test, so state carries over between
 * runs of one harness but not between harnesses. The script records its calls, which shows whether
 * a refusal came before a connection was tried. In JSON mode, exit code 2 means wrong flags or
 * unreadable input, and 1 a request that was refused or failed. Sent and typed secrets contain
 * marker words that must not turn up in the output.
 */
#include "console/link_console.h"

#include <gtest/gtest.h>

#include <sstream>

#include "console_test_util.h"

namespace priceloom::console {
namespace {

using test::ConsoleBench;
using test::EnvGuard;
using test::ScriptedTest;

// Tests set or unset this explicitly, since the shell running them may have it set and that would
// make toss public.
constexpr const char* kConsoleExperimental = "HARBORLINE_ENABLE_EXPERIMENTAL_BROKERS";

// each run's service on the bench's keychain and home, and the scripted test
Wiring console_wiring(ConsoleBench& bench, ScriptedTest& script) {
  // The lambdas hold references, so the bench and the script must outlive the wiring. With the
  // empty program name, printed commands use plain priceloom-broker.
  return Wiring{[&bench] { return std::make_unique<BrokerService>(bench.keychain, bench.home()); },
                [&script] { return script.verifier(); }, ""};
}

// one run of the command over a memory-keychain service and a scripted connection test
struct ConsoleRun {
  ConsoleBench bench;
  ScriptedTest script;
  std::string out;
  std::string err;
  std::streampos read_up_to = 0;
  // The streams are new for each call while bench and script stay, so a second run on the same
  // object sees the profiles and recorded calls of the first.
  int run(const std::vector<std::string>& args, const std::string& input) {
    std::istringstream in(input);
    std::ostringstream o;
    std::ostringstream e;
    const int code = main(args, in, o, e, console_wiring(bench, script));
    out = o.str();
    err = e.str();
    // Stays 0 only if nothing was read. After reading to the end it is the end position, or -1 if
    // the stream has failed, and both differ from 0.
    read_up_to = in.tellg();
    return code;
  }
  // Parses everything printed, so it suits runs in JSON mode alone; help and prompt text would not
  // parse.
  Json answer() const { return Json::parse(out); }
};

const std::vector<std::string> kJsonFlags = {"--json", "--non-interactive", "--stdin"};

TEST(ConsoleMain, ArgumentsDecideTheMode) {
  EnvGuard experimental(kConsoleExperimental, nullptr);
  // Asks for the provider list, despite the variable's name. It succeeds on a fresh bench with
  // nothing stored.
  const std::string status = R"({"contract_version": 1, "action": "describe_providers", "provider": "kis"})";
  struct Row {
    std::vector<std::string> args;
    int code;
    bool read;
  };
  // The three flags are needed together, in whatever order, and unknown arguments beside them are
  // ignored. With one missing the code is 2.
  const std::vector<Row> rows = {
      {{"--json", "--non-interactive", "--stdin"}, 0, true},
      {{"--stdin", "--json", "--non-interactive", "--verbose"}, 0, true},
      {{"extra", "--non-interactive", "--stdin", "--json"}, 0, true},
      {{"--json", "--stdin"}, 2, false},
      {{"--json", "--non-interactive"}, 2, false},
      {{}, 2, false},
  };
  for (const auto& row : rows) {
    ConsoleRun r;
    EXPECT_EQ(r.run(row.args, status), row.code) << ::testing::PrintToString(row.args);
    // Exactly one line break, and by the next check it is the last character: the answer is a
    // single line that a calling program can read as such.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    EXPECT_EQ(r.out.back(), '\n');
    EXPECT_TRUE(r.err.empty());
    if (!row.read) {
      // The flags are judged before input is touched. Otherwise a call with a flag missing could
      // sit waiting for a terminal.
      EXPECT_EQ(r.read_up_to, 0) << "standard input was read";
      EXPECT_EQ(r.answer(), _error("invalid_request", "--json --non-interactive --stdin 조합이 필요해요"));
    } else {
      EXPECT_EQ(r.answer()["ok"], true);
    }
  }
  // --interactive wins over the JSON flags
  ConsoleRun r;
  // In prompt mode the request line is taken as the answer to the first question. It names no
  // provider, hence 2.
  EXPECT_EQ(r.run({"--json", "--non-interactive", "--stdin", "--interactive"}, status), 2);
  // rfind with position 0 can match only at the start, so this means "begins with".
  EXPECT_EQ(r.out.rfind("증권사 Open API 연결\n", 0), 0u) << r.out;
}

TEST(ConsoleMain, HelpPrintsTheUsageWhereNoRequestIsMeant) {
  EnvGuard experimental(kConsoleExperimental, nullptr);
  const std::string status = R"({"contract_version": 1, "action": "describe_providers", "provider": "kis"})";
  // The last set has --json but not the other two flags, so it is no request and --help wins.
  for (const auto& args : std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"--json", "--help"}}) {
    ConsoleRun r;
    EXPECT_EQ(r.run(args, status), 0) << ::testing::PrintToString(args);
    EXPECT_EQ(r.read_up_to, 0) << "standard input was read";
    EXPECT_TRUE(r.err.empty());
    EXPECT_EQ(r.out.rfind("사용법:\n  priceloom-broker --interactive\n", 0), 0u) << r.out;
    for (const char* said : {"priceloom-broker --json --non-interactive --stdin\n", "set_data_source_mode", "broker_first",
                             "legacy", "recover_cleanup"})
      EXPECT_NE(r.out.find(said), std::string::npos) << said;
    EXPECT_TRUE(r.bench.keychain->entries().empty());
  }
  // a request of the desktop manager stays a request, whatever else it carries
  ConsoleRun r;
  // With all three flags present --help is just one more ignored argument, and the input is read
  // and answered.
  EXPECT_EQ(r.run({"--json", "--non-interactive", "--stdin", "--help"}, status), 0);
  EXPECT_EQ(r.answer()["ok"], true);
  // the follow-up commands name the program as it can be run
  std::istringstream in;
  std::ostringstream out, err;
  Wiring wiring = console_wiring(r.bench, r.script);
  // A program name that isn't empty replaces the plain one in the commands that help prints.
  wiring.program = "/opt/loom/bin/priceloom-broker";
  EXPECT_EQ(main({"--help"}, in, out, err, wiring), 0);
  EXPECT_NE(out.str().find("| /opt/loom/bin/priceloom-broker --json --non-interactive --stdin\n"), std::string::npos)
      << out.str();
  // The leading space matters: the path given above ends in /priceloom-broker, so a search without
  // the space would find it in correct output too.
  EXPECT_EQ(out.str().find(" priceloom-broker"), std::string::npos) << out.str();
}

TEST(ConsoleMain, StandardInputAndContract) {
  EnvGuard experimental(kConsoleExperimental, nullptr);
  const std::string unreadable = "stdin이 유효한 JSON이 아니에요";
  struct Row {
    const char* name;
    std::string input;
    int code;
    Json expected;  // the whole answer, or only the error code (a string)
  };
  // Input that can't be read as JSON ends with 2, and so does good JSON behind a byte-order mark.
  // What can be read but is refused ends with 1. The version has to be the number 1: the text "1"
  // and true are refused, while 1.0 passes.
  const std::vector<Row> rows = {
      {"empty", "", 2, _error("invalid_request", unreadable)},
      {"blank", " \n", 2, _error("invalid_request", unreadable)},
      {"open brace", "{", 2, _error("invalid_request", unreadable)},
      {"byte-order mark", "\xEF\xBB\xBF{\"contract_version\": 1, \"action\": \"status\", \"provider\": \"kis\"}", 2,
       _error("invalid_request", unreadable)},
      {"bad UTF-8", "{\"contract_version\": 1, \"action\": \"st\xFF\"}", 2, _error("invalid_request", unreadable)},
      {"array", "[]", 1, _error("invalid_request", "요청은 JSON 객체여야 해요")},
      {"version 2", R"({"contract_version": 2, "action": "status", "provider": "kis"})", 1,
       _error("unsupported_contract_version", "지원하는 contract_version은 1이에요")},
      {"version text", R"({"contract_version": "1", "action": "status", "provider": "kis"})", 1,
       _error("unsupported_contract_version", "지원하는 contract_version은 1이에요")},
      {"version true", R"({"contract_version": true, "action": "status", "provider": "kis"})", 1,
       _error("unsupported_contract_version", "지원하는 contract_version은 1이에요")},
      {"version 1.0", R"({"contract_version": 1.0, "action": "status", "provider": "kis"})", 0, Json("ok")},
      {"delete", R"({"contract_version": 1, "action": "delete", "provider": "kis"})", 1,
       _error("unknown_action", "지원하지 않는 action입니다: delete")},
      {"status without provider", R"({"contract_version": 1, "action": "status"})", 1,
       _error("invalid_request", "지원하지 않는 provider이에요 (지원: ('kis', 'kiwoom', 'toss'))")},
  };
  for (const auto& row : rows) {
    ConsoleRun r;
    EXPECT_EQ(r.run(kJsonFlags, row.input), row.code) << row.name;
    // A string in the expected column marks a success; its text is not compared, only ok is.
    if (row.expected.is_string()) {
      EXPECT_EQ(r.answer()["ok"], true) << row.name << ": " << r.out;
    } else {
      EXPECT_EQ(r.answer(), row.expected) << row.name;
    }
  }
}

TEST(ConsoleMain, FailuresOutsideTheDispatcherStillAnswerOnce) {
  EnvGuard experimental(kConsoleExperimental, nullptr);
  const std::string request = R"({"contract_version": 1, "action": "status", "provider": "kis"})";
  {
    // a broker override off this machine is refused before anything is done
    EnvGuard endpoint("PRICELOOM_ENDPOINT_KIS_REAL", "https://broker.example.net");
    ConsoleRun r;
    EXPECT_EQ(r.run(kJsonFlags, request), 1);
    // The message names the variable but not its value; the search for "example" below checks that
    // the host isn't repeated.
    EXPECT_EQ(r.answer(),
              _error("internal_error",
                     "환경 변수 PRICELOOM_ENDPOINT_KIS_REAL의 값은 이 컴퓨터 안의 주소(http(s)://127.0.0.1 또는 "
                     "http(s)://[::1], 포트만 덧붙일 수 있어요)여야 해요. 증권사 요청에는 앱 키가 실리기 때문이에요. "
                     "(EndpointOverrideError)"));
    EXPECT_EQ(r.out.find("example"), std::string::npos);
    // Flags and JSON syntax are judged before the override, so both mistakes keep their code 2
    // while the variable is still set.
    EXPECT_EQ(r.run({"--json"}, request), 2);  // the flag step keeps its own answer
    EXPECT_EQ(r.run(kJsonFlags, "{"), 2);
  }
  ConsoleRun r;
  std::istringstream in(request);
  std::ostringstream out;
  std::ostringstream err;
  // The service factory itself throws, before there is a service to turn the failure into an
  // answer. main has to do so and adds the exception's type name in brackets.
  Wiring broken{[]() -> std::unique_ptr<BrokerService> { throw RuntimeError("키체인을 열 수 없어요"); },
                [] { return Verifier(); }, ""};
  EXPECT_EQ(main(kJsonFlags, in, out, err, broken), 1);
  // Compared as text, not parsed, to fix key order, spacing, unescaped Korean and the closing line
  // break as well.
  EXPECT_EQ(out.str(),
            "{\"ok\": false, \"contract_version\": 1, \"error\": {\"code\": \"internal_error\", \"message\": "
            "\"키체인을 열 수 없어요 (RuntimeError)\"}}\n");
}

TEST(ConsoleMain, VerifyAndSaveKeepsSecretsOutOfTheAnswer) {
  EnvGuard experimental(kConsoleExperimental, nullptr);
  ConsoleRun r;
  const std::string request =
      R"({"contract_version": 1, "action": "verify_and_save", "provider": "kis", "profile": "real", "credentials": {"app_key": "SEEKRIT-KEY", "app_secret": "SEEKRIT-SECRET"}, "other": 5})";
  // The request also carries an unknown member, "other", which does not stop it.
  EXPECT_EQ(r.run(kJsonFlags, request), 0);
  EXPECT_EQ(r.answer()["status"]["profiles"]["real"]["configured"], true);
  // Both secrets start with this marker, so one search covers them.
  EXPECT_EQ(r.out.find("SEEKRIT"), std::string::npos);
  // a key that is not text (a lone surrogate escape) is refused before any test or save
  for (const char* key : {R"(\ud800)", R"(AB\udc00CD)", R"(\ufffd)"}) {
    const std::string bad = std::string(R"({"contract_version": 1, "action": "verify_and_save", "provider": "kis",)") +
                            R"( "profile": "demo", "credentials": {"app_key": ")" + key + R"(", "app_secret": "S"}})";
    // The successful run above has already left a call in the list, so the count is compared
    // instead of checking for an empty list.
    const std::size_t tests_before = r.script.calls.size();
    EXPECT_EQ(r.run(kJsonFlags, bad), 1) << key;
    EXPECT_EQ(r.answer()["error"],
              (Json{{"code", "invalid_request"},
                    {"message", "자격 증명 app_key에 글자로 읽을 수 없는 부분(깨진 문자)이 있어요. 증권사에서 받은 값을 다시 "
                                "복사해 입력하세요."}}))
        << key;
    EXPECT_EQ(r.script.calls.size(), tests_before) << key;
    // The bad requests use demo because real was stored above and would show as configured anyway.
    EXPECT_EQ(r.bench.service.status("kis")["profiles"]["demo"]["configured"], false) << key;
  }
  // one line, Korean written as itself
  EXPECT_EQ(r.run(kJsonFlags, R"({"contract_version": 1, "action": "delete"})"), 1);
  // The request has no provider either, yet the answer is about the action, so the action is
  // judged first.
  EXPECT_EQ(r.out,
            "{\"ok\": false, \"contract_version\": 1, \"error\": {\"code\": \"unknown_action\", \"message\": "
            "\"지원하지 않는 action입니다: delete\"}}\n");
}

// --- verifiers ---

TEST(ConsoleVerifiers, TableAndArgumentOrder) {
  const Json creds{{"app_key", "k"}, {"secret_key", "s"}};
  const auto payload = test::console_payload("kiwoom", creds);
  std::string seen_profile;
  const connections::CredentialSource* seen_payload = nullptr;
  // A connection test takes the payload first and the profile second, while a verifier takes
  // provider, profile, payload. The address is kept to show that the caller's own payload arrives,
  // not a copy.
  ConnectionTest kiwoom = [&](const connections::CredentialSource& p, std::string_view profile) {
    seen_payload = &p;
    seen_profile = std::string(profile);
    return Json{{"auth", "ok"}};
  };
  const Verifier verifier = make_default_verifier(ConnectionTests{{}, kiwoom, {}});
  EXPECT_EQ(verifier("kiwoom", "demo", payload), (Json{{"auth", "ok"}}));
  EXPECT_EQ(seen_profile, "demo");
  EXPECT_EQ(seen_payload, &payload);
  // An unknown provider and a known one whose test was left empty both give nullopt, meaning there
  // is no test, rather than a failed verdict.
  EXPECT_EQ(verifier("hanweb", "real", payload), std::nullopt);
  EXPECT_EQ(verifier("kis", "real", payload), std::nullopt);
  // This variant is given a single test and uses it for kis alone. The kiwoom payload can be
  // reused because the test ignores its arguments.
  const Verifier cli = make_cli_verifier([](const connections::CredentialSource&, std::string_view) { return Json{{"auth", "x"}}; });
  EXPECT_EQ(cli("toss", "real", payload), std::nullopt);
  EXPECT_EQ(cli("kiwoom", "real", payload), std::nullopt);
  EXPECT_EQ(cli("kis", "real", payload), (Json{{"auth", "x"}}));
}

// --- prompt mode ---

struct PromptRun {
  ConsoleBench bench;
  ScriptedTest script;
  std::string out;
  // Enters the prompt mode directly, without going through the flags. Each line of input answers
  // one question.
  int run(const std::string& input) {
    std::istringstream in(input);
    std::ostringstream o;
    const int code = _interactive_main(in, o, console_wiring(bench, script));
    out = o.str();
    return code;
  }
};

TEST(ConsolePrompt, DefaultsAndTheHintLine) {
  EnvGuard experimental(kConsoleExperimental, nullptr);
  // Unset because the prompt prints an extra line when this variable has a value, which would
  // break the comparison of the opening text.
  EnvGuard home("PRICELOOM_HOME", nullptr);
  PromptRun r;
  // The two empty lines accept the defaults kis and real. The blanks around the key are typed on
  // purpose: the last check expects them gone from the stored value.
  EXPECT_EQ(r.run("\n\n  TYPED-KEY  \nTYPED-SECRET\n"), 0) << r.out;
  EXPECT_EQ(r.script.calls, (std::vector<std::pair<std::string, std::string>>{{"kis", "real"}}));
  const std::string head =
      "증권사 Open API 연결\n"
      "공급자 선택 ('kis', 'kiwoom', 'toss')\n"
      "증권사 [kis/kiwoom/toss] (기본 kis): "
      "한국투자증권 연결을 시작해요.\n"
      "비밀값은 입력 중 화면에 표시되지 않으며 OS 자격 증명 저장소에만 저장돼요.\n"
      "프로필 [real/demo] (기본 real): "
      "앱 키 (app_key): 앱 시크릿 (app_secret): {\n"
      "  \"ok\": true,\n";
  // Questions run on without a line break, since the typed answers come from the input stream and
  // are not part of the output.
  EXPECT_EQ(r.out.substr(0, head.size()), head);
  const std::string tail =
      "\n\n연결 성공. 데이터 사용 방식을 자동으로 바꾸려면:\n"
      "  echo '{\"contract_version\":1,\"action\":\"set_data_source_mode\",\"provider\":\"kis\",\"mode\":\"auto\"}' | "
      "priceloom-broker --json --non-interactive --stdin\n";
  // Stops the test on short output; the unsigned subtraction below would otherwise wrap and make
  // substr throw.
  ASSERT_GE(r.out.size(), tail.size());
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
  EXPECT_EQ(r.out.find("TYPED"), std::string::npos);
  // stored stripped, under the real profile
  const auto read = connections::read_credentials(
      *r.bench.keychain, "kis", "real", r.bench.state()["providers"]["kis"]["profiles"]["real"]["credential_ref"]);
  ASSERT_TRUE(read.payload);
  // Read back through the reference in the state, so this also shows that the state points to the
  // slot that was written.
  EXPECT_EQ(read.payload->get("app_key").reveal(), "TYPED-KEY");
}

TEST(ConsolePrompt, SingleProfileBrokerAndHome) {
  EnvGuard experimental(kConsoleExperimental, "1");
  EnvGuard home("PRICELOOM_HOME", "/tmp/ploom-home");
  PromptRun r;
  // Three lines are enough: toss has a single profile, so none is asked for and the second line is
  // already the client ID. An extra profile question would swallow it.
  EXPECT_EQ(r.run("toss\nCID-TYPED\nCSECRET-TYPED\n"), 0) << r.out;
  EXPECT_NE(r.out.find("증권사 Open API 연결\nPRICELOOM_HOME = /tmp/ploom-home\n"), std::string::npos);
  EXPECT_NE(r.out.find("프로필: real (이 증권사는 real만 지원)\n클라이언트 ID (client_id): "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("프로필 ["), std::string::npos);
  EXPECT_EQ(r.script.calls, (std::vector<std::pair<std::string, std::string>>{{"toss", "real"}}));
  EXPECT_EQ(r.out.find("TYPED"), std::string::npos);
}

TEST(ConsolePrompt, RefusalsEndBeforeTheDispatcher) {
  EnvGuard experimental(kConsoleExperimental, nullptr);
  struct Row {
    const char* name;
    std::string input;
    int code;
    const char* last_line;
    bool dispatched;
  };
  // " demo " with blanks is accepted as a profile, so the third row gets as far as its secret,
  // where spaces alone count as no value. The hidden provider differs from the rest: it ends with
  // 1 and a printed JSON answer, hence the closing brace as its last line.
  const std::vector<Row> rows = {
      {"unknown provider", "hanweb\n", 2, "지원하지 않는 공급자입니다: hanweb", false},
      {"bad profile", "kiwoom\npaper\n", 2, "real/demo만 지원해요.", false},
      {"blank secret", "kis\n demo \nKEY-TYPED\n   \n", 2, "모든 값이 필요해요.", false},
      {"input ends at the provider", "", 2, "(기본 kis): \n입력이 끝났어요.", false},
      {"input ends at a secret", "kis\ndemo\nKEY-TYPED\n", 2, "(app_secret): \n입력이 끝났어요.", false},
      // refused at the choice, before anything more is asked
      {"hidden provider", "toss\n", 1, "}", false},
  };
  for (const auto& row : rows) {
    PromptRun r;
    EXPECT_EQ(r.run(row.input), row.code) << row.name << "\n" << r.out;
    const std::string ending = std::string(row.last_line) + "\n";
    // The size is compared first so that substr can't start out of range. Being strictly greater,
    // it also asks for some text before the ending.
    EXPECT_TRUE(r.out.size() > ending.size() && r.out.substr(r.out.size() - ending.size()) == ending) << row.name << "\n" << r.out;
    EXPECT_EQ(!r.script.calls.empty(), row.dispatched) << row.name;
    // A refused dialogue leaves nothing behind, neither a keychain entry nor, by the next check, a
    // state file.
    EXPECT_TRUE(r.bench.keychain->entries().empty()) << row.name;
    EXPECT_FALSE(std::filesystem::exists(r.bench.home() / "broker_state.json")) << row.name;
    EXPECT_EQ(r.out.find("TYPED"), std::string::npos) << row.name;
  }
  PromptRun hidden;
  EXPECT_EQ(hidden.run("toss\n"), 1);
  // The opening line of the connection and the question for the client ID must both be missing: a
  // user is turned away before typing a secret.
  EXPECT_EQ(hidden.out.find("연결을 시작해요"), std::string::npos) << hidden.out;
  EXPECT_EQ(hidden.out.find("(client_id)"), std::string::npos) << hidden.out;
  EXPECT_NE(hidden.out.find("\"code\": \"provider_not_public\""), std::string::npos) << hidden.out;
  // the dispatcher's refusal is printed whole, without the hint
  PromptRun refused;
  // The scripted test now reports bad credentials, so the dialogue runs to its end and the refusal
  // comes from the verdict. The recorded call shows " demo " passed on without its blanks.
  refused.script.verdicts = Json{{"auth", "credential_invalid"}};
  EXPECT_EQ(refused.run("kis\n demo \nKEY-TYPED\nSECRET-TYPED\n"), 1);
  EXPECT_EQ(refused.script.calls, (std::vector<std::pair<std::string, std::string>>{{"kis", "demo"}}));
  EXPECT_NE(refused.out.find("\"code\": \"credential_invalid\""), std::string::npos);
  EXPECT_EQ(refused.out.find("연결 성공"), std::string::npos);
  EXPECT_EQ(refused.out.find("TYPED"), std::string::npos);
}

}  // namespace
}  // namespace priceloom::console
