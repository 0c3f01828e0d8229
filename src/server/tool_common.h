#pragma once
// Small pieces the tools share: argument text, the KRX code refusal, the KRX market state and
// bar envelope, watch marks, and turning a source failure into the user's Korean tool error.
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/json.h"
#include "server/reply.h"
#include "surface/reply_envelope.h"

namespace priceloom::http {
class TransportError;
}  // namespace priceloom::http

namespace priceloom::server {

// The argument as stripped text ("" when absent or null; a non-string as Python's str()).
std::string stripped_text_arg(const Json& args, const char* key);

// The string argument stripped; nullopt when absent, null or blank (a non-string is a type error).
std::optional<std::string> nonblank_string_arg(const Json& args, const char* key);

// A US ticker as a caller typed it, read before anything is asked: white space and invisible
// characters (zero-width spaces, byte-order marks, fillers) around it are dropped, and what is
// left must hold only the letters of a Yahoo symbol (A-Z, 0-9, ".", "-", "^", "=", "&"). A
// control character, a broken character (a lone surrogate reaches us as U+FFFD), an emoji or any
// other letter is never sent to the source.
struct UsTickerText {
  std::string ticker;                  // trimmed; "" when blank
  std::optional<std::string> problem;  // the Korean reason it cannot be asked (not set for blank)
  bool blank() const noexcept { return ticker.empty(); }
};
UsTickerText read_us_ticker(std::string_view text);
// The ticker argument `name` read so: a ToolError with `blank_hint` when it is blank, with the
// reason when it cannot be asked.
std::string us_ticker_arg(const Json& args, const char* name, const std::string& blank_hint);

// The refusal of a value that is not a KRX code; `shown` is the value as the user sees it (a repr).
mcp::ToolError krx_code_refusal(const std::string& shown);

// The KRX market state at the moment of the query ("closed" outside any session).
std::string krx_session_now_text();

// Figures of the day: live while KRX quotes are live, the last close otherwise.
std::string krx_day_basis();

// The KRX trading day that current quotes belong to, from the market calendar: today once its
// first session has opened, else the trading day before (a Saturday's quote is Friday's). The
// `data_as_of` of a quote-type result whose data carries no date of its own.
Day krx_quote_day();

// The envelope of a KRX day figure: the market state, krx_day_basis() and krx_quote_day() as
// `data_as_of` (a tool whose data carries its own date sets that instead).
ReplyMeta krx_day_meta();

// Marks the reply partial with the warning (and the coverage, unless one is already set).
void mark_partial(ReplyMeta& meta, std::string warning, std::optional<Json> coverage = std::nullopt);
// A step the answer goes without failed with `e`: when that says a library is missing
// (lazy::library_missing), its text (the library and the package to install) joins the
// warnings, once, so that the partial answer says why and what to install.
void note_missing_library(std::vector<std::string>& warnings, const std::exception& e);

// Daily bars from the after-market's first day close with the 20:00 trade.
std::string_view krx_bar_price_session(Day day);

// Whether the bar of `timeframe` holding `day` may still change.
bool krx_bar_in_progress(Day day, std::string_view timeframe);

// A stock on the suite watch list carries `watched` and its star (`watch_mark`, "★" or "").
void set_watch_mark(Json& record, const std::string& code, const std::set<std::string>& watched);

// The assistant gets the Korean `message` (or, when `e` says a library is missing, that text,
// which names the library and its package); the English detail goes to stderr and the metrics
// (recorded under `source`).
[[noreturn]] void fail_tool(std::string_view source, std::string_view tool, const std::exception& e,
                            const std::string& message);
[[noreturn]] void fail_portal_tool(std::string_view tool, const std::exception& e, const std::string& message);

// The Korean text of a failure that no tool turned into its own message: the error's own text
// when it is already Korean (a source's typed error), else one naming the failure kind.
std::string korean_failure_message(const std::exception& e);

// Inside a catch block of a tool call: a cancellation, or a ToolError with a Korean message,
// passes unchanged; any other failure (a source error, a ToolError relaying English text alone, a
// library exception such as std::bad_alloc, anything thrown) becomes a ToolError with
// korean_failure_message, the detail logged and counted. A refused value (InvalidValueError with
// its Korean message) becomes a ToolError with that message and is not counted.
[[noreturn]] void rethrow_as_tool_failure(std::string_view tool);

// `fn` run so that its failures reach the assistant as Korean tool errors (rethrow_as_tool_failure).
// Applied to every tool where tools are registered, so no tool can skip it.
mcp::ToolFunction guard_tool_failures(std::string tool, mcp::ToolFunction fn);

// A source's failure text followed by the advice to try again later, said once: texts that
// already end with it (the body-budget refusal does) are left as they are.
std::string with_retry_advice(std::string text);
// The provider status tag a failed transfer's text ends with: " (provider_status:
// provider_unavailable)", or nothing when the transfer was refused by the program's own memory
// budget for responses (the source was never found wanting: no status word is its state).
std::string transfer_failure_status_tag(const http::TransportError& e);

// Inside a catch block: a Yahoo or transport failure becomes a Korean tool error naming the
// provider status, with the original kept as the cause; anything else is rethrown unchanged.
[[noreturn]] void rethrow_yahoo_failure();

// Runs a Yahoo data step, its source failures turned into tool errors (see rethrow_yahoo_failure).
template <class Fn>
auto with_yahoo_errors(Fn fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (...) {
    rethrow_yahoo_failure();
  }
}

// The envelope's provider fields of a Yahoo answer that came through.
surface::ProviderArgs yahoo_provider(std::optional<std::string> as_of_timestamp = std::nullopt);

}  // namespace priceloom::server
