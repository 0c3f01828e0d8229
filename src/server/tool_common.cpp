/*
 * Reads tool arguments, fills in the KRX envelope and turns failures into Korean tool errors. A
 * tool first gets its arguments as trimmed text or a refusal, then builds a ReplyMeta with the
 * market state and the day its figures belong to. Failures travel outwards: the guard catches what
 * a tool lets out, rethrow_as_tool_failure sorts it by type, and fail_tool logs and counts the raw
 * error before throwing its replacement. The rethrow functions work on the exception being
 * handled, so they may run only inside a catch block.
 */
#include "server/tool_common.h"

#include <algorithm>
#include <new>

#include <fmt/format.h>

#include "calendar/bourse_hours.h"
#include "platform/error.h"
#include "platform/http.h"
#include "platform/lazy_library.h"
#include "platform/log.h"
#include "platform/metrics.h"
#include "platform/pytext.h"
#include "server/watchlist_tools.h"
#include "surface/fault_kinds.h"
#include "yahoo/client.h"

namespace priceloom::server {

std::string stripped_text_arg(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return "";
  return pytext::strip(it->is_string() ? it->get<std::string>() : pytext::py_str(*it));
}

std::optional<std::string> nonblank_string_arg(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::nullopt;
  std::string v = pytext::strip(it->get<std::string>());
  if (v.empty()) return std::nullopt;
  return v;
}

namespace {

// Characters that show nothing: format characters and the Hangul fillers a copied text may carry.
bool invisible(char32_t c) {
  switch (c) {
    case 0x00AD:
    case 0x034F:
    case 0x061C:
    case 0x115F:
    case 0x1160:
    case 0x17B4:
    case 0x17B5:
    case 0x180E:
    case 0x3164:
    case 0xFEFF:
    case 0xFFA0:
      return true;
    default:
      return (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) ||
             (c >= 0xFE00 && c <= 0xFE0F);
  }
}

// Both cases pass and nothing is upper-cased here, so a caller that needs one key per symbol folds
// the case itself, as us_get_multi_prices does.
bool symbol_letter(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '^' || c == '=' || c == '&';
}

bool control(char32_t c) { return c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0); }

}  // namespace

UsTickerText read_us_ticker(std::string_view text) {
  // Works on code points, so a character outside ASCII is judged and quoted whole. `kept` and
  // `odd` point into this buffer, which must live until the message is built.
  const std::u32string all = pytext::to_u32(text);
  auto blank = [](char32_t c) { return pytext::is_space(c) || invisible(c); };
  // Only the ends are trimmed: a zero-width space before "AAPL" goes, while one in the middle
  // stays and is refused below.
  std::size_t begin = 0, end = all.size();
  while (begin < end && blank(all[begin])) ++begin;
  while (end > begin && blank(all[end - 1])) --end;
  const std::u32string_view kept(all.data() + begin, end - begin);
  UsTickerText out;
  out.ticker = pytext::to_utf8(kept);
  if (kept.empty()) return out;
  // The first odd character is only remembered and the scan goes on, because a control character
  // later in the text takes precedence: "가" followed by U+0001 gets the control message, not one
  // quoting "가".
  const char32_t* odd = nullptr;
  for (const char32_t& c : kept) {
    if (control(c)) {
      out.problem = "티커에 제어 문자가 들어 있어 조회하지 않았어요. 티커를 다시 확인해 주세요.";
      return out;
    }
    if (!odd && !symbol_letter(c)) odd = &c;
  }
  if (!odd) return out;
  if (*odd == 0xFFFD) {
    out.problem = "티커에 깨진 문자가 들어 있어 조회하지 않았어요. 티커를 다시 확인해 주세요.";
    return out;
  }
  // an invisible or blank character inside is named by its code: quoted it would show nothing
  const std::string shown = invisible(*odd) || pytext::is_space(*odd)
                                ? fmt::format("U+{:04X}", static_cast<std::uint32_t>(*odd))
                                : "'" + pytext::to_utf8(std::u32string_view(odd, 1)) + "'";
  out.problem = "티커에 쓸 수 없는 문자가 있어 조회하지 않았어요(" + shown +
                "). 영문 티커를 넣어 주세요 (예: AAPL, BRK.B, ^GSPC). 회사명만 알면 us_search 도구로 먼저 티커를 찾아 "
                "주세요.";
  return out;
}

std::string us_ticker_arg(const Json& args, const char* name, const std::string& blank_hint) {
  auto it = args.find(name);
  // An absent argument and a non-string both read as "", so they end in `blank_hint`. The
  // temporary string lives until read_us_ticker returns, and the result holds its own copy.
  UsTickerText read = read_us_ticker(it != args.end() && it->is_string() ? it->get_ref<const std::string&>() : "");
  if (read.blank()) throw mcp::ToolError(blank_hint);
  if (read.problem) throw mcp::ToolError(*read.problem);
  return read.ticker;
}

mcp::ToolError krx_code_refusal(const std::string& shown) {
  return mcp::ToolError("종목코드는 6자리 숫자·영문이어야 해요(받은 값: " + shown +
                        "). 종목명만 알면 search_stock 도구로 먼저 종목코드를 찾아 주세요.");
}

std::string krx_session_now_text() {
  auto session = calendar::krx_session_now();
  return session ? std::string(*session) : std::string("closed");
}

std::string krx_day_basis() {
  return std::string(calendar::krx_quotes_live() ? surface::BASIS_REALTIME : surface::BASIS_LAST_CLOSE);
}

Day krx_quote_day() {
  // The clock is read once, so the day and the time of day compared below belong to the same
  // moment even around midnight.
  const calendar::Moment now{clock().now(), calendar::KST()};
  const Day today = now.day();
  const calendar::MarketCalendar cal = calendar::krx_calendar(true);
  if (cal.is_trading_day(today)) {
    const calendar::SessionHours hours = calendar::krx_hours(today);
    const calendar::TimeOfDay first = hours.pre_open.value_or(hours.regular_open);
    if (now.time_of_day() >= std::chrono::duration_cast<Micros>(first.since_midnight())) return today;
  }
  // Reached on a closed day and on a trading day before its first session: early on a Monday that
  // trades, this gives the Friday before, if that was a trading day.
  return calendar::shift_trading_day(today, -1, cal.holiday_name_func);
}

ReplyMeta krx_day_meta() {
  ReplyMeta meta;
  meta.session = krx_session_now_text();
  meta.data_basis = krx_day_basis();
  meta.data_as_of = format_iso_day(krx_quote_day());
  return meta;
}

void mark_partial(ReplyMeta& meta, std::string warning, std::optional<Json> coverage) {
  meta.data_completeness = std::string(surface::PARTIAL);
  meta.warnings.push_back(std::move(warning));
  // The first coverage set is kept while each call adds its warning, so several failed steps can
  // be named in one reply.
  if (coverage && !meta.coverage) meta.coverage = std::move(coverage);
}

void note_missing_library(std::vector<std::string>& warnings, const std::exception& e) {
  if (!lazy::library_missing(e)) return;
  std::string text = surface::korean_failure_text(e);
  if (std::find(warnings.begin(), warnings.end(), text) == warnings.end()) warnings.push_back(std::move(text));
}

std::string_view krx_bar_price_session(Day day) {
  return day >= calendar::KRX_AFTER_MARKET_START ? surface::PRICE_SESSION_REGULAR_AND_AFTER
                                                 : surface::PRICE_SESSION_REGULAR;
}

bool krx_bar_in_progress(Day day, std::string_view timeframe) {
  // The calendar may give no answer for the period; the bar is then reported as not in progress.
  auto closed = calendar::krx_calendar(true).is_period_closed(day, timeframe, clock().now());
  return closed && !*closed;
}

void set_watch_mark(Json& record, const std::string& code, const std::set<std::string>& watched) {
  const std::string_view mark = watch_mark(code, watched);
  record["watched"] = !mark.empty();
  record["watch_mark"] = std::string(mark);
}

[[noreturn]] void fail_portal_tool(std::string_view tool, const std::exception& e, const std::string& message) {
  fail_tool("hanweb", tool, e, message);
}

namespace {

// Building the strings can itself throw, for example when memory is short, and an exception
// leaving a noexcept function would end the process before fail_tool could throw the user's error.
// The log line comes before the metrics event, so it stands even if the event fails.
void record_tool_failure(std::string_view source, std::string_view tool, std::string_view type, std::string_view kind,
                         std::string_view what, const std::string& detail) noexcept {
  try {
    log::warning("tool " + std::string(tool) + " failed (" + std::string(kind) + "): " + std::string(type) + ": " +
                 std::string(what) + (detail.empty() ? "" : " | " + detail));
    Json fields = Json::object();
    fields["tool"] = std::string(tool);
    fields["error_type"] = std::string(type);
    fields["category"] = std::string(kind);
    fields["message"] = std::string(what);
    fields["detail"] = detail.empty() ? Json(nullptr) : Json(detail);
    metrics::record_source_event(source, "tool_failure", fields);
  } catch (...) {
    // reporting a failure must never replace it
  }
}

// Stepping byte by byte cannot match inside another character: UTF-8 continuation bytes are 0x80
// to 0xBF, below the lead bytes tested here. The `i + 2` bound keeps each three-byte read inside
// the text.
bool has_hangul(std::string_view text) {
  // UTF-8 of U+AC00..U+D7A3 (syllables) and U+3131..U+318E (jamo)
  for (std::size_t i = 0; i + 2 < text.size(); ++i) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    const auto b1 = static_cast<unsigned char>(text[i + 1]);
    if (b0 >= 0xEA && b0 <= 0xED) {
      // Rebuilds the code point: "가" is EA B0 80, giving 0xA000 + 0x0C00 + 0 = 0xAC00. The range
      // test is still needed, because lead bytes EA to ED also cover characters that are not
      // syllables.
      const unsigned cp = ((b0 & 0x0Fu) << 12) | ((b1 & 0x3Fu) << 6) | (static_cast<unsigned char>(text[i + 2]) & 0x3Fu);
      if (cp >= 0xAC00 && cp <= 0xD7A3) return true;
    }
    if (b0 == 0xE3 && (b1 == 0x84 || b1 == 0x85 || b1 == 0x86)) return true;
  }
  return false;
}

}  // namespace

std::string korean_failure_message(const std::exception& e) {
  // A text holding Hangul is taken as already written for the user. The tests after it go from
  // what tells most, such as the HTTP status, down to a general sentence with the kind alone.
  if (auto* own = dynamic_cast<const Error*>(&e); own && has_hangul(own->message())) return own->message();
  const std::string kind = surface::classify_exception(e);
  if (auto* status = dynamic_cast<const http::HttpStatusError*>(&e))
    return "데이터 원천이 오류로 응답했어요(HTTP " + std::to_string(status->status_code()) + ", 실패 종류: " + kind +
           "). 잠시 후 다시 시도해 주세요.";
  if (dynamic_cast<const http::TransportError*>(&e)) return surface::request_failure_text("데이터 원천", e);
  if (kind == "connect" || kind == "timeout" || kind == "dns" ||
      kind == "tls" || kind == "blocked")
    return "데이터 원천에 요청하지 못했어요(실패 종류: " + kind + "). 잠시 후 다시 시도해 주세요.";
  if (kind == "schema") return "데이터 원천의 응답을 읽지 못했어요(실패 종류: schema). 잠시 후 다시 시도해 주세요.";
  if (dynamic_cast<const std::bad_alloc*>(&e))
    return "메모리가 부족해 요청을 처리하지 못했어요(실패 종류: " + kind + "). 범위를 줄여 다시 시도해 주세요.";
  return "도구 실행 중 오류가 발생했어요(실패 종류: " + kind + "). 잠시 후 다시 시도해 주세요.";
}

// The bare throw raises the handled exception again so that the handlers can sort it by type; with
// none active it would call std::terminate. A throw from one handler is not caught by its
// siblings, so the ToolError made by fail_tool leaves directly.
[[noreturn]] void rethrow_as_tool_failure(std::string_view tool) {
  try {
    throw;
  } catch (const mcp::ToolError& e) {
    // a tool's own refusal is Korean; one that only relays a source's English text is not
    if (has_hangul(e.message())) throw;
    fail_tool("tool", tool, e, korean_failure_message(e));
  } catch (const CancelledError&) {
    // Cancellation leaves before the general handlers below could log and count it as a tool
    // failure.
    throw;
  } catch (const InvalidValueError& e) {
    // a refused value is the caller's to fix, not a failure worth counting
    if (!has_hangul(e.message())) fail_tool("tool", tool, e, korean_failure_message(e));
    mcp::ToolError err(e.message());
    err.set_cause(std::current_exception());
    throw err;
  } catch (const std::exception& e) {
    fail_tool("tool", tool, e, korean_failure_message(e));
  } catch (...) {
    record_tool_failure("tool", tool, "unknown", "other", "non-standard exception", "");
    throw mcp::ToolError("도구 실행 중 알 수 없는 오류가 발생했어요(실패 종류: other). 잠시 후 다시 시도해 주세요.");
  }
}

mcp::ToolFunction guard_tool_failures(std::string tool, mcp::ToolFunction fn) {
  return [tool = std::move(tool), fn = std::move(fn)](auto&&... args) -> mcp::ToolResult {
    try {
      return fn(std::forward<decltype(args)>(args)...);
    } catch (...) {
      rethrow_as_tool_failure(tool);
    }
  };
}

// Call it from inside a handler: elsewhere std::current_exception() is null and the original error
// is not kept as the cause. The record is made from `e` before the new error is built, so the raw
// type and text outlast the rewording.
[[noreturn]] void fail_tool(std::string_view source, std::string_view tool, const std::exception& e,
                            const std::string& message) {
  std::string detail;
  if (auto* own = dynamic_cast<const Error*>(&e); own && own->detail()) detail = *own->detail();
  record_tool_failure(source, tool, error_type_name(e), surface::classify_exception(e), e.what(), detail);
  // a missing library is said in its own words (the library, the package to install), whatever
  // the tool says of a failed request: no retry helps
  mcp::ToolError err(lazy::library_missing(e) ? surface::korean_failure_text(e) : message);
  err.set_cause(std::current_exception());
  throw err;
}

std::string with_retry_advice(std::string text) {
  // a text that ends in advice of its own (what to change before trying again) keeps it alone
  if (!std::string_view(text).ends_with("다시 시도해 주세요.")) text += " 잠시 후 다시 시도해 주세요.";
  return text;
}

// The type and the word "budget" in the message decide together, so rewording that message where
// it is made would change the tag.
std::string transfer_failure_status_tag(const http::TransportError& e) {
  // a response cut for its own size cap is the source's answer; the budget is ours
  if (dynamic_cast<const http::ResponseTooLargeError*>(&e) && e.message().find("budget") != std::string::npos) return {};
  return " (provider_status: provider_unavailable)";
}

// The first matching handler wins, so the missing-library case stands ahead of the wider transport
// one; below it, the error could be reworded as a failed transfer with advice to retry.
[[noreturn]] void rethrow_yahoo_failure() {
  try {
    throw;
  } catch (const yahoo::YahooError& e) {
    mcp::ToolError err(e.message() + " (provider_status: " + std::string(e.provider_status()) + ")", e.detail());
    err.set_cause(std::current_exception());
    throw err;
  } catch (const http::HttpLibraryMissing&) {
    throw;  // nothing was sent: no wait helps, its text names the library to install
  } catch (const http::TransportError& e) {
    // said in Korean, as the other sources' failures are: no type name, no library's English
    mcp::ToolError err("Yahoo Finance에서 받지 못했어요: " +
                           with_retry_advice(surface::transport_failure_text(e).value_or("데이터 원천에 요청하지 못했어요.")) +
                           transfer_failure_status_tag(e),
                       e.detail());
    err.set_cause(std::current_exception());
    throw err;
  }
}

// The status starts as "ok"; a caller that finds rows missing overwrites it afterwards, as
// us_get_multi_prices does.
surface::ProviderArgs yahoo_provider(std::optional<std::string> as_of_timestamp) {
  surface::ProviderArgs p;
  p.provider = "yahoo";
  p.provider_status = "ok";
  p.data_as_of_timestamp = std::move(as_of_timestamp);
  return p;
}

}  // namespace priceloom::server
