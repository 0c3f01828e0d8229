/*
 * Screens KRX stocks by daily-chart conditions and returns the ranked matches as one JSON reply. A
 * call runs in a fixed order: make_plan checks the arguments, read_universe settles the
 * candidates, and run_screen reads and evaluates one chart per candidate on worker threads, then
 * sorts, counts and builds the reply. The Plan is read-only after it is built, so the workers
 * share it without a lock. Later stages hold pointers into the candidate and evaluated vectors, so
 * neither may be resized once such pointers exist. Sources that only refine the result, such as
 * exclusion flags and names, degrade to warnings or nulls, while a failed market list ends the
 * call.
 */
#include "server/screen_tools.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "analytics/pattern_sieve.h"
#include "hanweb/access.h"
#include "hanweb/charts.h"
#include "hanweb/fanout.h"
#include "hanweb/market_codes.h"
#include "hanweb/market_list.h"
#include "hanweb/numbers.h"
#include "hanweb/search.h"
#include "krx/ticker_marks.h"
#include "platform/call_context.h"
#include "platform/clock.h"
#include "platform/http.h"
#include "platform/log.h"
#include "platform/parallel.h"
#include "platform/particle.h"
#include "platform/pyjson.h"
#include "platform/pytext.h"
#include "platform/lazy_library.h"
#include "server/reply.h"
#include "server/tool_common.h"
#include "server/watchlist_tools.h"
#include "surface/fault_kinds.h"

namespace priceloom::server {
namespace {

namespace ps = priceloom::analytics;
using mcp::SchemaBuilder;
using mcp::ToolError;

constexpr std::string_view TOOL = "screen_chart";
constexpr std::int64_t DEFAULT_LIMIT = 300;
// Each candidate kept costs one chart read, so this bounds the requests a single call can cause.
constexpr std::int64_t MAX_LIMIT = 3000;
constexpr std::int64_t DEFAULT_TOP = 30;
constexpr std::int64_t MAX_TOP = 200;
// Below DEFAULT_LIMIT, so an explicit list is cut only when the caller also passes a limit smaller
// than the list.
constexpr std::int64_t MAX_CODES = 200;
// Shared upper bound, in bars, of new_high, new_low, change_days and range_days.
constexpr std::int64_t MAX_LOOKBACK = 500;
// dropped-count reasons of our own, beside the exclusion kinds
constexpr std::string_view DROP_NO_BARS = "봉 부족";
constexpr std::string_view DROP_FETCH_FAILED = "시세 조회 실패";
// security types the portal gives REITs and funds
const std::set<std::string, std::less<>> REIT_FUND_TYPES{"RT", "IF", "PF", "MF"};

// ---- arguments ---------------------------------------------------------------------------------

Json arg(const Json& args, const char* key) {
  // An absent key and an explicit null come out the same, so callers test is_null() once for "not
  // given".
  auto it = args.find(key);
  return it == args.end() ? Json(nullptr) : *it;
}

// Bounds are inclusive, and a value outside them is refused with a message rather than clamped:
// for cross_within (1 to 60), 60 passes and 61 throws.
std::optional<std::int64_t> opt_int(const Json& args, const char* key, std::int64_t lo, std::int64_t hi) {
  const Json v = arg(args, key);
  if (v.is_null()) return std::nullopt;
  const std::int64_t n = v.get<std::int64_t>();
  if (n < lo || n > hi)
    throw ToolError(with_particle(key, "은/는") + " " + std::to_string(lo) + " 이상 " + std::to_string(hi) +
                    " 이하로 입력해 주세요 (입력한 값: " + std::to_string(n) + ").");
  return n;
}

// An explicit null takes the fallback too. The fallback itself is not checked against lo and hi,
// so keep the two consistent when changing either.
std::int64_t int_arg(const Json& args, const char* key, std::int64_t fallback, std::int64_t lo, std::int64_t hi) {
  return opt_int(args, key, lo, hi).value_or(fallback);
}

// Explicit codes, as a list or one comma-separated text; nullopt when not given.
std::optional<std::vector<std::string>> codes_arg(const Json& args) {
  const Json raw = arg(args, "codes");
  if (raw.is_null()) return std::nullopt;
  std::vector<std::string> parts;
  if (raw.is_array()) {
    // Items that are not strings are turned into text here, so the code check below sees one type
    // and can quote what was entered.
    for (const Json& c : raw) parts.push_back(c.is_string() ? c.get<std::string>() : pytext::py_str(c));
  } else {
    for (const std::string& c : pytext::split(raw.is_string() ? raw.get<std::string>() : pytext::py_str(raw), ","))
      parts.push_back(c);
  }
  std::vector<std::string> codes;
  for (const std::string& part : parts) {
    // Normalised before the check and the duplicate search, so " 00088k" and "00088K" count as one
    // code.
    const std::string code = pytext::upper(pytext::strip(part));
    if (code.empty()) continue;
    if (!hanweb::is_krx_code(code))
      throw ToolError("codes의 종목코드는 6자리 숫자·영문이어야 해요 (입력한 값: " +
                      pytext::py_repr(std::string_view(code)) + ").");
    // The first occurrence wins and the caller's order is kept; that order later decides which
    // codes survive the limit and how equal scores are listed.
    if (std::find(codes.begin(), codes.end(), code) == codes.end()) codes.push_back(code);
  }
  // A list of nothing but blanks or commas counts as not given, so the call then screens the
  // market instead of an empty set.
  if (codes.empty()) return std::nullopt;
  // Checked after duplicates are gone: 250 entries naming 200 different codes are accepted.
  if (static_cast<std::int64_t>(codes.size()) > MAX_CODES)
    throw ToolError("codes는 최대 " + std::to_string(MAX_CODES) + "개까지 입력할 수 있어요 (입력한 개수: " +
                    std::to_string(codes.size()) + ").");
  return codes;
}

// One moving-average period (above_ma, below_ma) checked like a period of ma_set.
Json ma_period_arg(const Json& args, const char* key) {
  const Json raw = arg(args, key);
  if (raw.is_null()) return nullptr;
  // Goes through text so that 20 and "20" take the same path, and a bad period is reported under
  // the name of its own argument rather than ma_set.
  const std::vector<int> one = ps::parse_ma_set(Json(pytext::py_str(raw)), std::string_view(key));
  return one.front();
}

// Everything the screen needs, checked before any request.
struct Plan {
  std::string market;
  // When set, read_universe takes these as the candidates and neither market nor exclude has a say
  // in them.
  std::optional<std::vector<std::string>> codes;
  Json preset = nullptr;
  std::vector<int> ma_set;
  std::vector<std::string> exclude;
  Json conditions;
  // Only the indicator settings that some active condition needs are filled in; the rest keep
  // their defaults.
  ps::EvaluateOptions options;
  // The period arguments actually in use, handed on so that labels and descriptions can state
  // them.
  Json spans = Json::object();
  // Daily bars requested for each stock, enough for the longest period in use.
  int bars = 0;
  std::int64_t limit = DEFAULT_LIMIT;
  std::int64_t top = DEFAULT_TOP;
  bool reference_change = false;  // one-day change recomputed against the reference price
};

// Presence alone means "set": callers go on to read the value as a number, so a key with a null
// value must not remain in the resolved conditions.
bool has(const Json& conditions, std::string_view key) { return conditions.contains(std::string(key)); }

// Turns the raw arguments into a Plan without any request. Period arguments are parsed and
// range-checked even when their condition is off, so rsi_period 500 is refused without rsi_min or
// rsi_max. They reach the options, the spans and the bar count only when a condition uses them.
Plan make_plan(const Json& args) {
  Plan p;
  p.market = ps::parse_market(arg(args, "market"), "market");
  p.codes = codes_arg(args);
  const Json ma_raw = arg(args, "ma_set");
  p.ma_set = ps::parse_ma_set(ma_raw.is_null() ? Json("5,20,60") : ma_raw, "ma_set");
  p.exclude = ps::parse_exclude(arg(args, "exclude"));
  // Parsed before it is known whether a cross is asked for, so a malformed pair is reported either
  // way.
  const auto cross_pair = ps::parse_ma_pair(arg(args, "cross_ma").is_null() ? Json("5,20") : arg(args, "cross_ma"),
                                            "cross_ma");

  // Holds an entry for every condition key, null where the caller gave nothing, so that
  // resolve_conditions can combine it with the preset.
  Json explicit_conditions = Json::object();
  for (std::string_view key : ps::CONDITION_KEYS) {
    const std::string k(key);
    if (k == "above_ma" || k == "below_ma") {
      explicit_conditions[k] = ma_period_arg(args, k.c_str());
    } else if (k == "new_high" || k == "new_low") {
      // the look-back length in bars; 0 leaves the condition off
      auto days = opt_int(args, k.c_str(), 0, MAX_LOOKBACK);
      // 0 and "not given" both become null, because a look-back of no bars is no condition.
      explicit_conditions[k] = days && *days > 0 ? Json(*days) : Json(nullptr);
    } else {
      explicit_conditions[k] = arg(args, k.c_str());
    }
  }
  p.preset = arg(args, "preset");
  p.conditions = ps::resolve_conditions(p.preset, explicit_conditions);
  const Json& c = p.conditions;

  const int cross_within = static_cast<int>(int_arg(args, "cross_within", 3, 1, 60));
  const int volume_ma = static_cast<int>(int_arg(args, "volume_ma", ps::DEFAULT_VOLUME_MA, 1, ps::MAX_MA_PERIOD));
  const int trend_ma = static_cast<int>(int_arg(args, "ma_trend_ma", 20, ps::MIN_MA_PERIOD, ps::MAX_MA_PERIOD));
  const int trend_count = static_cast<int>(int_arg(args, "ma_trend_count", ps::DEFAULT_TREND_COUNT, 1, 60));
  const int change_days = static_cast<int>(int_arg(args, "change_days", 1, 1, MAX_LOOKBACK));
  const int range_days = static_cast<int>(int_arg(args, "range_days", 60, 2, MAX_LOOKBACK));
  const int macd_within = static_cast<int>(int_arg(args, "macd_within", 3, 1, 60));
  const int rsi_period = static_cast<int>(int_arg(args, "rsi_period", ps::DEFAULT_RSI_PERIOD, 2, 100));
  p.limit = int_arg(args, "limit", DEFAULT_LIMIT, 1, MAX_LIMIT);
  p.top = int_arg(args, "top", DEFAULT_TOP, 1, MAX_TOP);

  ps::EvaluateOptions& o = p.options;
  // Longest history any active condition needs, in bars. Each block below raises it, so a new
  // condition must do the same or its figures may lack bars.
  int lookback = 0;
  for (const char* key : {"above_ma", "below_ma"}) {
    if (!has(c, key)) continue;
    const int period = static_cast<int>(c[key].get<std::int64_t>());
    // A period already in the table is not computed twice: with ma_set 5,20,60, above_ma 20 adds
    // nothing, while above_ma and below_ma both at 120 add 120 once.
    if (std::find(p.ma_set.begin(), p.ma_set.end(), period) == p.ma_set.end() &&
        std::find(o.extra_ma.begin(), o.extra_ma.end(), period) == o.extra_ma.end())
      o.extra_ma.push_back(period);
  }
  if (has(c, "cross")) {
    o.cross_pair = cross_pair;
    o.cross_within = cross_within;
  }
  if (has(c, "volume_ratio_min") || has(c, "volume_ratio_max")) {
    o.volume_ma = volume_ma;
    p.spans["volume_ma"] = volume_ma;
    lookback = std::max(lookback, volume_ma);
  }
  if (has(c, "ma_trend")) {
    o.trend_ma = trend_ma;
    o.trend_count = trend_count;
    p.spans["ma_trend_ma"] = trend_ma;
    p.spans["ma_trend_count"] = trend_count;
    // Five rises in a row compare six averages, and six 20-bar averages span 25 bars, which is 20
    // + 5.
    lookback = std::max(lookback, trend_ma + trend_count);
  }
  const bool high = pytext::truthy(c.value("new_high", Json(nullptr)));
  const bool low = pytext::truthy(c.value("new_low", Json(nullptr)));
  // The options hold a single high_low_days for both conditions, so two different lengths cannot
  // be evaluated together. The check runs on the resolved conditions, so a value from a preset
  // counts as well.
  if (high && low && c["new_high"] != c["new_low"])
    throw ToolError("new_high와 new_low를 함께 쓸 때는 같은 기간(봉 수)을 입력해 주세요.");
  if (high || low) {
    o.high_low_days = static_cast<int>(c[high ? "new_high" : "new_low"].get<std::int64_t>());
    // The last bar is compared with the bars before it, so 250 bars of look-back need 251.
    lookback = std::max(lookback, o.high_low_days + 1);
  }
  if (has(c, "change_min") || has(c, "change_max")) {
    o.change_days = change_days;
    p.spans["change_days"] = change_days;
    // The reference price in the market list belongs to a one-day change; a longer change stays as
    // computed from the bars.
    p.reference_change = change_days == 1;
    // A change over one bar needs two closes, hence the extra bar.
    lookback = std::max(lookback, change_days + 1);
  }
  // the new-high and new-low orderings read the range position
  if (has(c, "range_position_min") || has(c, "range_position_max") || high || low) {
    o.range_days = range_days;
    // The span is reported only when the caller set a range condition; for new_high or new_low
    // alone the range merely feeds the ordering.
    if (has(c, "range_position_min") || has(c, "range_position_max")) p.spans["range_days"] = range_days;
    lookback = std::max(lookback, range_days);
  }
  if (has(c, "macd") || has(c, "macd_zone")) {
    o.macd_within = macd_within;
    lookback = std::max(lookback, ps::MACD_SLOW + ps::MACD_SIGNAL);
  }
  if (has(c, "rsi_min") || has(c, "rsi_max")) {
    o.rsi_period = rsi_period;
    p.spans["rsi_period"] = rsi_period;
    // A period of 14 needs 14 price changes, which take 15 closes.
    lookback = std::max(lookback, rsi_period + 1);
  }
  std::vector<int> periods = p.ma_set;
  periods.insert(periods.end(), o.extra_ma.begin(), o.extra_ma.end());
  // Only the second period of the pair sizes the read, so it has to be the longer of the two.
  if (o.cross_pair) periods.push_back(o.cross_pair->second);
  if (o.trend_ma) periods.push_back(o.trend_ma);
  std::sort(periods.begin(), periods.end());
  // the table's periods as bars_needed asks, and any longer look-back with the same margin
  p.bars = std::max(ps::bars_needed(periods), ps::bars_needed({lookback}));
  return p;
}

// ---- candidates ----------------------------------------------------------------------------------

struct Candidate {
  std::string code;
  // Non-null only for stocks that came from the list, which is how later steps tell the two kinds
  // of candidate apart.
  Json row = nullptr;   // the market-list row; null for an explicit code
  Json name = nullptr;  // an explicit code's name from the market list, when it could be read
};

// The stocks to read and what is known about how they were chosen. Warnings and the unchecked flag
// travel with it because the reply's meta is built only after the charts are read.
struct Universe {
  std::vector<Candidate> candidates;  // after the exclusions, largest market cap first
  std::int64_t total = 0;             // stocks of the list before the exclusions
  bool complete = true;
  Json dropped = Json::object();
  std::vector<std::string> warnings;
  bool unchecked = false;  // an exclusion source could not be read
};

// Missing and null fields both read as empty text, so a row lacking a field simply fails the
// comparisons made on it instead of throwing.
std::string text_of(const Json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : pytext::py_str(*it);
}

// A reason appears in the object only once it has occurred, starting at 1.
void count_drop(Json& dropped, std::string_view reason) {
  const std::string r(reason);
  dropped[r] = dropped.value(r, 0) + 1;
}

// Work on a thread of its own beside the caller's, within the same call (its cancel and its
// deadline). get() waits for it and hands over its value or rethrows its failure; an instance
// left without get() waits for the work when it goes.
template <class T>
class Beside {
 public:
  // The call context is captured here, on the caller's thread, because run() may execute on
  // another thread and has to install it there.
  explicit Beside(std::function<T()> work) : work_(std::move(work)), call_(current_call()) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // get() then finds no joinable thread and goes straight to the stored value or error, so
      // callers need not know which way the work ran.
      run();  // no thread to spare: done here, before the caller's work
    }
  }
  // Destroying a std::thread that is still joinable terminates the process, so an early exit by
  // exception has to wait here. The wait also keeps this object alive while run() uses it.
  ~Beside() {
    if (thread_.joinable()) thread_.join();
  }
  // The running thread holds a pointer to this object, so it must stay where it was built.
  // Deleting the copies also rules out moves, which is why users construct it in place with
  // optional::emplace.
  Beside(const Beside&) = delete;
  Beside& operator=(const Beside&) = delete;

  T get() {
    // The join orders the worker's writes before the reads below, so value_ and error_ need no
    // lock.
    if (thread_.joinable()) thread_.join();
    if (error_) std::rethrow_exception(error_);
    // The value is moved out, so get() is meant to be called once.
    return std::move(*value_);
  }

 private:
  void run() {
    // Makes the caller's call current on this thread for the length of the work, so cancellation
    // and deadline apply here too.
    CallScope scope(call_);
    try {
      value_.emplace(work_());
    } catch (...) {
      // An exception leaving a thread function would terminate the process; it is stored and
      // rethrown by get() on the caller's thread.
      error_ = std::current_exception();
    }
  }

  std::function<T()> work_;
  CallContext* call_;
  std::optional<T> value_;
  std::exception_ptr error_;
  std::thread thread_;
};

// The listing flags of one market, or why they could not be read.
struct MarketFlagsRead {
  std::string market;
  std::shared_ptr<const krx::MarketFlags> flags;
  // Set when the read failed, in which case flags is null. Keeping it per market lets one market's
  // failure leave the other's flags usable.
  std::exception_ptr error;
};

// Explicit codes return early with names at best and no exclusions. Otherwise the market list is
// read while the exclusion sources load beside it, and each row is then either counted under one
// drop reason or kept as a candidate.
Universe read_universe(const Plan& p) {
  Universe u;
  if (p.codes) {
    // names only: the (cached) market list; without it the screen still runs, names null
    std::map<std::string, Json> names;
    try {
      // Always the whole list, since the codes may belong to either market.
      const Json listed = hanweb::get_market_universe("ALL");
      for (const Json& row : listed["rows"]) names[text_of(row, "itemcode")] = row.value("itemname", Json(nullptr));
    } catch (const CancelledError&) {
      // Cancellation is passed on first, as the general handler below would turn it into a mere
      // missing name.
      throw;
    } catch (const std::exception& e) {
      // A missing library is not treated as a passing outage: it ends the call instead of being
      // logged.
      if (lazy::library_missing(e)) throw;
      log::warning(std::string("screen_chart: names of the market list unavailable: ") + error_type_name(e) + ": " +
                   e.what());
    }
    for (const std::string& code : *p.codes) {
      auto it = names.find(code);
      u.candidates.push_back({code, nullptr, it == names.end() ? Json(nullptr) : it->second});
    }
    u.total = static_cast<std::int64_t>(u.candidates.size());
    return u;
  }
  const std::set<std::string> kinds(p.exclude.begin(), p.exclude.end());
  auto wants = [&](std::string_view kind) { return kinds.count(std::string(kind)) > 0; };
  bool wants_listed = false;
  for (std::string_view kind : ps::LISTED_EXCLUDE_KINDS) wants_listed = wants_listed || wants(kind);
  // the exclusion sources do not need the list: they are read while the list is walked
  std::optional<Beside<std::vector<MarketFlagsRead>>> listed_flags;
  // The market is copied into the work, so the task depends on nothing that belongs to this
  // function.
  if (wants_listed)
    listed_flags.emplace([market = p.market] {
      std::vector<MarketFlagsRead> out;
      for (const char* one : {"KOSPI", "KOSDAQ"}) {
        if (market != "ALL" && market != one) continue;
        try {
          out.push_back({one, krx::get_market_flags(one), nullptr});
        } catch (const CancelledError&) {
          throw;
        } catch (const std::exception&) {
          // Stored rather than thrown, so the loop still reads the second market when the first
          // one fails.
          out.push_back({one, nullptr, std::current_exception()});
        }
      }
      return out;
    });
  std::optional<Beside<hanweb::AlertCodes>> alert_codes;
  if (wants("시장경보")) alert_codes.emplace([] { return hanweb::get_alert_codes(); });

  // If this throws, the Beside objects wait for their own work while the stack unwinds, and the
  // list's failure is what the caller sees.
  Json universe = hanweb::get_market_universe(p.market);
  Json& rows = universe["rows"];
  u.total = static_cast<std::int64_t>(rows.size());
  // A list that does not say it is complete is treated as incomplete.
  u.complete = universe.value("complete", false);
  u.candidates.reserve(rows.size());

  // the KRX listing flags of each market the list holds
  std::map<std::string, std::shared_ptr<const krx::MarketFlags>> flags;
  // With no rows there is nothing to exclude, so the flags are not collected and a failure to read
  // them raises no warning.
  if (listed_flags && !rows.empty()) {
    for (MarketFlagsRead& read : listed_flags->get()) {
      if (!read.error) {
        flags[read.market] = std::move(read.flags);
        continue;
      }
      // Rethrown only to recover the exception's type for the log and the warning.
      try {
        std::rethrow_exception(read.error);
      } catch (const std::exception& e) {
        log::warning("screen_chart: listing flags of " + read.market + " unavailable: " + error_type_name(e) + ": " +
                     e.what());
        // The screen goes on with stocks that might have been excluded; this flag later marks the
        // reply as partial.
        u.unchecked = true;
        u.warnings.push_back(read.market +
                             " 종목 마스터를 읽지 못해 정리매매·투자주의환기종목·관리종목을 후보에서 빼지 못했어요. "
                             "결과에 그런 종목이 섞여 있을 수 있어요.");
        note_missing_library(u.warnings, e);
      }
    }
  }
  Json alerts = Json::object();
  if (alert_codes && !rows.empty()) {
    try {
      hanweb::AlertCodes got = alert_codes->get();
      // A partial list is still applied: the codes it holds are excluded, and the warning covers
      // the rest.
      alerts = std::move(got.codes);
      if (got.partial()) {
        u.unchecked = true;
        u.warnings.push_back("시장경보 목록 일부를 읽지 못해 시장경보 종목이 결과에 섞여 있을 수 있어요.");
      }
    } catch (const CancelledError&) {
      throw;
    } catch (const std::exception& e) {
      log::warning(std::string("screen_chart: alert codes unavailable: ") + error_type_name(e) + ": " + e.what());
      u.unchecked = true;
      u.warnings.push_back("시장경보 목록을 읽지 못해 시장경보 종목을 후보에서 빼지 못했어요. 결과에 섞여 있을 수 있어요.");
      note_missing_library(u.warnings, e);
    }
  }

  for (Json& row : rows) {
    // These texts are copies, which the move of the row at the end of the loop requires.
    const std::string code = text_of(row, "itemcode");
    const std::string market = text_of(row, "market");
    const std::string type = pytext::upper(pytext::strip(text_of(row, "type")));
    // Answers false when the market's flags could not be read or the label has no set, so a stock
    // of unknown status stays in.
    auto flagged = [&](std::string_view label) {
      auto it = flags.find(market);
      if (it == flags.end() || !it->second) return false;
      const krx::CodeSet* set = it->second->codes_of(label);
      return set && set->count(code) > 0;
    };
    std::optional<std::string_view> reason;
    // The first kind that hits, in the order of EXCLUDE_KINDS, is the only one counted. A halted
    // preferred share adds 1 to one reason, not to two, so these counts add up to total minus
    // candidates.
    for (std::string_view kind : ps::EXCLUDE_KINDS) {
      if (!wants(kind)) continue;
      bool hit = false;
      if (kind == "우선주") hit = ps::is_preferred_share(Json(code));
      else if (kind == "스팩") hit = ps::is_spac(row.value("itemname", Json(nullptr)));
      else if (kind == "거래정지") hit = pytext::upper(pytext::strip(text_of(row, "tradeStopYn"))) == "Y";
      else if (kind == "리츠펀드") hit = REIT_FUND_TYPES.count(type) > 0;
      else if (kind == "시장경보") hit = alerts.contains(code);
      else hit = flagged(kind);
      if (hit) {
        reason = kind;
        break;
      }
    }
    if (reason) {
      count_drop(u.dropped, *reason);
      continue;
    }
    u.candidates.push_back({code, std::move(row)});  // the universe is this call's own: taken, not copied
  }
  return u;
}

// ---- the screen ----------------------------------------------------------------------------------

struct Evaluated {
  // Points into the universe's candidate vector, which therefore must not change size after the
  // first Evaluated is made.
  const Candidate* stock;
  Json metrics;
  double score = 0;
  bool matched = false;
  // per condition label: whether the stock matches with that condition taken away
  std::vector<char> matched_without;
};

// Reading and evaluating a chart takes its worker off the portal for a moment: a few workers
// beyond the requests allowed in flight keep that many in flight meanwhile (the HTTP layer still
// holds them to its per-host cap; the spare ones wait there).
std::size_t chart_workers() {
  // With 16 requests in flight this gives 16 + 4 = 20 workers; with 4 it gives 4 + 2 = 6, as the
  // spare count never falls below two.
  const std::size_t in_flight = hanweb::batch_parallelism();
  return in_flight + std::max<std::size_t>(2, in_flight / 4);
}

// What one stock's chart gave: its figures (nullopt: too few bars) and how they meet the
// conditions, or why it could not be evaluated.
struct Reading {
  std::optional<Json> metrics;
  bool matched = false;
  double score = 0;
  std::vector<char> matched_without;
  // Set when evaluation failed. A failed fetch is reported by parallel_map instead, and run_screen
  // treats the two differently.
  std::exception_ptr error;
};

// Evaluates the bars, then replaces the one-day change with one taken from the market-list row
// when that row allows it. Explicit codes have no row and keep the change computed from the bars,
// as does a stock whose change_pct is not a number.
std::optional<Json> chart_metrics(const Json& bars, const Json& row, const Plan& p) {
  auto metrics = ps::evaluate(bars, p.ma_set, p.options);
  if (metrics && p.reference_change && !row.is_null() && (*metrics)["change_pct"].is_number()) {
    // the list sends display text ("29,250"): read it as the number it shows first
    const auto plain = [&row](const char* key) {
      const Json raw = row.value(key, Json(nullptr));
      const auto n = hanweb::num(raw);
      // Text that is not a number is passed on unchanged, leaving reference_change_pct to decide;
      // when it yields nothing, the bar-based figure stands.
      return n ? Json(*n) : raw;
    };
    if (auto change = ps::reference_change_pct((*metrics)["close"].get<double>(), plain("nowPrice"),
                                               plain("prevChangeRate"), plain("tradeVolume")))
      (*metrics)["change_pct"] = *change;
  }
  return metrics;
}

// Builds one line of the result from stored figures, without further requests for the chart.
// Conditions appear in label order, each with its measured value and gap, or null where there is
// none.
Json match_record(const Evaluated& e, std::size_t rank, const std::vector<ps::ConditionLabel>& labels,
                  const Json& conditions, const std::set<std::string>& watched) {
  const Json& m = e.metrics;
  Json out = Json::object();
  out["rank"] = rank;
  out["code"] = e.stock->code;
  // Listed stocks carry their name in the row, explicit codes in the separate name field, which is
  // null when the list could not be read.
  out["name"] = e.stock->row.is_null() ? e.stock->name : e.stock->row.value("itemname", Json(nullptr));
  out["market"] = e.stock->row.is_null() ? Json(nullptr) : e.stock->row.value("market", Json(nullptr));
  set_watch_mark(out, e.stock->code, watched);
  out["last_date"] = m["last_date"];
  out["close"] = m["close"];
  out["ma"] = m["ma"];
  Json values = Json::array();
  for (const ps::ConditionLabel& label : labels) {
    auto actual = ps::condition_actual(label.keys, m, conditions);
    auto gap = ps::condition_gap(label.keys, m, conditions);
    values.push_back(Json{{"condition", label.text},
                          {"keys", label.keys},
                          {"value", actual ? Json(*actual) : Json(nullptr)},
                          {"gap", gap ? Json(*gap) : Json(nullptr)}});
  }
  out["values"] = std::move(values);
  // JSON has no infinity or NaN, so a score that is not finite is written as null.
  out["score"] = std::isfinite(e.score) ? Json(e.score) : Json(nullptr);
  return out;
}

// Cuts the candidates to the limit, reads and weighs their charts in parallel, then does all
// counting, sorting and reply building on the calling thread. A stock whose chart cannot be
// fetched is dropped and counted, but a chart that cannot be evaluated fails the call.
mcp::ToolResult run_screen(const Json& args) {
  const Plan p = make_plan(args);
  Universe u = read_universe(p);

  // Taken before the cut, so the reply can show both figures, for example 2000 candidates of which
  // 300 were read.
  const std::size_t candidates = u.candidates.size();
  const bool cut = static_cast<std::int64_t>(candidates) > p.limit;
  // Drops the tail: the smallest market caps for a market, the last codes entered for an explicit
  // list. It has to happen before any pointer to a candidate is taken.
  if (cut) u.candidates.resize(static_cast<std::size_t>(p.limit));

  const std::vector<ps::ConditionLabel> labels = ps::condition_labels(p.conditions, "일", p.spans);
  // each condition alone taken away, to count the stocks it keeps out
  std::vector<Json> relaxed;
  // One entry per label, in label order; a label can cover several keys, and these are removed
  // together.
  for (const ps::ConditionLabel& label : labels) {
    Json without = p.conditions;
    for (const std::string& key : label.keys) without.erase(key);
    relaxed.push_back(std::move(without));
  }

  // each chart is read and weighed as it arrives, on the thread that fetched it, and only its
  // figures are kept
  auto fetched = parallel_map(
      u.candidates,
      [&](const Candidate& c) {
        // Outside the try on purpose: a failed fetch must reach parallel_map as an error and cost
        // one stock, while errors caught below end the screen. The shared pointer keeps the bars
        // alive during evaluation.
        const std::shared_ptr<const Json> kept = hanweb::get_ohlcv_shared(c.code, "day", p.bars);
        const Json& bars = *kept;
        Reading reading;
        try {
          reading.metrics = chart_metrics(bars, c.row, p);
          if (reading.metrics) {
            reading.matched = ps::matches(*reading.metrics, p.conditions);
            // Scored only for matches; a stock that fails the conditions keeps 0 and is never
            // sorted.
            if (reading.matched) reading.score = ps::rank_score(*reading.metrics, p.conditions);
            // Filled in the order of relaxed, so index l here belongs to labels[l] in the count
            // below. It stays empty when there are too few bars, and such a stock never reaches
            // that count.
            for (const Json& without : relaxed)
              reading.matched_without.push_back(ps::matches(*reading.metrics, without));
          }
        } catch (...) {
          reading.error = std::current_exception();
        }
        return reading;
      },
      chart_workers());

  std::vector<Evaluated> evaluated;
  // Starts from the exclusion counts, so fetch failures and short histories end up in the same
  // tally.
  Json dropped = u.dropped;
  std::exception_ptr first_error;
  std::size_t failures = 0;
  for (std::size_t i = 0; i < u.candidates.size(); ++i) {
    if (!fetched[i].ok()) {
      try {
        // Rethrown to sort cancellation, which ends the call, from an ordinary failure, which
        // drops one stock.
        std::rethrow_exception(fetched[i].error);
      } catch (const CancelledError&) {
        throw;
      } catch (const std::exception& e) {
        log::warning("screen_chart: bars of " + u.candidates[i].code + " unavailable: " + error_type_name(e) + ": " +
                     e.what());
      }
      // First in candidate order, not in time; it is thrown if it turns out that no chart at all
      // could be fetched.
      if (!first_error) first_error = fetched[i].error;
      ++failures;
      count_drop(dropped, DROP_FETCH_FAILED);
      continue;
    }
    Reading& reading = *fetched[i].value;
    // a chart that could not be evaluated fails the screen, as it always did
    if (reading.error) std::rethrow_exception(reading.error);
    // Too few bars is an expected outcome, for example for a recent listing, so it is counted
    // rather than logged.
    if (!reading.metrics) {
      count_drop(dropped, DROP_NO_BARS);
      continue;
    }
    // The address of the candidate is stored here, which is why the cut to the limit had to come
    // earlier.
    evaluated.push_back({&u.candidates[i], std::move(*reading.metrics), reading.score, reading.matched,
                         std::move(reading.matched_without)});
  }
  // every request failed: an outage, not a screen without matches
  if (failures > 0 && failures == u.candidates.size()) std::rethrow_exception(first_error);

  // Pointers into evaluated, which no longer grows from here on. The sort is ascending, so the
  // lowest score gets rank 1.
  std::vector<const Evaluated*> hits;
  for (const Evaluated& e : evaluated)
    if (e.matched) hits.push_back(&e);
  // equal scores keep the larger market cap first
  std::stable_sort(hits.begin(), hits.end(),
                   [](const Evaluated* a, const Evaluated* b) { return a->score < b->score; });

  // how many evaluated stocks each condition alone keeps out: the matches with it taken away
  Json checks = Json::array();
  for (std::size_t l = 0; l < labels.size(); ++l) {
    std::int64_t n = 0;
    // With 12 matches overall and 30 once a condition is lifted, that condition alone keeps out 18
    // stocks. The count is never below the number of matches as long as lifting a condition can
    // only admit more.
    for (const Evaluated& e : evaluated) n += e.matched_without[l] ? 1 : 0;
    checks.push_back(Json{{"condition", labels[l].text}, {"keys", labels[l].keys}, {"matches_without", n}});
  }

  const std::set<std::string> watched = watched_codes();
  Json matches = Json::array();
  // Only the listing stops at top; match_count still reports all hits, so 45 hits with top 30 show
  // 30 and count 45.
  for (std::size_t i = 0; i < hits.size() && static_cast<std::int64_t>(i) < p.top; ++i)
    matches.push_back(match_record(*hits[i], i + 1, labels, p.conditions, watched));

  ReplyMeta meta;
  meta.session = krx_session_now_text();
  meta.data_basis = std::string(surface::BASIS_LAST_CLOSE);
  std::string latest;
  // Dates are compared as text, which gives date order for year-first digits of equal length. All
  // evaluated stocks count here, not just the matches.
  for (const Evaluated& e : evaluated) latest = std::max(latest, e.metrics.value("last_date", std::string()));
  if (!latest.empty()) {
    meta.data_as_of = latest;
    if (auto day = hanweb::day_of_digits(latest)) {
      // When the newest bar is still forming, its close is not final, so the basis changes from
      // last close to bar in progress.
      if (krx_bar_in_progress(*day, "day")) meta.data_basis = std::string(surface::BASIS_IN_PROGRESS_BAR);
      meta.price_session = std::string(krx_bar_price_session(*day));
    }
  }
  meta.extra["indicator_basis"] = ps::indicator_basis(p.conditions, "일", p.spans);
  // Moved out, so u.warnings is spent after this loop; the coverage notes below are added behind
  // these.
  for (std::string& w : u.warnings) meta.warnings.push_back(std::move(w));
  if (!u.complete)
    mark_partial(meta,
                 "종목 목록을 끝까지 읽지 못해 " + std::to_string(u.total) +
                     "종목만 후보로 삼았어요. 빠진 종목이 조건에 맞을 수 있어요.",
                 Json{{"reason", "source_limit"}, {"coverage_complete", false}, {"fetched_count", u.total}});
  if (cut)
    mark_partial(meta,
                 "시가총액 상위 " + std::to_string(p.limit) + "종목만 읽었어요(limit). 더 넓게 보려면 limit을 늘려 주세요.",
                 Json{{"reason", "server_cap"}, {"coverage_complete", false}, {"fetched_count", p.limit}});
  if (failures > 0)
    mark_partial(meta, std::to_string(failures) + "종목은 시세를 읽지 못해 검사하지 못했어요.",
                 Json{{"reason", "source_limit"}, {"coverage_complete", false}});
  // Covers unread exclusion sources, which can leave unwanted stocks in the result though no chart
  // is missing.
  if (u.unchecked) meta.data_completeness = std::string(surface::PARTIAL);
  // Has to stay last: with nothing evaluated, "none" must win over any "partial" set above.
  if (evaluated.empty()) meta.data_completeness = std::string(surface::NONE);

  Json universe = Json::object();
  universe["source"] = p.codes ? "codes" : "market_list";
  universe["total"] = u.total;
  universe["candidates"] = candidates;
  // Size after the cut. Each stock read ends up evaluated, short of bars or failed to fetch, so
  // those three counts add up to it.
  universe["read"] = u.candidates.size();
  universe["limit"] = p.limit;
  universe["cut"] = cut;
  universe["complete"] = u.complete;

  Json out = Json::object();
  // Null for explicit codes, since the market argument played no part in choosing them.
  out["market"] = p.codes ? Json(nullptr) : Json(p.market);
  if (p.codes) out["codes"] = *p.codes;
  out["preset"] = p.preset;
  out["ma_set"] = p.ma_set;
  out["conditions"] = p.conditions;
  out["description"] = ps::describe_conditions(p.conditions, p.ma_set, "일", p.spans);
  out["sort"] = std::string(ps::sort_label(p.conditions));
  out["bars_per_stock"] = p.bars;
  // Empty for explicit codes, as no exclusion was applied to them.
  out["excluded_kinds"] = p.codes ? Json::array() : Json(p.exclude);
  out["universe"] = std::move(universe);
  out["evaluated"] = evaluated.size();
  out["match_count"] = hits.size();
  // Read before the array is moved on the next line; afterwards its size would no longer be the
  // number shown.
  out["shown"] = matches.size();
  out["matches"] = std::move(matches);
  out["condition_checks"] = std::move(checks);
  out["dropped"] = dropped;
  out["dropped_text"] = ps::describe_dropped(dropped);
  return json_reply(std::move(out), meta);
}

// Entry point of the tool: turns the typed failures of the screen into messages for the caller.
// Tool errors and cancellation pass through unchanged, and exception types not listed here leave
// the function as they are.
mcp::ToolResult screen_chart_tool(const Json& args) {
  try {
    return run_screen(args);
  } catch (const ToolError&) {
    throw;
  } catch (const CancelledError&) {
    throw;
  } catch (const ps::ScreenerInputError& e) {
    // the message names the caller's argument and what is accepted: shown as it is
    throw ToolError(e.message());
  } catch (const hanweb::HanwebCodeNotFoundError& e) {
    // The branches that call fail_portal_tool have no return after them, so they count on it
    // throwing.
    fail_portal_tool(TOOL, e, e.message());
  } catch (const hanweb::HanwebParseError& e) {
    fail_portal_tool(TOOL, e, e.message());
  } catch (const http::TransportError& e) {
    // The message names the classified kind of failure instead of the exception's own text.
    fail_portal_tool(TOOL, e, "네이버 금융에 요청하지 못했어요(실패 종류: " + surface::classify_exception(e) + "). 잠시 후 다시 시도해 주세요.");
  } catch (const pyjson::JsonDecodeError& e) {
    fail_portal_tool(TOOL, e, "네이버 응답을 읽지 못했어요(JSON이 아님). 잠시 후 다시 시도해 주세요.");
  }
}

}  // namespace

// Adds the tool and its argument schema to the server. The defaults written here are repeated as
// fallbacks in make_plan, for instance cross_within 3 and range_days 60, and a change to one needs
// the same change in the other. Ranges are not part of the schema; make_plan enforces them, so a
// new argument needs its check there.
void register_screen_tools(mcp::Server& server) {
  server.add_tool(mcp::Tool{
      std::string(TOOL),
      "일봉 차트 조건(이평 수렴·정배열·크로스·거래량·MACD·RSI 등)으로 KOSPI·KOSDAQ 종목을 골라 순위대로 보여줘요. "
      "preset(이평수렴, 정배열, 역배열, 변동성수축)이나 조건을 직접 주세요. / Screens KRX stocks by daily-chart "
      "conditions and ranks the matches.",
      SchemaBuilder(std::string(TOOL))
          .optional("market", "string", "ALL", "KOSPI, KOSDAQ or ALL (코스피·코스닥·전체)")
          .raw("codes",
               Json{{"anyOf", Json::array({Json{{"type", "array"}, {"items", Json{{"type", "string"}}}},
                                           Json{{"type", "string"}}, Json{{"type", "null"}}})},
                    {"default", nullptr},
                    {"description", "explicit six-character codes (list or comma-separated) instead of a market; "
                                    "exclusions are not applied to them"}},
               false)
          .nullable("preset", "string", nullptr, "이평수렴, 정배열, 역배열 or 변동성수축")
          .optional("ma_set", "string", "5,20,60", "moving-average periods of the table, e.g. \"5,20,60\"")
          .nullable("exclude", "string", nullptr,
                    "kinds taken out first, comma-separated (관리종목, 우선주, 거래정지, 스팩, 리츠펀드, 시장경보, "
                    "정리매매, 투자주의환기종목); null or 기본 = all, 없음 = none")
          .optional("limit", "integer", DEFAULT_LIMIT, "stocks of the universe read, largest market cap first")
          .optional("top", "integer", DEFAULT_TOP, "matches listed")
          .nullable("ma_spread_max", "number", nullptr, "moving averages within this % of the close")
          .nullable("ma_order", "string", nullptr, "정배열, 역배열 or 뒤엉킴")
          .nullable("volatility_pct_max", "number", nullptr, "band-width percentile of the stock's own history, at most")
          .nullable("contraction_max", "number", nullptr, "recent 5-day range / the 5 days before, at most")
          .nullable("dist_center_max", "number", nullptr, "close within this % of the averages' centre")
          .nullable("price_min", "number", nullptr, "close at least (won)")
          .nullable("price_max", "number", nullptr, "close at most (won)")
          .nullable("above_ma", "integer", nullptr, "close at or above this moving average")
          .nullable("below_ma", "integer", nullptr, "close at or below this moving average")
          .nullable("cross", "string", nullptr, "골든크로스 or 데드크로스 of the cross_ma pair")
          .optional("cross_ma", "string", "5,20", "the two periods of the cross, e.g. \"5,20\"")
          .optional("cross_within", "integer", 3, "bars searched back for the cross")
          .nullable("volume_ratio_min", "number", nullptr, "last volume / its average, at least")
          .nullable("volume_ratio_max", "number", nullptr, "last volume / its average, at most")
          .optional("volume_ma", "integer", ps::DEFAULT_VOLUME_MA, "bars of the volume average (last bar included)")
          .nullable("ma_trend", "string", nullptr, "상승 or 하락 of the ma_trend_ma average")
          .optional("ma_trend_ma", "integer", 20, "period of the trend average")
          .optional("ma_trend_count", "integer", ps::DEFAULT_TREND_COUNT, "consecutive rises or falls")
          .nullable("new_high", "integer", nullptr, "close is the highest close of this many bars before")
          .nullable("new_low", "integer", nullptr, "close is the lowest close of this many bars before")
          .nullable("change_min", "number", nullptr, "change over change_days, % at least")
          .nullable("change_max", "number", nullptr, "change over change_days, % at most")
          .optional("change_days", "integer", 1, "bars of the change (1: against the reference price)")
          .nullable("range_position_min", "number", nullptr, "close position in the range_days low-high range, 0-100")
          .nullable("range_position_max", "number", nullptr, "close position in the range_days low-high range, 0-100")
          .optional("range_days", "integer", 60, "bars of the range")
          .nullable("macd", "string", nullptr, "MACD(12·26·9) 골든크로스 or 데드크로스")
          .optional("macd_within", "integer", 3, "bars searched back for the MACD cross")
          .nullable("macd_zone", "string", nullptr, "0선위 or 0선아래")
          .nullable("rsi_min", "number", nullptr, "RSI at least")
          .nullable("rsi_max", "number", nullptr, "RSI at most")
          .optional("rsi_period", "integer", ps::DEFAULT_RSI_PERIOD, "RSI period")
          .build(),
      std::nullopt, screen_chart_tool});
}

}  // namespace priceloom::server
