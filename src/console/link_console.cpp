#include "console/link_console.h"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <optional>

#include "brokers/kiwoom/connection_test.h"
#include "brokers/kis/connection_test.h"
#include "brokers/toss/connection_test.h"
#include "connections/registry.h"
#include "platform/http.h"
#include "platform/pyjson.h"
#include "platform/pytext.h"
#include "platform/secret.h"
#include "platform/settings.h"

namespace priceloom::console {
namespace {

using connections::registry;

void write_line(std::ostream& out, const Json& response) {
  pyjson::DumpOptions options;
  options.ensure_ascii = false;
  out << pyjson::dumps(response, options) << '\n' << std::flush;
}

bool has_arg(const std::vector<std::string>& args, std::string_view flag) {
  return std::find(args.begin(), args.end(), flag) != args.end();
}

// Broker requests carry the user's keys: an endpoint override anywhere but loopback is refused
// before anything is done.
void check_broker_endpoints() {
  for (const auto& endpoint : settings::broker_endpoints()) {
    settings::broker_origin(endpoint.name, endpoint.default_origin);
  }
}

// Turns the terminal's echo off while a hidden value is typed; restores it on every way out.
class EchoOff {
 public:
  explicit EchoOff(bool terminal) {
    if (!terminal || ::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    active_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (active_) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  bool active() const { return active_; }

 private:
  termios saved_{};
  bool active_ = false;
};

class Prompter {
 public:
  Prompter(std::istream& in, std::ostream& out, bool terminal) : in_(in), out_(out), terminal_(terminal) {}

  // one stripped line, or nullopt when the input has ended
  std::optional<std::string> visible(std::string_view prompt) {
    out_ << prompt << std::flush;
    std::string line;
    if (!std::getline(in_, line)) return std::nullopt;
    return pytext::strip(line);
  }

  std::optional<Secret> hidden(std::string_view prompt) {
    out_ << prompt << std::flush;
    std::string line;
    bool got = false;
    {
      EchoOff quiet(terminal_);
      got = static_cast<bool>(std::getline(in_, line));
      // the Enter key was not echoed either
      if (quiet.active()) out_ << '\n' << std::flush;
    }
    if (!got) {
      wipe_text(line);
      return std::nullopt;
    }
    std::string stripped = pytext::strip(line);
    wipe_text(line);
    Secret value(stripped);
    wipe_text(stripped);
    return value;
  }

 private:
  std::istream& in_;
  std::ostream& out_;
  bool terminal_;
};

// a word a POSIX shell takes as it is, or the word in single quotes
std::string shell_word(const std::string& word) {
  const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("/._-+:@%,=").find(c) != std::string_view::npos;
  });
  if (plain) return word;
  std::string quoted = "'";
  for (const char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string program_of(const Wiring& wiring) { return wiring.program.empty() ? runnable_program() : wiring.program; }

// the prompt's line is still open: the notice goes on a line of its own
int input_ended(std::ostream& out) {
  out << "\n입력이 끝났어요." << std::endl;
  return 2;
}

// an answer of the dispatcher as the prompt mode shows it
std::string indented(const Json& response) {
  pyjson::DumpOptions pretty;
  pretty.ensure_ascii = false;
  pretty.indent = 2;
  return pyjson::dumps(response, pretty);
}

}  // namespace

Verifier make_default_verifier(ConnectionTests tests) {
  return [tests = std::move(tests)](const std::string& provider, const std::string& profile,
                                    const connections::SecretPayload& payload) -> std::optional<Json> {
    const ConnectionTest* test = provider == "kis"      ? &tests.kis
                                 : provider == "kiwoom" ? &tests.kiwoom
                                 : provider == "toss"   ? &tests.toss
                                                        : nullptr;
    if (!test || !*test) return std::nullopt;
    // the test takes the payload first, then the profile
    return (*test)(payload, profile);
  };
}

Verifier make_cli_verifier(ConnectionTest kis) { return make_default_verifier(ConnectionTests{std::move(kis), {}, {}}); }

Verifier _default_verifier() {
  // building a test opens no connection
  auto kis = std::make_shared<const brokers::kis::KisVerifier>();
  auto kiwoom = std::make_shared<const brokers::kiwoom::KiwoomVerifier>();
  auto toss = std::make_shared<const brokers::toss::TossVerifier>();
  // without the HTTP library nothing is sent: the test fails rather than read as an outage
  return make_default_verifier(ConnectionTests{
      [kis](const connections::CredentialSource& p, std::string_view profile) {
        http::require_http_library();
        return kis->verify(p, profile);
      },
      [kiwoom](const connections::CredentialSource& p, std::string_view profile) {
        http::require_http_library();
        return kiwoom->verify(p, profile);
      },
      [toss](const connections::CredentialSource& p, std::string_view profile) {
        http::require_http_library();
        return toss->verify(p, profile);
      },
  });
}

std::unique_ptr<BrokerService> _default_service() { return std::make_unique<BrokerService>(); }

std::string runnable_program() {
  constexpr std::string_view kName = "priceloom-broker";
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::canonical("/proc/self/exe", ec);
  // inside another program (the tests): the command's own name
  if (ec || self.filename() != kName) return std::string(kName);
  if (auto path = settings::env_nonempty("PATH")) {
    std::string_view rest = *path;
    while (!rest.empty()) {
      const std::size_t colon = rest.find(':');
      const std::string dir(rest.substr(0, colon));
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
      if (dir.empty()) continue;
      const auto found = std::filesystem::canonical(std::filesystem::path(dir) / kName, ec);
      if (ec) continue;
      // the first one found is what the shell runs
      if (found == self) return std::string(kName);
      break;
    }
  }
  return shell_word(self.string());
}

std::string usage_text(const std::string& program) {
  const std::string json_mode = program + " --json --non-interactive --stdin";
  return "사용법:\n"
         "  " + program + " --interactive\n"
         "      콘솔에서 증권사, 프로필(real 실계좌 / demo 모의투자)과 키를 물어 연결을 확인하고 저장해요.\n"
         "      키는 입력 중 화면에 보이지 않고 OS 자격 증명 저장소에만 저장돼요.\n"
         "  " + json_mode + "\n"
         "      표준 입력의 JSON 요청 하나를 처리하고 JSON 응답 하나를 표준 출력에 써요(프로그램용).\n"
         "      종료 코드: 0 성공, 1 거절, 2 옵션 누락 또는 JSON이 아닌 입력.\n"
         "  " + program + " --help\n"
         "      이 도움말을 보여줘요.\n"
         "\n"
         "요청: {\"contract_version\":1,\"action\":…,\"provider\":\"kis\"|\"kiwoom\"|\"toss\", …}\n"
         "action: status, describe_providers, verify, verify_and_save, switch_profile, disconnect_profile,\n"
         "        disconnect_provider, set_data_source_mode, set_primary_provider, recover_cleanup\n"
         "\n"
         "연결 상태 보기:\n"
         "  echo '{\"contract_version\":1,\"action\":\"status\",\"provider\":\"kis\"}' | " + json_mode + "\n"
         "\n"
         "데이터 사용 방식(data_source_mode) 바꾸기: 처음 값 legacy는 증권사를 부르지 않아요. 연결한 증권사를\n"
         "쓰려면 auto(한국 분봉은 증권사, 미국 분봉은 Yahoo Finance) 또는 broker_first(미국 분봉도 증권사)로\n"
         "바꿔요. 서버는 다음 도구 호출부터 새 방식을 따라요.\n"
         "  echo '{\"contract_version\":1,\"action\":\"set_data_source_mode\",\"provider\":\"kis\",\"mode\":\"auto\"}' | " +
         json_mode + "\n";
}

void _force_utf8_io() {
  // Nothing to do on Linux: the streams carry the UTF-8 bytes exactly as they are written,
  // whatever the locale.
}

int _interactive_main(std::istream& in, std::ostream& out, const Wiring& wiring, bool terminal_input) {
  Prompter prompt(in, out, terminal_input);
  const auto& reg = registry();
  const std::vector<std::string> ids = reg.ids();
  out << "증권사 Open API 연결\n";
  if (auto home = settings::env_nonempty("PRICELOOM_HOME")) out << "PRICELOOM_HOME = " << *home << '\n';
  out << "공급자 선택 " << reg.ids_text() << '\n';
  auto typed = prompt.visible("증권사 [" + pytext::join(ids, "/") + "] (기본 kis): ");
  if (!typed) return input_ended(out);
  const std::string provider = typed->empty() ? "kis" : *typed;
  const connections::ProviderDescriptor* descriptor = nullptr;
  try {
    descriptor = &reg.require(provider);
  } catch (const connections::UnknownProviderError&) {
    out << "지원하지 않는 공급자입니다: " << provider << std::endl;
    return 2;
  }
  // the dispatcher would refuse it too, but only after every key had been typed
  if (!_provider_is_public(descriptor->provider_id)) {
    out << indented(_not_public_error()) << std::endl;
    return 1;
  }
  out << descriptor->display_name << " 연결을 시작해요.\n";
  out << "비밀값은 입력 중 화면에 표시되지 않으며 OS 자격 증명 저장소에만 저장돼요.\n";
  const auto& profiles = descriptor->supported_profiles;
  std::string profile;
  if (profiles.size() == 1) {
    profile = profiles.front();
    out << "프로필: " << profile << " (이 증권사는 " << profile << "만 지원)\n";
  } else {
    const std::string joined = pytext::join(profiles, "/");
    auto answer = prompt.visible("프로필 [" + joined + "] (기본 real): ");
    if (!answer) return input_ended(out);
    profile = answer->empty() ? "real" : *answer;
    if (!descriptor->supports_profile(profile)) {
      out << joined << "만 지원해요." << std::endl;
      return 2;
    }
  }
  // the typed secrets live only here and in the request built from them, both wiped as soon
  // as the dispatcher has answered
  std::vector<std::pair<std::string, Secret>> table;
  for (const auto& field : descriptor->credential_schema) {
    auto value = prompt.hidden(field.label + " (" + field.name + "): ");
    if (!value) return input_ended(out);
    if (value->empty()) {
      out << "모든 값이 필요해요." << std::endl;
      return 2;
    }
    table.emplace_back(field.name, std::move(*value));
  }
  Json request{{"contract_version", CONTRACT_VERSION},
               {"action", "verify_and_save"},
               {"provider", provider},
               {"profile", profile},
               {"credentials", Json::object()}};
  for (const auto& [name, value] : table) request["credentials"][name] = value.reveal();
  Json response;
  {
    const auto service = wiring.service();
    response = handle_request(request, service.get(), wiring.verifier());
  }
  wipe_strings(request);
  table.clear();
  out << indented(response) << '\n';
  const bool ok = response.value("ok", false) == true;
  if (ok) {
    const Json hint{{"contract_version", CONTRACT_VERSION},
                    {"action", "set_data_source_mode"},
                    {"provider", provider},
                    {"mode", "auto"}};
    pyjson::DumpOptions compact;
    compact.item_separator = ",";
    compact.key_separator = ":";
    out << "\n연결 성공. 데이터 사용 방식을 자동으로 바꾸려면:\n";
    // quoted so that a POSIX shell hands the JSON over as written
    out << "  echo '" << pyjson::dumps(hint, compact) << "' | " << program_of(wiring)
        << " --json --non-interactive --stdin\n";
  }
  out << std::flush;
  return ok ? 0 : 1;
}

int main(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err,
         const Wiring& wiring) {
  (void)err;  // nothing is written to standard error
  _force_utf8_io();
  if (has_arg(args, "--interactive")) {
    return _interactive_main(in, out, wiring, &in == &std::cin && ::isatty(STDIN_FILENO) == 1);
  }
  const bool json_mode = has_arg(args, "--json") && has_arg(args, "--non-interactive") && has_arg(args, "--stdin");
  // a person asking how to use it; the desktop manager's requests never carry it
  if (!json_mode && (has_arg(args, "--help") || has_arg(args, "-h"))) {
    out << usage_text(program_of(wiring)) << std::flush;
    return 0;
  }
  if (!json_mode) {
    write_line(out, _error("invalid_request", "--json --non-interactive --stdin 조합이 필요해요"));
    return 2;
  }
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  Json request;
  bool readable = !in.bad() && text.rfind("\xEF\xBB\xBF", 0) != 0;  // a byte-order mark is refused
  if (readable) {
    try {
      request = pyjson::loads(text);
    } catch (const std::exception&) {
      readable = false;
    }
  }
  wipe_text(text);
  if (!readable) {
    wipe_strings(request);
    write_line(out, _error("invalid_request", "stdin이 유효한 JSON이 아니에요"));
    return 2;
  }
  Json response;
  try {
    check_broker_endpoints();
    const auto service = wiring.service();
    const Verifier verifier = wiring.verifier();
    response = handle_request(request, service.get(), verifier);
  } catch (const std::exception& e) {
    // outside the dispatcher's guard, yet still exactly one answer
    response = _error("internal_error", internal_error_message(e));
  }
  wipe_strings(request);
  try {
    write_line(out, response);
  } catch (const std::exception& e) {
    write_line(out, _error("internal_error", error_type_name(e)));
    return 1;
  }
  return response.value("ok", false) == true ? 0 : 1;
}

}  // namespace priceloom::console
