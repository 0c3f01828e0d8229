/*
 * Answers price-bar requests by choosing one source, fetching from it and cutting the result to
 * the newest rows. get_bars validates the query, takes one clock reading and one runtime snapshot,
 * and lets choose_bar_source pick a broker or a web provider. Broker requests are served from a
 * whole one-minute session, looked up in memory, then on disk, then fetched, and resampled to the
 * asked interval. Web requests go straight to the provider and are not cached here. The payload
 * functions at the end turn a dataset into the stored JSON and back, and they must agree on the
 * row layout.
 */
#include "market_data/bar_service.h"

#include <algorithm>

#include <fmt/format.h>

#include "calendar/bourse_hours.h"
#include "brokers/kiwoom/venues.h"
#include "bars/values.h"
#include "connections/connection_facts.h"
#include "bars/portal_bars.h"
#include "bars/resample.h"
#include "connections/credential_store.h"
#include "bars/sessions.h"
#include "bars/indicator_feed.h"
#include "brokers/kis/venues.h"
#include "bars/yahoo_bars.h"
#include "platform/call_context.h"
#include "platform/log.h"
#include "platform/particle.h"
#include "platform/pytext.h"

namespace priceloom::market_data {

using bars::BarDataset;
using bars::BarProvider;
using bars::BarRequest;
using bars::CACHE_KEY_FIELDS;
using bars::CacheHit;
using bars::HanwebBarProvider;
using bars::NormalizedBar;
using bars::PayloadRows;
using bars::RowPrices;
using bars::SessionWindow;
using bars::YahooBarProvider;
using bars::interval_minutes;
using bars::possible_bar;
using bars::resample_intraday;
using bars::session_window;
using brokers::kis::resolve_us_symbol;
using brokers::kiwoom::KiwoomSymbolMappingError;
using brokers::kiwoom::to_stex_tp;
using calendar::Moment;
using connections::ProviderRegistry;
using connections::StateOf;
using connections::credential_issue_message;
using connections::is_connected_record;
using connections::refusal_for_state;
using connections::registry;

namespace {

// The refusal for Korean minute bars under source auto when no primary provider is set; that path
// has no web fallback.
constexpr std::string_view NO_BROKER_TEXT =
    "한국 종목 분봉은 증권사(한국투자증권·키움증권) Open API 연결이 필요해요. 증권사 연결 후 다시 시도하세요.";

// get_bars calls this twice, before and after pinning, because a broker choice may have become
// Yahoo in between.
bool is_broker(std::string_view source) { return source == "kis" || source == "kiwoom" || source == "toss"; }

// Being noreturn lets callers use a checked value straight after the test, as checked_session does
// with its window.
[[noreturn]] void refuse(std::string status, std::string message, std::optional<std::string> provider = std::nullopt,
                         std::optional<std::string> code = std::nullopt) {
  throw BarServiceError(std::move(status), std::move(message), std::move(provider), std::move(code));
}

// A venue asked of US minute bars that go to Yahoo (the mode is not broker_first): it would be
// ignored, and the user meant a broker's bars.
[[noreturn]] void refuse_us_venue_without_broker(const std::string& mode, const std::string& venue) {
  std::string message = "미국 분봉은 data_source_mode가 broker_first일 때만 증권사에서 받아요. 지금은 " + mode +
                        "라 Yahoo Finance에서 받으므로 venue(" + venue + ")를 쓰지 않아요. 증권사 분봉이 필요하면 " +
                        "data_source_mode를 broker_first로 바꾸고(priceloom-broker의 set_data_source_mode) 다시 요청";
  // The sentence built above ends in an unfinished verb, and each branch completes it. In legacy
  // mode an explicit broker is refused too, so naming one as the source is suggested for the other
  // modes alone.
  message += mode == "legacy" ? "하세요." : "하거나, source에 증권사(kis, kiwoom)를 지정하세요.";
  message += " Yahoo Finance 분봉이면 venue 없이 요청하세요.";
  refuse("not_configured", std::move(message), std::nullopt, "provider_not_configured");
}

// the status word of a reason the runtime gives for unusable credentials
std::string issue_status(const std::optional<std::string>& issue) {
  // A missing issue means no connection was set up, so it shares the status of the two
  // configuration reasons. Reasons not listed here or on the next test fall through to
  // credential_invalid, so a new kind of outage has to be added by hand.
  if (!issue || *issue == "mode_legacy" || *issue == "provider_not_public") return "not_configured";
  if (*issue == "keychain_unavailable" || *issue == "keychain_library_missing" || *issue == "state_unreadable") {
    return "provider_unavailable";
  }
  return "credential_invalid";
}

// The result is also the stem of a key in the capability record: bar_state appends "_state",
// giving for example "kr_intraday_state".
std::string capability_of(std::string_view market) { return market == "KR" ? "kr_intraday" : "us_intraday"; }

// The minute-bar state of a connected record ("unknown": the connection test could not settle
// it); "not_configured" when not connected.
std::string bar_state(const Json& caps, const std::string& capability) {
  if (!is_connected_record(caps)) return "not_configured";
  auto it = caps.find(capability + "_state");
  return it != caps.end() && it->is_string() ? it->get<std::string>() : "unknown";
}

// Strict on type: the record must be connected and hold a JSON true. A missing key, a number or a
// text counts as off.
bool capability_on(const Json& caps, const std::string& capability) {
  if (!is_connected_record(caps)) return false;
  auto it = caps.find(capability);
  return it != caps.end() && it->is_boolean() && it->get<bool>();
}

std::vector<std::string> public_ids(const ProviderRegistry& reg) {
  std::vector<std::string> out;
  for (const auto& id : reg.ids())
    if (reg.is_public(id)) out.push_back(id);
  return out;
}

// A connected broker whose minute-bar capability is not on: the routing's refusal text.
[[noreturn]] void refuse_capability(const std::string& provider, const std::string& capability,
                                    const ProviderSnapshot& snapshot, const ProviderRegistry& reg, bool strict) {
  // The caller may get here with the state "available", either because the boolean flag is off or
  // because from_broker found no client for the market. The call below turns that into
  // "unsupported", so the refusal does not call the capability available.
  const std::string state = bar_state(snapshot.capabilities(provider), capability);
  StateOf state_of = [&](const std::string& id) {
    // Another provider counts as available when both its state word and its boolean flag say so;
    // every other combination is reported as "unsupported".
    std::string word = bar_state(snapshot.capabilities(id), capability);
    return word == "available" && capability_on(snapshot.capabilities(id), capability) ? word : "unsupported";
  };
  auto refusal = refusal_for_state(provider, capability, state == "available" ? "unsupported" : state, state_of,
                                   public_ids(reg), strict);
  refuse(std::move(refusal.provider_status), std::move(refusal.message), provider, std::move(refusal.error_code));
}

// A state file that cannot be read decides nothing: not the mode, not the broker.
void refuse_unreadable_state(const ProviderSnapshot& snapshot, const std::optional<std::string>& provider) {
  if (auto message = snapshot.unreadable()) refuse("provider_unavailable", std::move(*message), provider, "state_unreadable");
}

// The checks run from general to specific, and the first failure decides the message: readable
// state, mode, public provider, connection, interval, then capability. Since minute intervals are
// required here, a broker choice always comes with a trading date later in get_bars.
BarChoice explicit_broker(const BarQuery& query, const ProviderSnapshot& snapshot, const ProviderRegistry& reg) {
  const std::string& s = query.source;
  // Must come first, because the mode and the capabilities tested below come from the same state.
  refuse_unreadable_state(snapshot, s);
  if (snapshot.data_source_mode() == "legacy")
    refuse("not_configured", credential_issue_message(s, "mode_legacy", reg), s, "provider_not_configured");
  if (!reg.is_public(s))
    refuse("not_configured", credential_issue_message(s, "provider_not_public", reg), s, "provider_not_configured");
  const Json caps = snapshot.capabilities(s);
  if (!is_connected_record(caps))
    refuse("not_configured", credential_issue_message(s, std::nullopt, reg), s, "provider_not_configured");
  if (!is_intraday_interval(query.interval))
    refuse("unsupported",
           s + " 는 " + query.interval + " 봉을 제공하지 않습니다. 증권사에서는 분봉(1m~60m)만 받을 수 있어요. source=\"auto\" 로 요청하세요.",
           s, "unsupported_by_selected_provider");
  const std::string capability = capability_of(query.market);
  // The last argument marks the refusal as strict, since the user named this broker; the auto path
  // passes false.
  if (!capability_on(caps, capability)) refuse_capability(s, capability, snapshot, reg, true);
  return {s, "explicit_source_" + s + "_strict"};
}

// the moment's day and time in the market's zone
calendar::Zone zone_of(std::string_view market) { return market == "KR" ? calendar::KST() : calendar::ET(); }

std::string market_label(std::string_view market) { return market == "KR" ? "KRX" : "미국 시장"; }

// The session of an intraday request: a trading day whose regular session has opened.
SessionWindow checked_session(std::string_view market, Day day, const Moment& now) {
  // No window means the market is closed that day. A future trading day does have a window and is
  // refused by the opening test below. A request made exactly at the opening instant passes.
  auto window = session_window(market, day);
  if (!window)
    refuse("no_session", with_particle(format_iso_day(day), "은/는") + " " + market_label(market) + " 휴장일이라 정규장 분봉이 없어요. 거래일을 지정해 주세요.");
  if (now.instant < window->open_at.instant)
    refuse("no_session", format_iso_day(day) + " " + market_label(market) + " 정규장이 아직 열리지 않았어요. 지난 거래일을 지정해 주세요.");
  return *window;
}

// Joins the key fields in the fixed order of CACHE_KEY_FIELDS, with a missing field as empty text.
// The separator after each field keeps neighbours apart: "ab" then "c" and "a" then "bc" would
// otherwise give the same text.
std::string key_text(const Json& key) {
  std::string out;
  for (const char* field : CACHE_KEY_FIELDS) {
    out += key.value(field, std::string());
    out += '\x1f';
  }
  return out;
}

// Coverage of the bars handed out: the request's count and what came back, then the source's
// own paging report.
Json final_coverage(const Json& source, std::int64_t requested, std::size_t returned) {
  Json out = Json::object();
  // The source's own two counts are skipped in the loop below because they describe the fetch. A
  // broker may have been asked for 391 minutes while the user asked for 120 bars, and the user's
  // figure is the one reported.
  out["requested_rows"] = requested;
  out["returned_rows"] = returned;
  if (source.is_object())
    for (auto it = source.begin(); it != source.end(); ++it)
      if (it.key() != "requested_rows" && it.key() != "returned_rows") out[it.key()] = it.value();
  return out;
}

// Relies on bars being oldest first. With 391 bars and a limit of 120 the first 271 are erased; a
// limit of zero or less leaves the dataset untouched.
void keep_newest(BarDataset& dataset, std::int64_t row_limit) {
  if (row_limit > 0 && dataset.bars.size() > static_cast<std::size_t>(row_limit))
    dataset.bars.erase(dataset.bars.begin(), dataset.bars.end() - row_limit);
}

// Missing coverage, a missing flag or a flag of another type all count as complete, so a source
// has to say false explicitly to mark its data partial. from_broker also uses this to decide
// whether a session may be cached.
bool coverage_complete(const Json& coverage) {
  if (!coverage.is_object()) return true;
  auto it = coverage.find("complete");
  return it == coverage.end() || !it->is_boolean() || it->get<bool>();
}

// Anything but the weekly and monthly intervals is treated as a day; in_progress calls this after
// minute intervals have been handled.
std::string_view timeframe_of(std::string_view interval) {
  if (interval == "1wk") return "week";
  if (interval == "1mo") return "month";
  return "day";
}

// Whether the newest bar may still change: its own flag when it has one, else by the clock.
bool in_progress(const BarDataset& dataset, std::string_view market, const Moment& now) {
  if (dataset.bars.empty()) return false;
  const NormalizedBar& last = dataset.bars.back();
  if (last.complete) return !*last.complete;
  // A minute bar is still open until its end instant; at exactly that instant it counts as
  // finished.
  if (is_intraday_interval(dataset.requested_interval)) return now.instant < last.end_at.instant;
  auto cal = market == "KR" ? calendar::krx_calendar() : calendar::us_calendar();
  // Daily, weekly and monthly bars are judged by the market's calendar, looked up by the bar's
  // starting day. If the calendar has no answer, the bar's own end instant decides.
  auto closed = cal.is_period_closed(last.start_at.day(), timeframe_of(dataset.requested_interval), now);
  return closed.has_value() ? !*closed : now.instant < last.end_at.instant;
}

// an instant as whole microseconds since the epoch: exact, and quick to read back
Json moment_json(const Moment& m) { return static_cast<std::int64_t>(m.instant.time_since_epoch().count()); }

// The zone is not part of the stored number, so the caller supplies it from the market. A value
// that is not an integer gives nullopt, and bar_from_row then rejects the row.
std::optional<Moment> moment_from(const Json& value, calendar::Zone zone) {
  if (!value.is_number_integer()) return std::nullopt;
  return Moment{Instant{Micros{value.get<std::int64_t>()}}, zone};
}

std::optional<std::string> optional_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return std::nullopt;
}

}  // namespace

const std::vector<std::string>& bar_intervals() {
  static const std::vector<std::string> all{"1m", "3m", "5m", "10m", "15m", "30m", "60m", "1d", "1wk", "1mo"};
  return all;
}

const std::vector<std::string>& bar_sources() {
  static const std::vector<std::string> all{"auto", "kis", "kiwoom", "toss", "hanweb", "yahoo"};
  return all;
}

// Rests on interval_minutes having a length for the interval, so this test and the resampling
// arithmetic in from_web agree on what a minute bar is.
bool is_intraday_interval(std::string_view interval) { return interval_minutes(interval).has_value(); }

void check_bar_symbol(const std::string& symbol) {
  // Bytes of non-ASCII UTF-8 text fail this range whether char is signed (negative) or unsigned
  // (above 0x7e), so Korean names are refused here.
  const bool printable = std::all_of(symbol.begin(), symbol.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
  // The empty test has to stay first: front and back are undefined on an empty string, and the
  // short circuit keeps them from being reached.
  if (symbol.empty() || symbol.size() > MAX_SYMBOL_LENGTH || !printable || symbol.front() == ' ' ||
      symbol.back() == ' ')
    throw InvalidValueError(fmt::format(
        "종목 기호(symbol) {}{} 조회할 수 없는 형식이에요. 한국 종목은 6자리 코드, 미국 종목은 {}자 이내의 영문 티커(예: AAPL, "
        "BRK.B)로 입력해 주세요.",
        pytext::py_repr(symbol), particle_for(pytext::py_repr(symbol), "은/는"), MAX_SYMBOL_LENGTH));
}

// With no venue given, the brokers' own symbol converters are called just for the exception they
// throw, so the user reads that broker's wording.
void check_us_venue(const std::string& provider, const std::string& symbol, const std::optional<std::string>& venue) {
  if (venue) return;
  if (provider == "kis") resolve_us_symbol(symbol, venue);  // throws with its own text
  if (provider == "kiwoom") {
    try {
      to_stex_tp(venue);
    } catch (const KiwoomSymbolMappingError& e) {
      // Rethrown as the error type that check_bar_symbol and get_bars use for bad input, so
      // callers need not know the broker's own exception.
      throw InvalidValueError(e.message());
    }
  }
}

BarServiceError::BarServiceError(std::string provider_status, std::string message, std::optional<std::string> provider,
                                 std::optional<std::string> error_code)
    : Error(std::move(message)),
      provider_status_(std::move(provider_status)),
      provider_(std::move(provider)),
      error_code_(std::move(error_code)) {}

BarChoice choose_bar_source(const BarQuery& query, const ProviderSnapshot& snapshot, const ProviderRegistry& reg) {
  const std::string& s = query.source;
  // Returned before the connection state is looked at, so an unreadable state file does not stop
  // an explicit web source. Automatic daily, weekly and monthly requests below have the same
  // property.
  if (s == "hanweb" || s == "yahoo") return {s, "explicit_source_" + s + "_strict"};
  if (is_broker(s)) return explicit_broker(query, snapshot, reg);
  if (s != "auto") throw InvalidValueError("지원하지 않는 source: " + s);

  const bool kr = query.market == "KR";
  if (!is_intraday_interval(query.interval))
    return kr ? BarChoice{"hanweb", "auto_kr_daily_hanweb"} : BarChoice{"yahoo", "auto_us_daily_yahoo"};

  // From here on the answer depends on the mode and the primary broker, so an unreadable state has
  // to be refused before either is used.
  refuse_unreadable_state(snapshot, std::nullopt);
  const std::string mode = snapshot.data_source_mode();
  const auto primary = snapshot.primary_provider();
  // Korean and US minute bars differ in how they fail. Korean ones refuse at each missing
  // condition, while US ones fall back to Yahoo with a reason that records the condition.
  if (kr) {
    if (!primary) refuse("not_configured", std::string(NO_BROKER_TEXT), std::nullopt, "provider_not_configured");
    if (mode == "legacy")
      refuse("not_configured", credential_issue_message(*primary, "mode_legacy", reg), *primary,
             "provider_not_configured");
    const Json caps = snapshot.capabilities(*primary);
    if (!is_connected_record(caps))
      refuse("not_configured", credential_issue_message(*primary, std::nullopt, reg), *primary,
             "provider_not_configured");
    if (!capability_on(caps, "kr_intraday")) refuse_capability(*primary, "kr_intraday", snapshot, reg, false);
    return {*primary, "auto_primary_provider"};
  }
  // get_bars compares against this exact reason to refuse a venue that Yahoo would ignore, so the
  // two texts must change together.
  if (mode != "broker_first") return {"yahoo", "auto_us_intraday_yahoo"};
  if (!primary) return {"yahoo", "broker_first_yahoo_no_primary_provider"};
  const Json caps = snapshot.capabilities(*primary);
  if (!is_connected_record(caps)) return {"yahoo", "broker_first_yahoo_" + *primary + "_not_connected"};
  // The state word becomes part of the reason: a kis record without a settled state gives
  // "broker_first_yahoo_kis_us_intraday_unknown".
  if (!capability_on(caps, "us_intraday"))
    return {"yahoo", "broker_first_yahoo_" + *primary + "_us_intraday_" + bar_state(caps, "us_intraday")};
  return {*primary, "broker_first_primary_provider"};
}

// Initialisation follows the declaration order in the class, not the order written here. runtime_
// has to precede memory_, whose callback copies the pointer, and reg_ has to precede disk_. The
// callback reads the epoch from a fresh snapshot at each call, and holding its own pointer keeps
// the runtime alive for it.
BarService::BarService(std::shared_ptr<ProviderRuntimeInterface> runtime, BarServiceOptions options)
    : runtime_(std::move(runtime)),
      reg_(options.registry ? options.registry : &registry()),
      clock_(std::move(options.clock)),
      hanweb_(options.hanweb ? std::move(options.hanweb) : std::make_shared<HanwebBarProvider>()),
      yahoo_(options.yahoo ? std::move(options.yahoo) : std::make_shared<YahooBarProvider>()),
      memory_([runtime = runtime_] { return runtime->snapshot().epoch(); }),
      disk_(options.home, options.cache_max_bytes, reg_) {}

// The moment is in UTC. Code that needs a local day must convert it first, as default_trading_date
// does.
Moment BarService::now() const {
  Instant at = clock_ ? clock_->now() : clock().now();
  return Moment{at, calendar::UTC()};
}

// Starts from today in the market's zone and steps back a day at a time until a session has
// opened. On a Monday at 08:00 in Seoul, Monday's session has not opened and the weekend has none,
// so an ordinary week gives Friday.
Day BarService::default_trading_date(std::string_view market, const Moment& now) {
  Day day = now.in(zone_of(market)).day();
  // The bound ends the search if the calendar yields no session. The day thirty days back is then
  // returned, and get_bars still passes it through checked_session.
  for (int back = 0; back < 30; ++back, day = Day{date::sys_days{day} - date::days{1}}) {
    auto window = session_window(market, day);
    if (window && window->open_at.instant <= now.instant) return day;
  }
  return day;
}

BarResult BarService::get_bars(const BarQuery& query) {
  // Input is validated before the runtime is touched, so a malformed request gives the same error
  // whatever the connection state.
  if (query.market != "KR" && query.market != "US") throw InvalidValueError("지원하지 않는 market: " + query.market);
  if (std::find(bar_intervals().begin(), bar_intervals().end(), query.interval) == bar_intervals().end())
    throw InvalidValueError("지원하지 않는 interval: " + query.interval);
  if (query.row_limit < 1) throw InvalidValueError(fmt::format("row_limit은 1 이상이어야 해요: {}", query.row_limit));
  check_bar_symbol(query.symbol);

  // One time and one snapshot serve the choice, the date, the pinning and the reported primary
  // provider, so a settings change during the call cannot mix two configurations in one answer.
  const Moment at = now();
  ProviderSnapshot snapshot = runtime_->snapshot();
  BarChoice choice = choose_bar_source(query, snapshot, *reg_);
  // An explicit yahoo source and the broker_first fallbacks carry other reasons, so they keep
  // their venue and are not refused here.
  if (choice.selection_reason == "auto_us_intraday_yahoo" && query.venue)
    refuse_us_venue_without_broker(snapshot.data_source_mode(), *query.venue);
  // Done before pinning, so a US broker request without an exchange is refused before credentials
  // come into play.
  if (is_broker(choice.source) && query.market == "US") check_us_venue(choice.source, query.symbol, query.venue);

  std::optional<Day> day = query.trading_date;
  // After this block a minute request has a date whose session has opened. from_broker depends on
  // that, since the date is dereferenced without a test when a broker is chosen.
  if (is_intraday_interval(query.interval)) {
    if (!day) day = default_trading_date(query.market, at);
    checked_session(query.market, *day, at);
  } else if (day && choice.source == "hanweb") {
    // the portal's chart has no date parameter: an old day would silently give the latest bars
    throw InvalidValueError("한국 종목 일·주·월봉은 trading_date 없이 최근 봉부터 돌려줘요. trading_date를 빼고 요청하세요.");
  }

  BarResult result;
  if (is_broker(choice.source)) {
    // Pinning uses the snapshot the choice was made from, so the client set belongs to the
    // connection that was judged. An empty pin carries the issue that explains it.
    PinnedSet pinned = runtime_->pin(choice.source, snapshot);
    try {
      // the keys are read only when the broker must be asked: a cache hit needs none
      if (pinned) result = from_broker(query, choice, snapshot, *pinned.set, *day);
    } catch (const CredentialIssueError& e) {
      // A credential problem that appears during the fetch is turned into an empty pin, so it
      // takes the same fallback or refusal as one found while pinning.
      pinned = PinnedSet{nullptr, e.issue()};
    }
    if (!pinned) {
      // The one place where a chosen source is replaced. A named broker or a Korean request is
      // refused instead, because the user asked for that broker or no web source serves the
      // automatic path.
      if (query.source == "auto" && query.market == "US") {
        // broker_first only: the primary broker cannot serve, so the request goes to Yahoo
        choice = {"yahoo", "broker_first_yahoo_" + choice.source + "_credential_" +
                               pinned.issue.value_or(std::string("not_connected"))};
      } else {
        refuse(issue_status(pinned.issue), credential_issue_message(choice.source, pinned.issue, *reg_), choice.source,
               "provider_not_configured");
      }
    }
  }
  // Tests the source again rather than using an else, since the block above may have changed the
  // choice to Yahoo.
  if (!is_broker(choice.source)) result = from_web(query, choice, day);

  // Set after the fallback, so the caller sees the source that really served the bars and the
  // reason for it.
  result.choice = choice;
  result.requested_source = query.source;
  result.primary_provider = snapshot.primary_provider();
  result.trading_date = day;
  result.complete = coverage_complete(result.dataset.coverage);
  // Uses the time from the start of the call. A bar that finished while the fetch was running may
  // therefore still be reported as in progress.
  result.last_bar_in_progress = in_progress(result.dataset, query.market, at);
  return result;
}

// Works on one whole session of minutes whatever interval was asked. The asked interval and row
// limit are applied to a copy at the end, so one stored session can answer them all.
BarResult BarService::from_broker(const BarQuery& query, const BarChoice& choice, const ProviderSnapshot& snapshot,
                                  const ClientSet& set, Day day) {
  const bool kr = query.market == "KR";
  const std::shared_ptr<BarProvider>& provider = kr ? set.bars.kr : set.bars.us;
  // A pinned set may lack a client for this market even if the capability record allowed it; the
  // refusal is strict when the user named the broker.
  if (!provider) refuse_capability(choice.source, capability_of(query.market), snapshot, *reg_, query.source != "auto");

  // US tickers are trimmed and upper-cased before they enter the key, so " aapl" and "AAPL" share
  // one entry. Korean codes are used as given.
  std::string symbol = kr ? query.symbol : pytext::upper(pytext::strip(query.symbol));
  // The requested interval is left out on purpose of reuse: a 5m request followed by a 15m one for
  // the same day finds the same key. Profile and venue are included, so sessions from different
  // ones stay apart.
  Json key = Json::object();
  key["provider"] = choice.source;
  key["profile"] = set.profile;
  key["market"] = query.market;
  key["symbol"] = symbol;
  key["venue"] = kr ? std::string("KRX") : query.venue.value_or("");
  key["session"] = "regular";
  key["source_interval"] = "1m";
  key["trading_date"] = format_iso_day(day);
  key["cursor"] = "";
  key["adjustment"] = "unadjusted";
  const std::string memory_key = key_text(key);

  // Read before the fetch, and the test for a closed session uses this value. A session that
  // closes while the fetch runs is treated as open and not stored, which errs towards fetching
  // again.
  const Moment at = now();
  BarResult result;
  std::shared_ptr<const BarDataset> session;
  {
    // The lock covers just the lookup, not the disk read or the fetch, so a slow broker does not
    // block other requests. Two simultaneous misses may both fetch the same session.
    std::lock_guard lock(memory_mu_);
    session = memory_.get(memory_key);
  }
  if (!session) {
    // A disk hit is copied into memory so that later requests skip parsing the entry again.
    if (auto stored = stored_session(key, query.market)) {
      session = std::make_shared<const BarDataset>(std::move(*stored));
      std::lock_guard lock(memory_mu_);
      memory_.put(memory_key, session);
    }
  }
  // Has to be set here: further down the session pointer is also filled by a fresh fetch and would
  // no longer tell the two cases apart.
  result.from_cache = session != nullptr;

  const auto window = session_window(query.market, day);
  if (!session) {
    // A broker that reads back from the trading date keeps paging into earlier days until it has
    // row_limit bars, so it is asked for one session's minutes (both ends kept) and whatever
    // belongs to another day is dropped before anything is stored or aggregated.
    const std::int64_t session_rows = window ? window->minutes + 1 : SESSION_ROW_LIMIT;
    // A 390-minute session asks for 391 rows, because a bar starting at the open and one starting
    // at the close both count. The Korean venue is passed as empty although the key says KRX.
    BarRequest request{symbol, query.market, kr ? std::optional<std::string>() : query.venue, "1m", "regular", day,
                       session_rows};
    BarDataset fetched = provider->fetch_bars(request);
    // Both edges are inclusive: a bar that starts exactly at the close stays, and one starting
    // later goes. Without a window the day alone decides.
    std::erase_if(fetched.bars, [&](const NormalizedBar& b) {
      if (b.start_at.day() != day) return true;
      return window && (b.start_at.instant < window->open_at.instant || b.start_at.instant > window->close_at.instant);
    });
    // The connection is compared again after the fetch and before anything is stored. Bars
    // obtained through a connection that has since changed are neither cached nor returned.
    ProviderSnapshot after = runtime_->snapshot();
    if (!snapshot.same_connection(choice.source, after))
      refuse("provider_unavailable",
             "조회 중 " + choice.source + " 연결이 변경되어 결과를 반환하지 않습니다. 다시 요청해 주세요.", choice.source,
             "provider_changed_during_request");
    auto owned = std::make_shared<const BarDataset>(std::move(fetched));
    // only a whole session that can no longer change is kept: paging ended normally and the
    // closing minute is over
    const bool closed = window && at.instant >= window->close_at.instant + std::chrono::minutes(1);
    // nor one read while a library was missing, which it may lack
    if (closed && coverage_complete(owned->coverage) && !current_call_met_missing_library()) {
      {
        // Memory and disk have separate mutexes, taken one after the other and not nested, so
        // there is no lock order to keep.
        std::lock_guard lock(memory_mu_);
        memory_.put(memory_key, owned);
      }
      try {
        std::lock_guard lock(disk_mu_);
        disk_.put(key, dataset_to_payload(*owned), true);
      } catch (const std::exception& e) {
        // a lost entry is fetched again next time; the answer itself is fine
        log::warning(fmt::format("bar cache write failed: {}", error_type_name(e)));
      }
    }
    // A session that did not qualify for the caches still answers this request.
    session = std::move(owned);
  }

  // Resampling produces a new dataset, which matters because the session may be shared with the
  // memory cache and other callers.
  BarDataset out = resample_intraday(*session, query.interval, at);
  // Trimming comes after resampling because the limit counts finished bars: 120 at 5m means 120
  // five-minute bars, not 120 minutes. The coverage is written last so that its returned count
  // matches.
  keep_newest(out, query.row_limit);
  out.coverage = final_coverage(out.coverage, query.row_limit, out.bars.size());
  result.dataset = std::move(out);
  return result;
}

BarResult BarService::from_web(const BarQuery& query, const BarChoice& choice, std::optional<Day> day) {
  // Anything other than hanweb is taken as Yahoo here; get_bars has already ruled out the brokers.
  const BarProvider& provider = choice.source == "hanweb" ? *hanweb_ : *yahoo_;
  BarRequest request{query.symbol, query.market, query.venue, query.interval, "regular", day, query.row_limit};
  const Moment at = now();
  BarResult result;
  const bool via_minutes = choice.source == "yahoo" && (query.interval == "3m" || query.interval == "10m");
  if (via_minutes) {
    // Yahoo has no 3- or 10-minute bars: its one-minute bars are aggregated inside sessions
    request.interval = "1m";
    // The limit is converted from target bars to minutes, plus a fixed margin. For 120 bars this
    // asks for 120 * 3 + 400 = 760 minutes at 3m and 1600 at 10m.
    request.row_limit = query.row_limit * *interval_minutes(query.interval) + 400;
    BarDataset minutes = provider.fetch_bars(request);
    BarDataset out = resample_intraday(minutes, query.interval, at);
    keep_newest(out, query.row_limit);
    out.coverage = final_coverage(out.coverage, query.row_limit, out.bars.size());
    result.dataset = std::move(out);
    return result;
  }
  // Bars fetched at the asked interval keep the provider's own coverage report; the request and
  // return counts are not rewritten as on the resampled path.
  result.dataset = provider.fetch_bars(request);
  keep_newest(result.dataset, query.row_limit);
  return result;
}

Json dataset_to_payload(const BarDataset& d) {
  Json bars = Json::array();
  for (const auto& b : d.bars) {
    // A bar is stored as a positional list of 15 values that bar_from_row reads by index, so a
    // change of order or length must be made in both. A null for complete records that the source
    // did not say.
    bars.push_back(Json::array({moment_json(b.start_at), moment_json(b.end_at), b.open.to_sci_string(),
                                b.high.to_sci_string(), b.low.to_sci_string(), b.close.to_sci_string(), b.volume,
                                b.interval, b.session, b.complete ? Json(*b.complete) : Json(nullptr), b.session_tail,
                                b.expected_minutes, b.actual_minutes, b.data_integrity, b.source_gap_status}));
  }
  Json out = Json::object();
  out["bars"] = std::move(bars);
  out["market"] = d.market;
  out["symbol"] = d.symbol;
  out["provider"] = d.provider;
  out["profile"] = d.profile ? Json(*d.profile) : Json(nullptr);
  out["venue"] = d.venue ? Json(*d.venue) : Json(nullptr);
  out["timezone"] = d.timezone;
  out["session"] = d.session;
  out["requested_interval"] = d.requested_interval;
  out["source_interval"] = d.source_interval;
  out["aggregation_method"] = d.aggregation_method;
  out["adjustment_basis"] = d.adjustment_basis;
  out["source_endpoint"] = d.source_endpoint;
  out["coverage"] = d.coverage;
  out["warnings"] = d.warnings;
  return out;
}

namespace {

// One stored bar; nullopt for a row of another shape or with impossible figures. Throws
// Json::exception or InvalidValueError for values of the wrong kind.
std::optional<NormalizedBar> bar_from_row(const Json& row, calendar::Zone zone) {
  // The exact length doubles as a format check: after a field is added, older rows are rejected
  // and the session is fetched again instead of being misread.
  if (!row.is_array() || row.size() != 15) return std::nullopt;
  auto start = moment_from(row[0], zone), end = moment_from(row[1], zone);
  if (!start || !end) return std::nullopt;
  NormalizedBar b;
  b.start_at = *start;
  b.end_at = *end;
  b.open = Decimal::parse(row[2].get<std::string>());
  b.high = Decimal::parse(row[3].get<std::string>());
  b.low = Decimal::parse(row[4].get<std::string>());
  b.close = Decimal::parse(row[5].get<std::string>());
  b.volume = row[6].get<std::int64_t>();
  // an entry written before impossible figures were refused is no session to serve
  if (!possible_bar(RowPrices{b.open, b.high, b.low, b.close}, b.volume)) return std::nullopt;
  b.interval = row[7].get<std::string>();
  b.session = row[8].get<std::string>();
  // A null leaves the flag unset, which makes in_progress fall back to the clock for that bar.
  if (row[9].is_boolean()) b.complete = row[9].get<bool>();
  b.session_tail = row[10].get<bool>();
  b.expected_minutes = row[11].get<int>();
  b.actual_minutes = row[12].get<int>();
  b.data_integrity = row[13].get<std::string>();
  b.source_gap_status = row[14].get<std::string>();
  return b;
}

// Everything of a stored dataset but its bars; nullopt unless `bars` is a list. Throws as
// bar_from_row does.
std::optional<BarDataset> dataset_head(const Json& p) {
  if (!p.is_object() || !p.contains("bars") || !p["bars"].is_array()) return std::nullopt;
  // The bars stay empty here. dataset_from_payload and stored_session fill them in their own way.
  BarDataset d;
  d.market = p.at("market").get<std::string>();
  d.symbol = p.at("symbol").get<std::string>();
  d.provider = p.at("provider").get<std::string>();
  // Profile and venue may be absent or null and then stay unset. The other fields use at, so a
  // missing one throws and the callers treat the entry as unreadable.
  d.profile = optional_text(p.value("profile", Json()));
  d.venue = optional_text(p.value("venue", Json()));
  d.timezone = p.at("timezone").get<std::string>();
  d.session = p.at("session").get<std::string>();
  d.requested_interval = p.at("requested_interval").get<std::string>();
  d.source_interval = p.at("source_interval").get<std::string>();
  d.aggregation_method = p.at("aggregation_method").get<std::string>();
  d.adjustment_basis = p.at("adjustment_basis").get<std::string>();
  d.source_endpoint = p.at("source_endpoint").get<std::string>();
  d.coverage = p.at("coverage");
  d.warnings = p.at("warnings").get<std::vector<std::string>>();
  return d;
}

}  // namespace

// All or nothing: one bad row rejects the whole payload, since a session with a silent gap would
// look complete.
std::optional<BarDataset> dataset_from_payload(const Json& p) {
  try {
    std::optional<BarDataset> d = dataset_head(p);
    if (!d) return std::nullopt;
    // The zone comes from the payload's own market, because the stored instants carry none.
    const calendar::Zone zone = zone_of(d->market);
    d->bars.reserve(p["bars"].size());
    for (const Json& row : p["bars"]) {
      auto bar = bar_from_row(row, zone);
      if (!bar) return std::nullopt;
      d->bars.push_back(std::move(*bar));
    }
    return d;
  } catch (const Json::exception&) {
    return std::nullopt;
  } catch (const InvalidValueError&) {
    return std::nullopt;
  }
}

std::optional<BarDataset> BarService::stored_session(const Json& key, const std::string& market) {
  // rows become bars as the entry is read: the session is never held as a JSON list as well
  const calendar::Zone zone = zone_of(market);
  std::vector<NormalizedBar> bars;
  bars.reserve(400);  // a whole session of minutes, either market
  bool readable = true;
  // Errors are caught inside the callback and recorded in a flag, so a bad row does not throw
  // through the cache's reader. Once the flag is down, later rows are skipped.
  const PayloadRows rows{"bars", [&](Json&& row) {
                           if (!readable) return;
                           try {
                             auto bar = bar_from_row(row, zone);
                             if (bar)
                               bars.push_back(std::move(*bar));
                             else
                               readable = false;
                           } catch (const Json::exception&) {
                             readable = false;
                           } catch (const InvalidValueError&) {
                             readable = false;
                           }
                         }};
  std::optional<CacheHit> hit;
  {
    std::lock_guard lock(disk_mu_);
    hit = disk_.get(key, true, &rows);
  }
  // No entry, an incomplete one and one with a bad row all look the same to from_broker, which
  // then fetches from the broker.
  if (!hit || !hit->complete || !readable) return std::nullopt;
  // an entry written before entries named their key: every row must be of the key's day
  if (hit->keyless) {
    // Such an entry cannot confirm what it was stored for, so the day of its bars is compared with
    // the key. One bar of another day discards the entry.
    const Json& day = key["trading_date"];
    for (const auto& bar : bars) {
      if (!day.is_string() || format_iso_day(bar.start_at.day()) != day.get_ref<const std::string&>()) return std::nullopt;
    }
  }
  try {
    std::optional<BarDataset> d = dataset_head(hit->payload);
    // an entry's market is its key's, so the zone the bars were read in is theirs
    if (!d || d->market != market) return std::nullopt;
    // The bars were parsed separately while the entry was read, so they join the header fields
    // here, after the market check has confirmed their zone.
    d->bars = std::move(bars);
    return d;
  } catch (const Json::exception&) {
    return std::nullopt;
  } catch (const InvalidValueError&) {
    return std::nullopt;
  }
}

}  // namespace priceloom::market_data
