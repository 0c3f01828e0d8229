/*
 * Turns errors into a category word and into Korean sentences for the user. Classification works
 * on text: the type name and message are lowered and tested against name sets, phrases and regexes
 * in a fixed order where the first hit wins. A live error is unwrapped cause by cause, and the
 * words collected are judged together. The sentence path looks at C++ types first and falls back
 * on the classifier; the type name is then attached and the endings can be made formal. The tables
 * are constant, so calls do not affect one another.
 */
#include "surface/fault_kinds.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <new>
#include <set>

#include "platform/error.h"
#include "platform/http.h"
#include "platform/memory.h"
#include "platform/particle.h"
#include "platform/pytext.h"
#include "platform/regex.h"

namespace priceloom::surface {

namespace {

// Every text the kinds are told by is ASCII or Hangul (which has no case): only ASCII letters
// need lowering, which needs no Unicode tables, so a failure is classified without ICU too
std::string lower_letters(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

using Names = std::set<std::string, std::less<>>;
using Texts = std::vector<std::string_view>;

// Entries in these tables must be written in lower case, because they are compared with lowered
// input; an entry holding a capital would never match.
const Names TLS_TYPES{"sslerror", "sslcertverificationerror"};
const Texts TLS_TEXT{"certificate_verify_failed", "certificate verify", "self signed", "self-signed"};
const Names DNS_TYPES{"gaierror"};
const Texts DNS_TEXT{"getaddrinfo", "name or service not known", "nodename nor servname", "no address associated"};
const Names TIMEOUT_TYPES{"timeoutexception", "readtimeout", "connecttimeout", "pooltimeout", "writetimeout",
                          "timeouterror"};
const Texts TIMEOUT_TEXT{"timed out"};
const Names BLOCKED_TYPES{"floodwaiterror", "slowmodewaiterror"};
const Names AUTH_TYPES{"authkeyunregisterederror", "sessionrevokederror", "authkeyerror", "userdeactivatederror",
                       "notloggedinerror", "nocredentialserror", "missingapikeyerror"};
const Names CONNECT_TYPES{"connecterror", "connectionerror", "connectionrefusederror", "connectionreseterror",
                          "connectionabortederror", "remoteprotocolerror"};
const Texts CONNECT_TEXT{"connection refused", "connection reset"};
const Names SCHEMA_TYPES{"keyerror", "indexerror", "jsondecodeerror"};
const Texts SCHEMA_TEXT{"구조가 바뀌", "구조 변경", "expecting value", "source_parse_error"};
const Names DART_BLOCKED{"012", "020"};
const Names DART_AUTH{"010", "011"};
// Kinds that count as lasting after a single failure; the others need REPEAT_TO_WARN failures in a
// row.
const Names STICKY{"tls", "dns", "blocked", "auth", "schema"};
constexpr std::size_t REPEAT_TO_WARN = 2;
// Bounds the work on long cause chains; the outermost error counts as one of the six.
constexpr std::size_t MAX_CHAIN = 6;

struct Patterns {
  // The digit guards keep the code from matching inside a longer number: "error 11001" matches,
  // "110012" does not.
  Regex dns_code{R"((?<!\d)11001(?!\d))"};
  Regex blocked_text{R"(403 forbidden|429 too many|http[ =]?429|451 unavailable|http[ =]?451| 451 |rate_limited)"};
  Regex auth_text{R"(401 unauthorized|http[ =]?401|credential_invalid|authentication_failed|permission_denied)"};
  Regex connect_code{R"((?<!\d)(10061|10054)(?!\d))"};
  Regex dart_status{R"(\s*\[(\d{3})\])"};  // used with match(): anchored at the start
};

// Compiles the regexes on the first call and keeps them; the language makes this initialization
// safe when several threads arrive at once.
const Patterns& patterns() {
  static const Patterns p;
  return p;
}

bool contains_any(std::string_view text, const Texts& needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return text.find(n) != std::string_view::npos; });
}

// There is no "auth" entry because that advice depends on the product and comes from AUTH_ACTIONS.
// The "other" entry must stay: action_for falls back on it with at(), which throws if it is gone.
const std::map<std::string, std::string, std::less<>> ACTIONS{
    {"tls",
     "백신이나 회사 보안 프로그램이 연결을 가로채고 있을 수 있어요. 상단 [전체 업데이트]가 보이면 먼저 업데이트하고, "
     "그래도 같으면 상단 [지원 문의]를 눌러 주세요."},
    {"timeout",
     "연결이 느려서 제한 시간 내에 응답을 받지 못했어요. 잠시 후 [진단]을 다시 눌러 주세요. 그래도 같으면 상단 "
     "[지원 문의]를 눌러 주세요."},
    {"dns",
     "인터넷 주소를 찾지 못했어요. 인터넷 연결을 확인한 후 [진단]을 다시 눌러 주세요. 그래도 같으면 상단 [지원 "
     "문의]를 눌러 주세요."},
    {"connect",
     "데이터 서버에 연결하지 못했어요. 잠시 후 [진단]을 다시 눌러 주세요. 그래도 같으면 상단 [지원 문의]를 눌러 "
     "주세요."},
    {"blocked", "데이터 제공처가 요청을 차단했어요. 잠시 후 다시 시도하고, 그래도 같으면 상단 [지원 문의]를 눌러 주세요."},
    {"schema",
     "데이터 제공처 화면 구조가 바뀌었을 수 있어요. 상단 [전체 업데이트]가 보이면 먼저 업데이트하고, 업데이트 후에도 "
     "같으면 상단 [지원 문의]를 눌러 주세요."},
    {"other", "상단 [전체 업데이트]가 보이면 눌러 주세요. 업데이트 후에도 같으면 상단 [지원 문의]를 눌러 주세요."},
};

const std::map<std::string, std::string, std::less<>> AUTH_ACTIONS{
    {"PriceLoom", "PriceLoom 카드의 [증권사 연결]에서 연결을 다시 확인해 주세요."},
    {"FilingLoom", "FilingLoom 카드의 [키 입력]에서 DART 인증키를 다시 입력해 주세요."},
    {"ChatLoom", "ChatLoom 카드의 [텔레그램 로그인]을 다시 눌러 주세요."},
};

}  // namespace

// The order of the tests carries meaning, since one error can fit several kinds. A "ConnectError"
// whose text mentions getaddrinfo is "dns", and a "ConnectTimeout" is "timeout", because both
// tests run before the one for "connect". Moving a rule changes the answers.
std::string classify_error(std::string_view error_type, std::string_view error_detail) {
  const std::string t = lower_letters(pytext::strip(error_type));
  const std::string d = pytext::strip(error_detail);
  const std::string dl = lower_letters(d);
  const Patterns& p = patterns();

  std::optional<std::string> status;
  // The bracketed status is read only for this error type, so a message from elsewhere that starts
  // with three digits in brackets is not taken for one. "[020] ..." gives "020", which leads to
  // "blocked".
  if (t == "dartapierror") {
    if (auto m = p.dart_status.match(d)) status = m->str(1);
  }
  auto has_status = [&](const Names& set) { return status && set.count(*status); };

  if (t.find("cancellederror") != std::string::npos) return "cancelled";
  if (TLS_TYPES.count(t) || t.starts_with("ssl") || contains_any(dl, TLS_TEXT)) return "tls";
  if (DNS_TYPES.count(t) || contains_any(dl, DNS_TEXT) || p.dns_code.contains(dl)) return "dns";
  // The substring test catches timeout types the table does not list.
  if (TIMEOUT_TYPES.count(t) || t.find("timeout") != std::string::npos || contains_any(dl, TIMEOUT_TEXT))
    return "timeout";
  // The padding lets the pattern " 451 " match at either end of the message: a detail of just
  // "451" is searched as " 451 ".
  if (BLOCKED_TYPES.count(t) || p.blocked_text.contains(" " + dl + " ") || has_status(DART_BLOCKED)) return "blocked";
  if (AUTH_TYPES.count(t) || p.auth_text.contains(dl) || has_status(DART_AUTH)) return "auth";
  if (CONNECT_TYPES.count(t) || contains_any(dl, CONNECT_TEXT) || p.connect_code.contains(dl)) return "connect";
  if (SCHEMA_TYPES.count(t) || t.ends_with("parseerror") || contains_any(dl, SCHEMA_TEXT)) return "schema";
  return "other";
}

namespace {

// Follows causes from `current`, at most six links in all, never twice through one error.
void walk_chain(std::exception_ptr current, std::vector<std::string>& found, std::set<const void*>& seen) {
  // `found` may already hold the outermost error when the walk starts, so the cap covers the whole
  // chain and not only the links followed here.
  while (current && found.size() < MAX_CHAIN) {
    std::exception_ptr next;
    try {
      // An exception_ptr cannot be inspected directly; rethrowing it is how its type and text are
      // reached.
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      if (!seen.insert(&e).second) break;  // a chain that points back to an earlier link
      found.push_back(classify_error(error_type_name(e), e.what()));
      // The cause must be fetched inside the handler, while the reference to the exception is
      // certainly alive; `next` then keeps the cause itself alive for the next round.
      next = error_cause(e);
    } catch (...) {
      found.push_back("other");  // not a standard exception: nothing to read, no cause
    }
    current = next;
  }
}

// Expects the words outermost first. {"other", "timeout", "connect"} gives "timeout", {"connect",
// "tls"} gives "tls", and an empty list gives "other".
std::string judge(const std::vector<std::string>& found) {
  // an interception often arrives wrapped in a connection error or an error of our own
  if (std::find(found.begin(), found.end(), "tls") != found.end()) return "tls";
  for (const auto& c : found)
    if (c != "other") return c;
  return "other";
}

}  // namespace

// A null pointer leaves the list empty and so comes out as "other".
std::string classify_exception(const std::exception_ptr& exc) {
  std::vector<std::string> found;
  std::set<const void*> seen;
  walk_chain(exc, found, seen);
  return judge(found);
}

std::string classify_exception(const std::exception& exc) {
  // The error arrives by reference, so it is classified here and marked as seen, and the walk
  // starts at its cause. A cause that leads back to it then ends the walk.
  std::vector<std::string> found{classify_error(error_type_name(exc), exc.what())};
  std::set<const void*> seen{&exc};
  walk_chain(error_cause(exc), found, seen);
  return judge(found);
}

namespace {
bool holds_hangul(std::string_view text) {
  // UTF-8 of U+AC00..U+D7A3: lead bytes EA..ED
  for (std::size_t i = 0; i + 2 < text.size(); ++i) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    // The lead byte only narrows the search, since ED also starts characters beyond the syllables;
    // the decoded value settles it. The bytes EA B0 80 decode to 0xAC00, the first syllable.
    if (b0 < 0xEA || b0 > 0xED) continue;
    const unsigned cp = ((b0 & 0x0Fu) << 12) | ((static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 6) |
                        (static_cast<unsigned char>(text[i + 2]) & 0x3Fu);
    if (cp >= 0xAC00 && cp <= 0xD7A3) return true;
  }
  return false;
}

// "response body over 134217728 bytes" -> "128MB"
std::string cap_of(std::string_view message) {
  const auto start = message.find_first_of("0123456789");
  if (start == std::string_view::npos) return {};
  std::uint64_t bytes = 0;
  // Stopping at 2^60 keeps the next step, times ten plus a digit, inside 64 bits, however many
  // digits the message holds.
  for (std::size_t i = start; i < message.size() && message[i] >= '0' && message[i] <= '9' && bytes < (1ull << 60); ++i)
    bytes = bytes * 10 + static_cast<std::uint64_t>(message[i] - '0');
  return memory::size_text(bytes);
}
}  // namespace

std::optional<std::string> transport_failure_text(const std::exception& exc) {
  // A server that answered with an error status is handled first and named by its number;
  // everything below concerns requests that got no usable answer.
  if (const auto* status = dynamic_cast<const http::HttpStatusError*>(&exc))
    return "데이터 원천이 오류로 응답했어요(HTTP " + std::to_string(status->status_code()) + ").";
  if (!dynamic_cast<const http::TransportError*>(&exc)) return std::nullopt;
  const auto& err = static_cast<const Error&>(dynamic_cast<const http::TransportError&>(exc));
  // A message already in Korean is more specific than the fixed sentences below, so it is passed
  // on unchanged.
  if (holds_hangul(err.message())) return err.message();
  const std::string lowered = lower_letters(err.message());
  if (dynamic_cast<const http::ResponseTooLargeError*>(&exc)) {
    // "whole budget" has to be tested before "budget", which it contains; otherwise the user would
    // be told to wait for something that waiting cannot cure. When the message holds no number,
    // the cap is left out along with its parentheses.
    const std::string cap = cap_of(err.message());
    // waiting cannot help: the answer (with what its call holds) is larger than the whole budget
    if (lowered.find("whole budget") != std::string::npos)
      return with_particle("응답이 메모리 한도" + (cap.empty() ? std::string() : "(" + cap + ")"), "을/를") +
             " 넘을 만큼 커서 지금 설정으로는 받을 수 없어요. PRICELOOM_HTTP_BODY_BUDGET_MB 값을 더 크게 올린 뒤 다시 시도해 "
             "주세요.";
    if (lowered.find("budget") != std::string::npos)
      return "동시에 받는 응답들이 메모리 한도" + (cap.empty() ? std::string() : "(" + cap + ")") +
             "를 넘어 받기를 멈췄어요. 잠시 후 다시 시도해 주세요.";
    return "응답이 크기 한도" + (cap.empty() ? std::string() : "(" + cap + ")") + "를 넘어 받기를 멈췄어요.";
  }
  if (dynamic_cast<const http::RedirectRefusedError*>(&exc))
    return "응답이 허용되지 않은 다른 주소로 옮겨 가라고 해서(리디렉션) 따르지 않았어요.";
  if (dynamic_cast<const http::TooManyRedirectsError*>(&exc)) return "주소 옮김(리디렉션)이 너무 많이 이어져 멈췄어요.";
  if (dynamic_cast<const http::TimeoutError*>(&exc)) return "제한 시간 안에 응답이 오지 않았어요.";
  if (dynamic_cast<const http::DnsError*>(&exc)) return "서버 주소를 찾지 못했어요(DNS).";
  if (dynamic_cast<const http::SslError*>(&exc)) return "보안 연결(TLS)을 맺지 못했어요.";
  if (dynamic_cast<const http::InvalidHeaderError*>(&exc) || dynamic_cast<const http::HttpsRequiredError*>(&exc))
    return "안전하지 않은 요청이라 보내지 않았어요.";
  if (dynamic_cast<const http::ConnectError*>(&exc)) {
    // The resets and refusals are told apart only by the message text, so a connection error with
    // neither word gets the general sentence.
    if (lowered.find("reset") != std::string::npos) return "연결이 도중에 끊겼어요.";
    if (lowered.find("refused") != std::string::npos) return "연결이 거부됐어요.";
    return "서버에 연결하지 못했어요.";
  }
  return "데이터 원천에 요청하지 못했어요.";
}

// Goes from the most specific source to the least: the error's own Korean text, the transport
// sentence, then the type name, and last the classifier, which also looks through the causes.
std::string korean_failure_text(const std::exception& exc) {
  if (const auto* own = dynamic_cast<const Error*>(&exc); own && holds_hangul(own->message())) return own->message();
  if (auto text = transport_failure_text(exc)) return *text;
  if (dynamic_cast<const std::bad_alloc*>(&exc)) return "메모리가 부족해 처리하지 못했어요.";
  // an English text is never shown: what happened, by the kind of failure
  const std::string kind = error_type_name(exc);
  if (kind == "JSONDecodeError") return "응답을 JSON으로 읽지 못했어요.";
  if (kind == "KeyError") return "응답에서 필요한 항목을 찾지 못했어요.";
  if (kind == "CancelledError") return "요청이 취소됐어요.";
  if (classify_exception(exc) == "schema") return "응답 형식이 예상과 달라요.";
  return "처리 중 오류가 났어요.";
}

std::string failure_reason(const std::exception& exc) {
  std::string words = korean_failure_text(exc);
  const std::string kind = error_type_name(exc);
  // The full stop is taken off so that the type name goes inside the sentence, and it is put back
  // at the end.
  if (!words.empty() && words.back() == '.') words.pop_back();
  // "...(HTTP 503)" takes the name inside its parentheses
  if (!words.empty() && words.back() == ')')
    words.insert(words.size() - 1, ", " + kind);
  else
    words += "(" + kind + ")";
  return words + ".";
}

namespace {

// Whether `text` ends with a Hangul syllable that has a final consonant.
bool ends_in_final_consonant(std::string_view text) {
  if (text.size() < 3) return false;
  const auto* b = reinterpret_cast<const unsigned char*>(text.data() + text.size() - 3);
  // Three-byte characters start with 1110; this rejects ASCII endings and tails that are not one
  // whole character of that length.
  if ((b[0] & 0xF0) != 0xE0) return false;
  const char32_t c = (char32_t(b[0] & 0x0F) << 12) | (char32_t(b[1] & 0x3F) << 6) | char32_t(b[2] & 0x3F);
  // Syllables are laid out in runs of 28 by final consonant, with remainder 0 meaning none. "했" is
  // 0xD588, an offset of 10632 and a remainder of 20, so it has one; "되" leaves 0.
  return c >= 0xAC00 && c <= 0xD7A3 && (c - 0xAC00) % 28 != 0;
}

// The polite endings of a failure text in the formal style: "했어요" "없어요" -> "했습니다"
// "없습니다", "달라요" -> "다릅니다", "해 주세요" "하세요" -> "해 주십시오" "하십시오",
// "이에요" "예요" -> "입니다". Only a word's ending changes; anything else stays as it is.
std::string formal_endings(std::string_view text) {
  static const std::pair<std::string_view, std::string_view> kWhole[] = {
      {"달라요", "다릅니다"}, {"주세요", "주십시오"}, {"하세요", "하십시오"},
      {"이에요", "입니다"},   {"예요", "입니다"},     {"해요", "합니다"},
  };
  // The opening parenthesis counts as a word end because failure_reason attaches the type name
  // directly to the verb.
  const auto at_word_end = [&](std::size_t end) {
    return end == text.size() || std::string_view(".,)( ").find(text[end]) != std::string_view::npos;
  };
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    bool replaced = false;
    for (const auto& [polite, formal] : kWhole) {
      if (text.substr(i, polite.size()) == polite && at_word_end(i + polite.size())) {
        out += formal;
        i += polite.size();
        replaced = true;
        break;
      }
    }
    // The two syllables take six bytes. The test looks at `out`, the text written so far: "했어요"
    // becomes "했습니다", while "되어요" is left alone because its stem ends in a vowel.
    if (!replaced && text.substr(i, 6) == "어요" && at_word_end(i + 6) && ends_in_final_consonant(out)) {
      out += "습니다";
      i += 6;
      replaced = true;
    }
    // Copying byte by byte does not split characters: a match can only begin at a UTF-8 lead byte,
    // so continuation bytes are simply carried over.
    if (!replaced) out += text[i++];
  }
  return out;
}

}  // namespace

std::string formal_failure_reason(const std::exception& exc) { return formal_endings(failure_reason(exc)); }

std::string request_failure_text(std::string_view source, const std::exception& exc) {
  const std::string kind = classify_exception(exc);
  // If the transport text is missing too, control falls through and the reply names the kind as
  // "other".
  if (kind == "other")
    if (auto text = transport_failure_text(exc)) return std::string(source) + "에 요청하지 못했어요: " + *text;
  return std::string(source) + "에 요청하지 못했어요(실패 종류: " + kind + "). 잠시 후 다시 시도해 주세요.";
}

bool still_failing(const std::vector<std::string>& trailing) {
  if (trailing.empty()) return false;
  // Only the newest failure is tested for stickiness. One "timeout" is not lasting, one "dns" is,
  // and "timeout" followed by "connect" is lasting by count.
  if (STICKY.count(trailing.back())) return true;
  return trailing.size() >= REPEAT_TO_WARN;
}

std::optional<std::string> action_for(std::string_view category, std::string_view loom) {
  if (category == "cancelled") return std::nullopt;
  if (category == "auth") {
    // A product without its own sign-in advice gets the general line, and so does an unknown
    // category further down.
    if (auto it = AUTH_ACTIONS.find(loom); it != AUTH_ACTIONS.end()) return it->second;
    return ACTIONS.at("other");
  }
  if (auto it = ACTIONS.find(category); it != ACTIONS.end()) return it->second;
  return ACTIONS.at("other");
}

}  // namespace priceloom::surface
