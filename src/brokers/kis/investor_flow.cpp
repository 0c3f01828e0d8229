/*
 * Fetches daily investor flow and supply-pressure figures for one Korean symbol through KisClient
 * and turns the answers into rows with warnings and coverage facts. For investor flow, rows are
 * parsed, duplicate dates settled, days after the base date removed and the row limit applied, in
 * that order. Supply pressure is handled kind by kind: two tables turn away unsupported and
 * unverified kinds without a request, and a layout tells how to ask for and read each of the
 * others. A failed request throws for investor flow, but for pressure a KisApiError from the
 * request becomes that kind's block, so the remaining kinds still run.
 */
#include "brokers/kis/investor_flow.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include <fmt/format.h>

#include "calendar/bourse_hours.h"
#include "platform/pytext.h"

namespace priceloom::brokers::kis::flow {

using investor_flow::DEFAULT_MEASURE;
using investor_flow::EvidenceAdapter;
using investor_flow::EvidenceTable;
using investor_flow::FlowFacts;
using investor_flow::FlowMap;
using investor_flow::InvestorFlowDataset;
using investor_flow::InvestorFlowRequest;
using investor_flow::InvestorFlowRow;
using investor_flow::PressureBlock;
using investor_flow::PressureRow;
using investor_flow::SupplyPressureRequest;
using investor_flow::unit_by_measure;

namespace {

using investor_flow::rows::field;

constexpr std::string_view kSourceEndpoint = "kis_kr_investor_daily";

// success when "rt_cd" is absent, the text "0" or the integer 0; a null code is an error
bool answer_ok(const Json& payload) {
  const Json* code = field(payload, "rt_cd");
  if (code == nullptr) return true;
  if (code->is_string()) return code->get_ref<const std::string&>() == "0";
  return code->is_number_integer() && code->get<std::int64_t>() == 0;
}

// the answer's list under `key`: absent, null or empty gives an empty list; anything but a list
// of JSON objects is an answer outside the endpoint's contract
std::vector<const Json*> answer_rows(const Json& payload, std::string_view key) {
  // The pointers refer into payload, so the caller must keep the answer alive for as long as it
  // uses them.
  std::vector<const Json*> out;
  const Json* list = field(payload, key);
  if (list == nullptr || !pytext::truthy(*list)) return out;
  if (!list->is_array()) throw KisApiError("source_parse_error");
  out.reserve(list->size());
  for (const auto& raw : *list) {
    if (!raw.is_object()) throw KisApiError("source_parse_error");
    out.push_back(&raw);
  }
  return out;
}

// "HHMMSS" of a real time of day
std::optional<std::chrono::seconds> compact_time(const Json* raw) {
  if (raw == nullptr || !pytext::truthy(*raw)) return std::nullopt;
  const std::string text = pytext::strip(pytext::py_str(*raw));
  // Length and digits are checked before std::stoi, which would throw on text that is not a
  // number. "093015" gives 9 h 30 min 15 s, or 34215 seconds; "240000" passes this test but fails
  // the range check on the hour.
  if (text.size() != 6 || !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); }))
    return std::nullopt;
  const int h = std::stoi(text.substr(0, 2));
  const int m = std::stoi(text.substr(2, 2));
  const int s = std::stoi(text.substr(4, 2));
  if (h > 23 || m > 59 || s > 59) return std::nullopt;
  return std::chrono::hours{h} + std::chrono::minutes{m} + std::chrono::seconds{s};
}

// the wall clock of `day` at +09:00, whatever the zone database says of that date
calendar::Moment korean_moment(Day day, std::chrono::seconds time_of_day) {
  // Nine hours are taken off to reach UTC, which can cross midnight: 08:00 on the 2nd becomes
  // 23:00 UTC on the 1st.
  const auto instant = date::sys_days{day} + time_of_day - std::chrono::hours{9};
  return calendar::Moment{Instant{instant}, kst_zone()};
}

// the KRX latest trading day as the market calendar gives it now
std::optional<Day> krx_latest_trading_day() {
  // A calendar answer without a readable day gives nullopt, which equals no base date, so
  // fetch_supply_pressure then declines the kinds that exist only for the latest session.
  const Json hours = calendar::get_bourse_hours();
  const Json* krx = field(hours, "krx");
  const Json* last = krx == nullptr ? nullptr : field(*krx, "last_trading_day");
  if (last == nullptr || !last->is_string()) return std::nullopt;
  return parse_iso_day(last->get_ref<const std::string&>());
}

}  // namespace

// Reads one day of the answer; nullopt means its date was unusable, and the caller counts it as
// dropped. Only "net_quantity" selects the quantity columns and any other text selects the
// amounts, so the measure has to be validated beforehand, as fetch_investor_flow does.
std::optional<InvestorFlowRow> parse_row(const Json& raw, std::string_view measure) {
  const auto day = investor_flow::rows::day_field(raw, "stck_bsop_date");
  if (!day) return std::nullopt;
  const bool quantities = measure == "net_quantity";
  InvestorFlowRow row;
  row.date = *day;
  for (const auto& category : CATEGORIES) {
    const std::string_view column = quantities ? category.quantity_field : category.amount_field;
    // The source column is noted even when its value cannot be read, so an unsettled category
    // still shows where it was looked for.
    row.raw_categories.set(std::string(category.name), std::string(column));
    // An unreadable value goes to unsettled and is never stored as 0, which would pass for a real
    // net flow of nothing.
    if (auto value = read_int(field(raw, column))) {
      row.values.set(std::string(category.name), *value);
    } else {
      row.unsettled.emplace_back(category.name);
    }
  }
  const Json* close = field(raw, "stck_clpr");
  row.close = read_decimal(close);
  // With all categories read, a row without any close is still final, while a close of 1E+400
  // makes it provisional. One missing category makes it provisional whatever the close.
  row.balance_ok = row.unsettled.empty();
  // a close sent but unreadable (1E+400 among them) leaves the row unsettled: a final row is
  // kept for good
  row.data_state = row.balance_ok && (row.close || !investor_flow::rows::figure_given(close)) ? "final" : "provisional";
  return row;
}

// Checked at compile time, so a change that breaks the adapter's interface stops the build here
// and not at some distant use.
static_assert(EvidenceAdapter<KisEvidenceProvider>);

KisEvidenceProvider::KisEvidenceProvider(KisClient& client, std::string profile)
    : client_(client), profile_(std::move(profile)) {}

// A fixed table: asking for it sends no request and says nothing about the key in use.
EvidenceTable KisEvidenceProvider::capabilities() {
  return EvidenceTable{{"kr.investor_flow.daily.total", "available"},
                       {"kr.investor_flow.daily.buy_sell", "available"},
                       {"kr.investor_flow.daily.breakdown", "unsupported"}};
}

// Throws when the measure is unknown, the answer reports an error or the list is empty; lesser
// losses, such as undated rows or duplicate dates, end up as warnings and coverage facts.
InvestorFlowDataset KisEvidenceProvider::fetch_investor_flow(const std::string& symbol,
                                                             const InvestorFlowRequest& request) {
  const std::string measure = request.measure.value_or(std::string(DEFAULT_MEASURE));
  const std::int64_t row_limit = request.row_limit.value_or(DEFAULT_ROW_LIMIT);
  const auto unit = unit_by_measure(measure);
  // The unit is looked up before the request, so an unknown measure costs no call.
  if (!unit) throw investor_flow::rows::unknown_measure_error(measure);

  const Json answer = client_.request("GET", INVESTOR_PATH, INVESTOR_TR_ID,
                                      http::Fields{{"FID_COND_MRKT_DIV_CODE", "J"}, {"FID_INPUT_ISCD", symbol}});
  if (!answer_ok(answer)) throw KisApiError("provider_unavailable");
  const auto raw_rows = answer_rows(answer, "output");
  // A successful answer with no rows is taken to mean that the symbol is unknown, not that there
  // was no trading.
  if (raw_rows.empty()) throw KisApiError("entity_not_found");

  std::vector<std::optional<InvestorFlowRow>> parsed;
  parsed.reserve(raw_rows.size());
  std::size_t dropped = 0;
  for (const Json* raw : raw_rows) {
    parsed.push_back(parse_row(*raw, measure));
    // The empty entry stays in parsed, which goes to dedupe_rows as it is; the count feeds the
    // warning and the coverage.
    if (!parsed.back()) ++dropped;
  }
  auto [rows, conflicts] = dedupe_rows(parsed);
  // The endpoint takes no reference date and always answers with its latest days: days after a
  // past base date are not what was asked for, so they are left out and said so.
  const auto later = std::erase_if(rows, [&](const InvestorFlowRow& row) { return row.date > request.base_date; });
  // A negative limit is raised to 0 before the cast, since -1 as size_t would be a huge number and
  // keep every row.
  const auto limit = static_cast<std::size_t>(std::max<std::int64_t>(row_limit, 0));
  // resize keeps the front of the list, so the days that survive depend on the order dedupe_rows
  // returns. The later days must be gone by now: with newest first, a limit of 5 and 3 later days,
  // cutting first would leave only 2 rows.
  if (rows.size() > limit) rows.resize(limit);
  // fewer elements than the endpoint's span: the stock has no longer history
  const bool complete = static_cast<std::int64_t>(rows.size()) >= row_limit ||
                        static_cast<std::int64_t>(raw_rows.size()) < KIS_FLOW_FIXED_ROWS;

  std::vector<std::string> warnings;
  if (dropped > 0) warnings.push_back(investor_flow::rows::dropped_rows_warning(dropped));
  if (later > 0)
    warnings.push_back(fmt::format("한국투자증권은 기준일 없이 최근 {}거래일만 주므로 기준일 {} 이후 {}거래일은 제외했습니다.",
                                   KIS_FLOW_FIXED_ROWS, format_iso_day(request.base_date), later));
  if (!conflicts.empty()) warnings.push_back(investor_flow::rows::duplicate_dates_warning(conflicts));
  // Each row lands in at most one list: provisional when a category is missing, unreadable_figures
  // when the categories are all there and only the close could not be read.
  std::vector<Day> provisional;
  std::vector<Day> unreadable_figures;
  for (const auto& row : rows) {
    if (!row.balance_ok)
      provisional.push_back(row.date);
    else if (row.data_state != "final")
      unreadable_figures.push_back(row.date);
  }
  if (!provisional.empty())
    warnings.push_back(investor_flow::rows::join_days(provisional, 3) +
                       " 는 아직 정산 전입니다. 공급자가 값을 비워 보내므로 0으로 채우지 않고 미정산으로 표시했습니다.");
  if (!unreadable_figures.empty()) warnings.push_back(investor_flow::rows::unreadable_figures_warning(unreadable_figures));
  // Reached only when the answer had at least KIS_FLOW_FIXED_ROWS elements and still left fewer
  // than row_limit rows. The raw count is what is compared with the span, so dropped or removed
  // rows are not mistaken for a short history.
  if (!complete)
    warnings.push_back(fmt::format("한국투자증권은 최근 {}거래일까지만 줍니다 (요청 {}거래일, 받은 {}거래일).",
                                   KIS_FLOW_FIXED_ROWS, row_limit, rows.size()));

  Json coverage = Json::object();
  // The size has to be read before rows is moved into the dataset below.
  coverage["rows"] = rows.size();
  coverage["complete"] = complete;
  coverage["requested_rows"] = row_limit;
  investor_flow::rows::note_losses(coverage, dropped, conflicts);
  return investor_flow::rows::flow_dataset(PROVIDER_ID, profile_, symbol, std::move(rows), std::move(coverage),
                                  std::move(warnings), measure, *unit, kSourceEndpoint);
}

// One entry per pressure kind that can be fetched. Values are positional, so moving a member of
// KisPressureLayout changes what they mean, and the two neighbouring bools would swap without a
// compile error. The last two lists must name the same measures: one added only to the first is
// returned without a unit. An entry needs a date field or a time field, since parse_pressure_row
// drops every row of a layout with neither.
const std::vector<KisPressureLayout>& pressure_layouts() {
  static const std::vector<KisPressureLayout> layouts{
      {"short_selling",
       "/uapi/domestic-stock/v1/quotations/daily-short-sale",
       "FHPST04830000",
       "output2",
       "daily",
       "stck_bsop_date",
       std::nullopt,
       true,
       false,
       {{"close", "stck_clpr"},
        {"volume", "acml_vol"},
        {"short_volume", "ssts_cntg_qty"},
        {"short_ratio", "ssts_vol_rlim"},
        {"short_value", "ssts_tr_pbmn"},
        {"cum_short_volume", "acml_ssts_cntg_qty"},
        {"cum_short_ratio", "acml_ssts_cntg_qty_rlim"}},
       {{"close", "KRW"},
        {"volume", "shares"},
        {"short_volume", "shares"},
        {"short_ratio", "percent"},
        {"short_value", "KRW"},
        {"cum_short_volume", "shares"},
        {"cum_short_ratio", "percent"}}},
      {"program_trading",
       "/uapi/domestic-stock/v1/quotations/program-trade-by-stock",
       "FHPPG04650100",
       "output",
       "intraday",
       std::nullopt,
       "bsop_hour",
       false,
       true,
       {{"close", "stck_prpr"},
        {"volume", "acml_vol"},
        {"sell_qty", "whol_smtn_seln_vol"},
        {"buy_qty", "whol_smtn_shnu_vol"},
        {"net_qty", "whol_smtn_ntby_qty"},
        {"sell_amount", "whol_smtn_seln_tr_pbmn"},
        {"buy_amount", "whol_smtn_shnu_tr_pbmn"},
        {"net_amount", "whol_smtn_ntby_tr_pbmn"}},
       {{"close", "KRW"},
        {"volume", "shares"},
        {"sell_qty", "shares"},
        {"buy_qty", "shares"},
        {"net_qty", "shares"},
        {"sell_amount", "KRW"},
        {"buy_amount", "KRW"},
        {"net_amount", "KRW"}}},
  };
  return layouts;
}

// The pointer refers into the static list, which is built once and never changed.
const KisPressureLayout* layout_by_kind(std::string_view kind) {
  return investor_flow::rows::find_layout(pressure_layouts(), kind);
}

// Built from the same three tables that fetch_supply_pressure branches on, so a kind added to one
// of them can be requested without another edit here.
const std::vector<std::string>& pressure_kinds() {
  static const std::vector<std::string> kinds =
      investor_flow::rows::kinds_of(pressure_layouts(), PRESSURE_UNSUPPORTED, PRESSURE_UNVERIFIED);
  return kinds;
}

EvidenceTable KisEvidenceProvider::pressure_capabilities() {
  return investor_flow::rows::pressure_states(pressure_layouts(), PRESSURE_UNSUPPORTED, PRESSURE_UNVERIFIED);
}

// Only kinds with a layout appear; unsupported and unverified kinds have no entry.
EvidenceTable KisEvidenceProvider::pressure_granularity() {
  EvidenceTable out;
  for (const auto& layout : pressure_layouts()) out.set(layout.kind, layout.granularity);
  return out;
}

EvidenceTable KisEvidenceProvider::pressure_unavailable_reasons() {
  return investor_flow::rows::pressure_reasons(PRESSURE_UNSUPPORTED, PRESSURE_UNVERIFIED);
}

// Reads one pressure row, dated by its own date field or, for an intraday layout, by base_date
// plus its time. The intraday case trusts base_date to be the session's day, which
// fetch_supply_pressure checks first for layouts marked latest_session_only. A row without a
// usable date or time gives nullopt.
std::optional<PressureRow> parse_pressure_row(const Json& raw, const KisPressureLayout& layout, Day base_date,
                                              std::vector<std::string>* unusable) {
  PressureRow row;
  if (layout.date_field) {
    const auto day = investor_flow::rows::day_field(raw, *layout.date_field);
    if (!day) return std::nullopt;
    row.date = *day;
  } else {
    const auto time = compact_time(layout.time_field ? field(raw, *layout.time_field) : nullptr);
    if (!time) return std::nullopt;
    row.date = base_date;
    row.observed_at = korean_moment(base_date, *time);
  }
  for (const auto& [measure, raw_field] : layout.measures) {
    row.raw_fields.set(measure, raw_field);
    auto [value, too_large] = investor_flow::rows::pressure_figure(field(raw, raw_field));
    // unusable is shared by all rows of an answer, so the search keeps a measure that is too large
    // on ten days from being named ten times. A null pointer means the caller does not want the
    // names.
    if (too_large && unusable && std::find(unusable->begin(), unusable->end(), measure) == unusable->end())
      unusable->push_back(measure);
    // A measure without a value is left out of the row, and the row itself is kept.
    if (value) row.measures.set(measure, *value);
  }
  return row;
}

// Reason comes before message here but after it in empty_pressure_block, and as both are strings a
// swapped pair would still compile.
PressureBlock KisEvidenceProvider::state_block(const std::string& kind, std::string status, std::string reason,
                                               std::string message) {
  return investor_flow::rows::empty_pressure_block(PROVIDER_ID, kind, std::move(status), std::move(message),
                                          std::move(reason), "unknown");
}

FlowMap<PressureBlock> KisEvidenceProvider::fetch_supply_pressure(const std::string& symbol,
                                                                  const SupplyPressureRequest& request) {
  // The whole list is checked before the first request goes out.
  investor_flow::rows::check_pressure_kinds(request.kinds, pressure_kinds());
  const std::int64_t lookback_days = request.lookback_days.value_or(DEFAULT_LOOKBACK_DAYS);
  const std::int64_t row_limit = request.row_limit.value_or(DEFAULT_ROW_LIMIT);
  auto find_reason = [](const auto& table, const std::string& kind) -> std::optional<std::string> {
    for (const auto& [k, reason] : table)
      if (k == kind) return std::string(reason);
    return std::nullopt;
  };
  // The outer optional says whether the calendar was asked yet, the inner one whether it gave a
  // day. The calendar is thus read at most once per call, and only if a latest-session kind is
  // requested.
  std::optional<std::optional<Day>> latest_session;
  FlowMap<PressureBlock> out;
  for (const auto& kind : request.kinds) {
    if (auto reason = find_reason(PRESSURE_UNSUPPORTED, kind)) {
      out.set(kind, state_block(kind, "unsupported", std::move(*reason),
                                kind + " 는 이 증권사가 종목 단위로 제공하지 않습니다."));
      continue;
    }
    if (auto reason = find_reason(PRESSURE_UNVERIFIED, kind)) {
      out.set(kind, state_block(kind, "unverified", std::move(*reason),
                                kind + " 는 응답은 오지만 데이터를 확인하지 못했습니다."));
      continue;
    }
    // The accepted kinds come from the layouts and the two tables handled above, so a kind that
    // gets this far has a layout. This relies on check_pressure_kinds turning away every other
    // name.
    const KisPressureLayout& layout = *layout_by_kind(kind);
    if (layout.latest_session_only) {
      // the answer is the latest session's, whatever day was asked: any other day would be
      // mislabelled
      if (!latest_session) latest_session = krx_latest_trading_day();
      // An unknown latest session counts as a mismatch too: the kind is declined, as its rows
      // could not be given a certain date.
      if (*latest_session != request.base_date) {
        PressureBlock block = state_block(kind, "unsupported", "latest_session_only",
                                          kind + "은 이 증권사가 최근 거래일의 장중 값만 제공합니다. 기준일 " +
                                              format_iso_day(request.base_date) + "의 값은 드릴 수 없습니다.");
        block.granularity = layout.granularity;
        out.set(kind, std::move(block));
        continue;
      }
    }
    out.set(kind, fetch_kind(layout, symbol, request.base_date, lookback_days, row_limit));
  }
  return out;
}

PressureBlock KisEvidenceProvider::fetch_kind(const KisPressureLayout& layout, const std::string& symbol,
                                              Day base_date, std::int64_t lookback_days, std::int64_t row_limit) {
  http::Fields params{{"FID_COND_MRKT_DIV_CODE", "J"}, {"FID_INPUT_ISCD", symbol}};
  // Only layouts with a date range send one; it runs from lookback_start to the base date.
  if (layout.date_range) {
    params.emplace_back("FID_INPUT_DATE_1", investor_flow::rows::compact_text(investor_flow::rows::lookback_start(base_date, lookback_days)));
    params.emplace_back("FID_INPUT_DATE_2", investor_flow::rows::compact_text(base_date));
  }
  Json answer;
  // The handler also takes KisTokenMinuteError, which derives from KisApiError, so a token refused
  // under the minute rule shows up as this kind's failed block.
  try {
    answer = client_.request("GET", layout.path, layout.tr_id, params);
  } catch (const KisApiError& e) {
    return investor_flow::rows::request_failed_block(PROVIDER_ID, layout.kind, e.provider_status(), layout.granularity);
  }
  if (!answer_ok(answer)) return investor_flow::rows::error_answer_block(PROVIDER_ID, layout.kind, layout.granularity);

  const auto raw_rows = answer_rows(answer, layout.rows_key);
  std::vector<PressureRow> rows;
  std::vector<std::string> unusable;
  for (const Json* raw : raw_rows)
    if (auto row = parse_pressure_row(*raw, layout, base_date, &unusable)) rows.push_back(std::move(*row));
  // Counted before the trim, or rows cut by the limit would pass for unreadable ones: 20 raw rows
  // with 1 undated give 1 dropped, but after a trim to 5 the same sum would give 15.
  const std::size_t dropped = raw_rows.size() - rows.size();
  investor_flow::rows::keep_newest(rows, row_limit);

  PressureBlock block;
  block.kind = layout.kind;
  block.status = "ok";
  block.provider = std::string(PROVIDER_ID);
  block.market = "KR";
  if (dropped > 0) block.warnings.push_back(investor_flow::rows::dropped_rows_warning(dropped));
  if (!unusable.empty()) block.warnings.push_back(investor_flow::rows::unusable_measures_warning(unusable));
  if (layout.granularity == "intraday")
    block.warnings.emplace_back("이 증권사의 프로그램매매는 장중 시계열입니다. 일별 값과 직접 비교하지 마세요.");
  // Takes the front row as the newest, so it depends on the order keep_newest leaves.
  if (!rows.empty()) block.data_as_of = rows.front().date;
  // Emptiness is tested first: three rows that all lack a date give "none" together with a
  // dropped-rows warning, not "partial". One dropped row among several usable ones gives
  // "partial".
  block.data_completeness = rows.empty() ? "none" : dropped > 0 || !unusable.empty() ? "partial" : "complete";
  Json coverage = Json::object();
  coverage["rows"] = rows.size();
  coverage["complete"] = true;
  block.coverage = FlowFacts(std::move(coverage));
  block.granularity = layout.granularity;
  // Units come from the layout and not from the rows, so a block without rows still states them.
  for (const auto& [measure, unit] : layout.units) block.measure_units.set(measure, unit);
  // Moved last, because the size, the front date and the emptiness test above still need the rows.
  block.rows = std::move(rows);
  return block;
}

}  // namespace priceloom::brokers::kis::flow
