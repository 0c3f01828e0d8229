/*
 * Fetches daily investor flows and supply-pressure tables of a Korean stock from Kiwoom and shapes
 * them into the shared dataset types. For flows, fetch_investor_flow walks the continuation pages,
 * parse_row checks that the sums of each row balance, and the rows are then deduplicated and cut
 * to the row limit. For pressure, fetch_supply_pressure goes kind by kind, with the table in
 * pressure_layouts() naming the endpoint, fields, units and scales. A broker error on the first
 * flow page throws, while one in a pressure kind becomes a block of its own, so the other kinds
 * still arrive.
 */
#include "brokers/kiwoom/investor_flow.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "platform/pytext.h"

namespace priceloom::brokers::kiwoom::flow {

using investor_flow::DEFAULT_MEASURE;
using investor_flow::EvidenceAdapter;
using investor_flow::EvidenceTable;
using investor_flow::FlowFacts;
using investor_flow::FlowMap;
using investor_flow::INSTITUTION_PARTS;
using investor_flow::InvestorFlowDataset;
using investor_flow::InvestorFlowRequest;
using investor_flow::InvestorFlowRow;
using investor_flow::PRINCIPAL_CATEGORIES;
using investor_flow::PressureBlock;
using investor_flow::PressureRow;
using investor_flow::SupplyPressureRequest;

using namespace investor_flow::rows;

namespace {

constexpr std::string_view kApiId = "ka10059";
constexpr std::string_view kEndpoint = "kr_investor_daily";
constexpr std::string_view kRowsKey = "stk_invsr_orgn";
constexpr std::string_view kSourceEndpoint = "kiwoom_kr_investor_daily";

// Reads the members of one row. Rows list their members in a steady order, so the search
// starts after the member found last and wraps around.
class MemberCursor {
 public:
  // Only a pointer into the row is kept, so the row must outlive the cursor. For a row that is not
  // an object the pointer stays null and get() finds nothing.
  explicit MemberCursor(const Json& raw) {
    if (!raw.is_object()) return;
    members_ = raw.get_ptr<const Json::object_t*>();
    next_ = members_->begin();
  }
  const Json* get(std::string_view name) {
    if (members_ == nullptr) return nullptr;
    // When names are asked in the order the row holds them, the first comparison hits.
    for (auto it = next_; it != members_->end(); ++it)
      if (it->first == name) return take(it);
    // Covers the stretch before the starting point, so a name out of order is still found. A
    // missing name costs one full pass and leaves the cursor where it was.
    for (auto it = members_->begin(); it != next_; ++it)
      if (it->first == name) return take(it);
    return nullptr;
  }

 private:
  const Json* take(Json::object_t::const_iterator it) {
    // This may be the end of the row; the next search then skips its first loop and scans from the
    // beginning.
    next_ = std::next(it);
    return &it->second;
  }
  const Json::object_t* members_ = nullptr;
  Json::object_t::const_iterator next_{};
};

// where each named category sits in INVESTOR_CATEGORIES; an unknown name fails the build
template <std::size_t N>
consteval std::array<std::size_t, N> category_positions(const std::array<std::string_view, N>& names) {
  std::array<std::size_t, N> out{};
  for (std::size_t n = 0; n < N; ++n) {
    // at() throws past the last entry, and a throw is not allowed in a constant expression, which
    // is what stops the build on a misspelt name.
    std::size_t i = 0;
    while (INVESTOR_CATEGORIES.at(i).first != names[n]) ++i;
    out[n] = i;
  }
  return out;
}
// With the positions fixed at compile time, parse_row sums by index and needs no lookup by name.
constexpr auto kPrincipalPositions = category_positions(PRINCIPAL_CATEGORIES);
constexpr auto kInstitutionPartPositions = category_positions(INSTITUTION_PARTS);
constexpr auto kForeignPartPositions = category_positions(DERIVED_FOREIGN_PARTS);
constexpr std::size_t kInstitutionTotalPosition =
    category_positions(std::array<std::string_view, 1>{"institution_total"})[0];

// the same for every row: built once
const FlowMap<std::string>& raw_category_table() {
  static const FlowMap<std::string> table = [] {
    FlowMap<std::string> out;
    for (const auto& [name, raw] : INVESTOR_CATEGORIES) out.set(std::string(name), std::string(raw));
    // No member of the broker's row carries this category; parse_row computes it from its two
    // parts.
    out.set(std::string(DERIVED_FOREIGN), std::string(DERIVED_RAW_FOREIGN));
    return out;
  }();
  return table;
}

bool provider_success(const Json& payload) {
  const Json* code = field(payload, "return_code");
  if (code == nullptr || code->is_null()) return true;
  if (code->is_number()) return code->get<double>() == 0;
  if (code->is_string()) return code->get<std::string>() == "0";
  return false;
}

}  // namespace

// Gives nullopt only when the day cannot be read. Other gaps keep the row but mark it: a missing
// figure or a sum off by more than the tolerance makes it provisional, and its zeros are then
// reported as unsettled instead of as figures.
std::optional<InvestorFlowRow> parse_row(const Json& raw, std::int64_t tolerance) {
  MemberCursor members(raw);
  const auto day = day_value(members.get("dt"));
  if (!day) return std::nullopt;

  InvestorFlowRow row;
  row.date = *day;
  // the figures by position in INVESTOR_CATEGORIES, summed before the row's map is built
  std::array<std::optional<std::int64_t>, INVESTOR_CATEGORIES.size()> figures;
  row.values.reserve(INVESTOR_CATEGORIES.size() + 1);  // and the derived "foreign"
  for (std::size_t i = 0; i < INVESTOR_CATEGORIES.size(); ++i) {
    // A figure that cannot be read stays nullopt and out of the map, so it is not mistaken for a
    // zero.
    figures[i] = read_int(members.get(INVESTOR_CATEGORIES[i].second));
    if (figures[i]) row.values.set(std::string(INVESTOR_CATEGORIES[i].first), *figures[i]);
  }
  // Sums are taken wide: broker figures near the int64 limits must not wrap into a balance.
  // A sum that does not fit int64 cannot be reported and never balances.
  bool overflow = false;
  // The flag outlives the call: a sum that does not fit spoils the balance of the whole row, even
  // when it is the derived foreign sum, which takes no part in the balance checks.
  const auto narrow = [&](__int128 wide) -> std::optional<std::int64_t> {
    if (wide > INT64_MAX || wide < INT64_MIN) {
      overflow = true;
      return std::nullopt;
    }
    return static_cast<std::int64_t>(wide);
  };
  // nullopt as soon as one of them has no figure
  const auto sum_of = [&](const auto& positions) -> std::optional<__int128> {
    __int128 sum = 0;
    for (const std::size_t i : positions) {
      if (!figures[i]) return std::nullopt;
      sum += *figures[i];
    }
    return sum;
  };
  // No gap, meaning a figure was missing, counts as not balanced. With a tolerance of 2, gaps of
  // -2 and 2 pass and 3 fails. The sign is turned in 128 bits, where even the lowest int64 has a
  // positive counterpart.
  const auto within = [&](std::optional<__int128> gap) {
    return gap && (*gap < 0 ? -*gap : *gap) <= static_cast<__int128>(tolerance);
  };

  // What one group buys another sells, so the principal net figures should cancel out: 500, -300
  // and -200 give 0.
  const std::optional<__int128> principal_wide = sum_of(kPrincipalPositions);
  const std::optional<std::int64_t> principal_sum = principal_wide ? narrow(*principal_wide) : std::nullopt;
  const bool principals_balance = principal_sum && within(*principal_sum);
  const auto& total = figures[kInstitutionTotalPosition];
  const auto parts = sum_of(kInstitutionPartPositions);
  // The institution total is checked against its parts: 70 and 30 under a total of 100 leave a gap
  // of 0, while a total still at 0 leaves 100.
  const bool institutions_balance = total && parts && within(*parts - *total);

  // The derived figure needs both parts: -300 and 20 give -280, and with either one missing it is
  // not set.
  const auto& registered = figures[kForeignPartPositions[0]];
  const auto& domestic = figures[kForeignPartPositions[1]];
  if (registered && domestic)
    if (const auto foreign = narrow(static_cast<__int128>(*registered) + *domestic))
      row.values.set(std::string(DERIVED_FOREIGN), *foreign);

  row.balance_ok = principals_balance && institutions_balance && !overflow;
  // In a row that does not balance, a zero may be a figure not yet filled in. Zeros therefore
  // leave the values and are listed as unsettled: 500, 0 and -300 keep only the first and last.
  if (!row.balance_ok) {
    FlowMap<std::int64_t> kept;
    for (const auto& [name, value] : row.values) {
      if (value == 0) {
        row.unsettled.push_back(name);
      } else {
        kept.set(name, value);
      }
    }
    const bool foreign_whole = std::all_of(DERIVED_FOREIGN_PARTS.begin(), DERIVED_FOREIGN_PARTS.end(),
                                           [&](std::string_view part) { return kept.contains(part); });
    // The derived sum may stand only while both its parts do. With parts -300 and 0 the zero was
    // just removed, so a foreign figure of -300 would rest on one part; it is dropped and listed
    // as unsettled.
    if (!foreign_whole) {
      FlowMap<std::int64_t> without_foreign;
      for (const auto& [name, value] : kept)
        if (name != DERIVED_FOREIGN) without_foreign.set(name, value);
      kept = std::move(without_foreign);
      // The name may be listed already, when the derived sum was itself zero.
      if (std::find(row.unsettled.begin(), row.unsettled.end(), DERIVED_FOREIGN) == row.unsettled.end())
        row.unsettled.emplace_back(DERIVED_FOREIGN);
    }
    row.values = std::move(kept);
  }
  const Json* close = members.get("cur_prc");
  const Json* volume = members.get("acc_trde_qty");
  row.close = read_decimal(close);
  row.volume = read_int(volume);
  // a close or volume sent but unreadable (1E+400 among them) leaves the row unsettled: a
  // final row is kept for good
  const bool figures_read = (row.close || !figure_given(close)) && (row.volume || !figure_given(volume));
  row.data_state = row.balance_ok && figures_read ? "final" : "provisional";
  // Reported for unbalanced rows too, so the size of the gap can be seen; nullopt when a principal
  // figure is missing or the sum does not fit.
  row.principal_sum = principal_sum;
  row.raw_categories = raw_category_table();
  return row;
}

static_assert(EvidenceAdapter<KiwoomEvidenceProvider>);

KiwoomEvidenceProvider::KiwoomEvidenceProvider(KiwoomClient& client, std::string profile)
    : client_(client), profile_(std::move(profile)) {}

EvidenceTable KiwoomEvidenceProvider::capabilities() {
  return EvidenceTable{{"kr.investor_flow.daily.total", "available"},
                       {"kr.investor_flow.daily.breakdown", "available"},
                       {"kr.investor_flow.daily.buy_sell", "unsupported"}};
}

InvestorFlowDataset KiwoomEvidenceProvider::fetch_investor_flow(const std::string& symbol,
                                                                const InvestorFlowRequest& request) {
  return fetch_investor_flow(symbol, request, DEFAULT_MAX_PAGES);
}

// Requests pages until enough distinct days are in, the broker has no more, or the page budget is
// spent. A failure before any row was read throws; a later error answer keeps the rows so far and
// marks the coverage incomplete. Errors thrown by the client itself are not caught here.
InvestorFlowDataset KiwoomEvidenceProvider::fetch_investor_flow(const std::string& symbol,
                                                                const InvestorFlowRequest& request,
                                                                std::int64_t max_pages) {
  const std::string measure = request.measure.value_or(std::string(DEFAULT_MEASURE));
  const std::int64_t row_limit = request.row_limit.value_or(DEFAULT_ROW_LIMIT);
  const auto layout = std::find_if(MEASURES.begin(), MEASURES.end(), [&](const auto& m) { return m.first == measure; });
  // An unknown measure is refused before a request goes out.
  if (layout == MEASURES.end()) throw unknown_measure_error(measure);
  // The result is used without an end check, so each measure in MEASURES must have an entry in
  // TOLERANCE as well.
  const auto tolerance =
      std::find_if(TOLERANCE.begin(), TOLERANCE.end(), [&](const auto& t) { return t.first == measure; })->second;

  // The body stays the same for all pages; only the continuation headers move the walk forward.
  Json body = Json::object();
  body["dt"] = compact_text(request.base_date);
  body["stk_cd"] = symbol;
  body["amt_qty_tp"] = layout->second.amt_qty_tp;
  body["trde_tp"] = "0";
  body["unit_tp"] = layout->second.unit_tp;

  std::vector<std::optional<InvestorFlowRow>> collected;
  // distinct days: a page that repeats days must not count towards the row limit
  std::set<Day> days_seen;
  std::set<std::string> keys_sent;
  std::vector<std::string> warnings;
  std::int64_t pages = 0;
  std::int64_t unreadable = 0;
  // Three flags that are easily confused: complete falls when part of the range is known to be
  // missing, delivered means a page with rows arrived, readable or not, and ended_early means the
  // loop was left by a break and not by the page budget.
  bool complete = true;
  bool delivered = false;
  bool ended_early = false;
  std::optional<std::string> cont_yn;
  std::optional<std::string> next_key;
  while (pages < max_pages) {
    ++pages;
    const KiwoomResponse response = client_.request(kEndpoint, kApiId, body, cont_yn, next_key);
    if (!provider_success(response.payload)) {
      // With nothing collected there is no partial result to return, so the error goes to the
      // caller.
      if (collected.empty()) throw KiwoomApiError("provider_unavailable");
      complete = false;
      warnings.push_back(fmt::format("페이지 {}에서 공급자 오류 응답. 이미 받은 구간만 반환합니다.", pages));
      ended_early = true;
      break;
    }
    const Json* list = field(response.payload, kRowsKey);
    if (list == nullptr || !list->is_array() || list->empty()) {
      // An empty first page means the symbol has no data. If rows came earlier but none could be
      // read, delivered is set and the result carries a warning about dropped rows instead.
      if (collected.empty() && !delivered) throw KiwoomApiError("entity_not_found");
      ended_early = true;
      break;
    }
    delivered = true;
    for (const auto& raw : *list) {
      auto row = parse_row(raw, tolerance);
      if (row) {
        days_seen.insert(row->date);
        collected.push_back(std::move(row));
      } else {
        ++unreadable;
      }
    }
    // With a limit of 30 and two pages holding the same 20 days, 40 rows are collected but only 20
    // days count, so the walk goes on.
    if (static_cast<std::int64_t>(days_seen.size()) >= row_limit) {
      ended_early = true;
      break;
    }
    // A missing header ends the walk like "N" does. The answer still counts as complete, even with
    // fewer days than asked for, because the broker has no more.
    if (response.cont_yn != "Y") {
      ended_early = true;
      break;
    }
    // the broker says there is more but gives no way on, or a key already walked: the walk
    // cannot go further and the answer is short
    const bool keyless = !response.next_key || response.next_key->empty();
    // Each key is used once: keys A, B, A stop the walk when A comes back, where it would
    // otherwise circle until the budget ran out. The keyless test comes first because the lookup
    // reads the key.
    if (keyless || keys_sent.count(*response.next_key) > 0) {
      ended_early = true;
      complete = false;
      const std::string why = keyless ? "다음 쪽이 있다는 응답에 연속 조회 키가 없어"
                                      : "연속 조회 키가 앞 쪽과 같아 더 나아가지 못해";
      // days_seen is sorted, so its first entry is the oldest day reached, and the warning can say
      // from where data is missing.
      warnings.push_back(fmt::format("{} {}쪽에서 멈췄습니다. 요청한 {}거래일 중 {}거래일만 받았습니다{}.", why, pages,
                                     row_limit, days_seen.size(),
                                     days_seen.empty() ? ""
                                                       : fmt::format(" ({} 이전은 없음)",
                                                                     format_iso_day(*days_seen.begin()))));
      break;
    }
    keys_sent.insert(*response.next_key);
    cont_yn = "Y";
    next_key = response.next_key;
  }
  // Reached without a break only when the pages ran out. With a budget of 3, a walk whose third
  // page says "N" has set the flag and gets no warning.
  if (!ended_early) {
    complete = false;
    warnings.push_back(fmt::format("페이지 예산({})을 소진해 중단했습니다.", max_pages));
  }
  if (unreadable > 0) warnings.push_back(dropped_rows_warning(static_cast<std::size_t>(unreadable)));

  // Duplicates go before the cut to the row limit; the other way round, repeated days would use up
  // places in the limit.
  auto [rows, conflicts] = dedupe_rows(collected);
  if (!conflicts.empty()) warnings.push_back(duplicate_dates_warning(conflicts));
  // A negative limit is raised to 0, since as an unsigned size it would become enormous.
  if (static_cast<std::int64_t>(rows.size()) > row_limit) rows.resize(static_cast<std::size_t>(std::max<std::int64_t>(row_limit, 0)));

  std::vector<Day> provisional;
  std::vector<Day> unreadable_figures;
  // Sorts the rows that are not final by cause, for two separate warnings. A row with both faults
  // is named only as not balanced.
  for (const auto& row : rows) {
    if (!row.balance_ok)
      provisional.push_back(row.date);
    else if (row.data_state != "final")
      unreadable_figures.push_back(row.date);
  }
  if (!provisional.empty())
    warnings.push_back(join_days(provisional, 3) +
                       " 는 아직 정산 전입니다. 투자자 구분 합이 맞지 않아 비어 있는 항목을 0으로 채우지 않고 "
                       "미정산으로 표시했습니다.");
  if (!unreadable_figures.empty()) warnings.push_back(unreadable_figures_warning(unreadable_figures));

  Json coverage = Json::object();
  coverage["pages"] = pages;
  // Counted after the cut, and before the rows are moved into the dataset below.
  coverage["rows"] = rows.size();
  coverage["complete"] = complete;
  coverage["requested_rows"] = row_limit;
  note_losses(coverage, static_cast<std::size_t>(unreadable), conflicts);
  return flow_dataset(PROVIDER_ID, profile_, symbol, std::move(rows), std::move(coverage), std::move(warnings), measure,
                      layout->second.unit, kSourceEndpoint);
}

// The entries are positional: kind, endpoint, API id, key of the row list, measures with their raw
// fields, units, scale factors, extra body members and whether a date range is sent. The units are
// those after scaling. A measure with the unit "unknown" has no factor and leads to a warning in
// fetch_pressure_kind.
const std::vector<PressureLayout>& pressure_layouts() {
  static const std::vector<PressureLayout> layouts = [] {
    const Decimal one_million = Decimal::from_int(1'000'000);
    return std::vector<PressureLayout>{
        {"program_trading",
         "kr_program_trade",
         "ka90013",
         "stk_daly_prm_trde_trnsn",
         {{"close", "cur_prc"},
          {"volume", "trde_qty"},
          {"sell_amount", "prm_sell_amt"},
          {"buy_amount", "prm_buy_amt"},
          {"net_amount", "prm_netprps_amt"},
          {"sell_qty", "prm_sell_qty"},
          {"buy_qty", "prm_buy_qty"}},
         {{"close", "KRW"},
          {"volume", "shares"},
          {"sell_amount", "KRW"},
          {"buy_amount", "KRW"},
          {"net_amount", "KRW"},
          {"sell_qty", "shares"},
          {"buy_qty", "shares"}},
         // amounts arrive in millions of won
         {{"sell_amount", one_million}, {"buy_amount", one_million}, {"net_amount", one_million}}},
        {"short_selling",
         "kr_short_selling",
         "ka10014",
         "shrts_trnsn",
         {{"close", "close_pric"},
          {"volume", "trde_qty"},
          {"short_volume", "shrts_qty"},
          {"overseas_short_volume", "ovr_shrts_qty"},
          {"trade_weight", "trde_wght"},
          {"short_value", "shrts_trde_prica"},
          {"short_avg_price", "shrts_avg_pric"}},
         {{"close", "KRW"},
          {"volume", "shares"},
          {"short_volume", "shares"},
          {"overseas_short_volume", "shares"},
          {"trade_weight", "percent"},
          {"short_value", "KRW"},
          {"short_avg_price", "KRW"}},
         // thousands of won
         {{"short_value", Decimal::from_int(1000)}},
         {},
         true},
        {"credit",
         "kr_credit_trade",
         "ka10013",
         "crd_trde_trend",
         {{"close", "cur_prc"},
          {"volume", "trde_qty"},
          {"new", "new"},
          {"repaid", "rpya"},
          {"balance", "remn"},
          {"balance_amount", "amt"},
          {"share_rate", "shr_rt"},
          {"balance_rate", "remn_rt"}},
         {{"close", "KRW"},
          {"volume", "shares"},
          {"new", "shares"},
          {"repaid", "shares"},
          {"balance", "shares"},
          {"balance_amount", "unknown"},
          {"share_rate", "percent"},
          {"balance_rate", "percent"}},
         {},
         {{"qry_tp", "1"}}},
        {"securities_lending",
         "kr_securities_lending",
         "ka20068",
         "dbrt_trde_trnsn",
         {{"contracted", "dbrt_trde_cntrcnt"},
          {"repaid", "dbrt_trde_rpy"},
          {"change", "dbrt_trde_irds"},
          {"balance", "rmnd"},
          {"balance_amount", "remn_amt"}},
         {{"contracted", "shares"},
          {"repaid", "shares"},
          {"change", "shares"},
          {"balance", "shares"},
          {"balance_amount", "unknown"}}},
        {"foreign_holding",
         "kr_foreign_holding",
         "ka10008",
         "stk_frgnr",
         {{"close", "close_pric"},
          {"volume", "trde_qty"},
          {"change_qty", "chg_qty"},
          {"holding_qty", "poss_stkcnt"},
          {"holding_weight", "wght"},
          {"available_qty", "gain_pos_stkcnt"},
          {"limit_qty", "frgnr_limit"},
          {"limit_exhaust_rate", "limit_exh_rt"}},
         {{"close", "KRW"},
          {"volume", "shares"},
          {"change_qty", "shares"},
          {"holding_qty", "shares"},
          {"holding_weight", "percent"},
          {"available_qty", "shares"},
          {"limit_qty", "shares"},
          {"limit_exhaust_rate", "percent"}}},
    };
  }();
  return layouts;
}

const PressureLayout* layout_by_kind(std::string_view kind) { return find_layout(pressure_layouts(), kind); }

// Unsupported kinds go in as well, because fetch_supply_pressure answers them with a block of
// their own.
const std::vector<std::string>& pressure_kinds() {
  static const std::vector<std::string> kinds = kinds_of(pressure_layouts(), UNSUPPORTED_KINDS);
  return kinds;
}

EvidenceTable KiwoomEvidenceProvider::pressure_capabilities() {
  return pressure_states(pressure_layouts(), UNSUPPORTED_KINDS);
}

EvidenceTable KiwoomEvidenceProvider::pressure_granularity() {
  EvidenceTable out;
  for (const auto& layout : pressure_layouts()) out.set(layout.kind, "daily");
  return out;
}

EvidenceTable KiwoomEvidenceProvider::pressure_unavailable_reasons() { return pressure_reasons(UNSUPPORTED_KINDS); }

// Gives nullopt only when the day cannot be read; a bad figure costs just its own measure. Names
// of measures that were sent but cannot be used are added to unusable, which may be null when the
// caller does not want them.
std::optional<PressureRow> parse_pressure_row(const Json& raw, const PressureLayout& layout,
                                              std::vector<std::string>* unusable) {
  const auto day = day_field(raw, "dt");
  if (!day) return std::nullopt;
  PressureRow row;
  row.date = *day;
  const auto unusable_measure = [&](const std::string& measure) {
    // One list serves all rows of an answer, so each measure is named once however many rows fail
    // on it.
    if (unusable && std::find(unusable->begin(), unusable->end(), measure) == unusable->end())
      unusable->push_back(measure);
  };
  for (const auto& [measure, raw_field] : layout.measures) {
    // Recorded before the value is read, so the source field is known even for a measure that is
    // left out.
    row.raw_fields.set(measure, raw_field);
    auto [value, too_large] = pressure_figure(field(raw, raw_field));
    if (too_large) unusable_measure(measure);
    // A figure that is merely absent is skipped without a report; only one too large was noted
    // above.
    if (!value) continue;
    // prices carry the sign of the day's change
    if (measure == "close") value = value->abs();
    try {
      // A sell_amount of 12 becomes 12000000 KRW, and a short_value of 12 becomes 12000. Measures
      // without a factor pass unchanged.
      for (const auto& [scaled, factor] : layout.scales)
        if (scaled == measure) value = *value * factor;
    } catch (const InvalidValueError&) {
      // too many digits to scale exactly: this measure alone is left out
      unusable_measure(measure);
      continue;
    }
    // scaled past the range of a double: as unreadable as a figure sent that large
    if (!finite_figure(*value)) {
      unusable_measure(measure);
      continue;
    }
    row.measures.set(measure, *value);
  }
  return row;
}


FlowMap<PressureBlock> KiwoomEvidenceProvider::fetch_supply_pressure(const std::string& symbol,
                                                                     const SupplyPressureRequest& request) {
  // The kinds are checked together up front, so a bad name is refused before a request goes out
  // for any other kind.
  check_pressure_kinds(request.kinds, pressure_kinds());
  const std::int64_t lookback_days = request.lookback_days.value_or(30);
  const std::int64_t row_limit = request.row_limit.value_or(30);
  FlowMap<PressureBlock> out;
  for (const auto& kind : request.kinds) {
    const auto unsupported = std::find_if(UNSUPPORTED_KINDS.begin(), UNSUPPORTED_KINDS.end(),
                                          [&](const auto& entry) { return entry.first == kind; });
    if (unsupported != UNSUPPORTED_KINDS.end()) {
      out.set(kind, empty_pressure_block(PROVIDER_ID, kind, "unsupported", kind + " 는 이 증권사가 제공하지 않습니다.",
                                         std::string(unsupported->second), "daily"));
    } else {
      // The layout pointer is used without a null test. That rests on the check at the top and on
      // the branch above: a kind that gets here must have a layout.
      out.set(kind, fetch_pressure_kind(symbol, *layout_by_kind(kind), request.base_date, lookback_days, row_limit));
    }
  }
  return out;
}

// Makes a single request and follows no continuation. KiwoomApiError and a nonzero return_code
// both come back as blocks, so one failing kind does not lose the others.
PressureBlock KiwoomEvidenceProvider::fetch_pressure_kind(const std::string& symbol, const PressureLayout& layout,
                                                          Day base_date, std::int64_t lookback_days,
                                                          std::int64_t row_limit) {
  Json body = Json::object();
  body["stk_cd"] = symbol;
  for (const auto& [key, value] : layout.extra_body) body[key] = value;
  // Short selling sends a range and credit a single day. The remaining kinds send no date, so
  // base_date and lookback_days do not affect what they ask for.
  if (layout.needs_date_range) {
    body["strt_dt"] = compact_text(lookback_start(base_date, lookback_days));
    body["end_dt"] = compact_text(base_date);
  } else if (layout.api_id == "ka10013") {
    body["dt"] = compact_text(base_date);
  }

  KiwoomResponse response;
  try {
    response = client_.request(layout.endpoint_id, layout.api_id, body);
  } catch (const KiwoomApiError& e) {
    return request_failed_block(PROVIDER_ID, layout.kind, e.provider_status(), "daily");
  }
  if (!provider_success(response.payload))
    return error_answer_block(PROVIDER_ID, layout.kind, "daily");

  std::vector<PressureRow> rows;
  std::vector<std::string> unusable;
  std::size_t raw_count = 0;
  const Json* list = field(response.payload, layout.rows_key);
  if (list != nullptr && list->is_array()) {
    raw_count = list->size();
    for (const auto& raw : *list)
      if (auto row = parse_pressure_row(raw, layout, &unusable)) rows.push_back(std::move(*row));
  }
  // Taken before the cut to the row limit: with 60 rows sent, 58 read and a limit of 30, 2 were
  // dropped, not 30.
  const std::size_t dropped = raw_count - rows.size();
  keep_newest(rows, row_limit);

  std::vector<std::string> warnings;
  if (dropped > 0) warnings.push_back(dropped_rows_warning(dropped));
  if (!unusable.empty())
    warnings.push_back(unusable_measures_warning(unusable));
  // For credit and securities lending this gives "balance_amount", the one measure there with no
  // confirmed unit.
  std::string unknown_units;
  for (const auto& [measure, unit] : layout.units)
    if (unit == "unknown") unknown_units += (unknown_units.empty() ? "" : ", ") + measure;
  if (!unknown_units.empty())
    warnings.push_back("공급자 원본에서 단위를 독립 확인하지 못한 값은 환산하지 않았습니다: " + unknown_units);

  PressureBlock block;
  block.kind = layout.kind;
  block.status = "ok";
  block.provider = std::string(PROVIDER_ID);
  block.market = "KR";
  // Also reached when rows were sent but none could be read; the warning about dropped rows then
  // stands beside this one.
  if (rows.empty()) {
    warnings.emplace_back("해당 구간 데이터가 없습니다.");
    block.data_completeness = "none";
    block.coverage = FlowFacts(Json{{"rows", 0}, {"complete", true}});
  } else {
    // Relies on keep_newest leaving the latest day in front.
    block.data_as_of = rows.front().date;
    // Figures are judged before the cut, so an unusable one in a row that was cut off still makes
    // the block partial.
    block.data_completeness = dropped > 0 || !unusable.empty() ? "partial" : "complete";
    Json coverage = Json::object();
    coverage["rows"] = rows.size();
    coverage["complete"] = true;
    // Passed on as it came, so a reader can see that the broker has further pages; null when the
    // header was missing.
    coverage["cont_yn"] = response.cont_yn ? Json(*response.cont_yn) : Json(nullptr);
    block.coverage = FlowFacts(std::move(coverage));
    for (const auto& [measure, unit] : layout.units) block.measure_units.set(measure, unit);
    block.rows = std::move(rows);
  }
  // Moved last, because the branch for empty rows still adds to the list.
  block.warnings = std::move(warnings);
  return block;
}

}  // namespace priceloom::brokers::kiwoom::flow
