#pragma once
// Kiwoom's investor-flow adapter: daily net trading of one KRX stock by thirteen investor
// categories (report ka10059), paged with the continuation headers. A category the broker has
// not settled yet is reported as unsettled, never as 0.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brokers/kiwoom/client.h"
#include "investor_flow/adapter.h"
#include "investor_flow/records.h"
#include "platform/error.h"

namespace priceloom::market_data::kiwoom_flow {

// category name → the broker's raw field, in report order
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 13> INVESTOR_CATEGORIES{{
    {"individual", "ind_invsr"},
    {"foreign_registered", "frgnr_invsr"},
    {"institution_total", "orgn"},
    {"financial_investment", "fnnc_invt"},
    {"insurance", "insrnc"},
    {"investment_trust", "invtrt"},
    {"other_financial", "etc_fnnc"},
    {"bank", "bank"},
    {"pension_fund", "penfnd_etc"},
    {"private_equity_fund", "samo_fund"},
    {"government", "natn"},
    {"other_corporation", "etc_corp"},
    {"domestic_foreign", "natfor"},
}};
// "foreign" = registered foreigners + domestic foreigners
inline constexpr std::string_view DERIVED_FOREIGN = "foreign";
inline constexpr std::array<std::string_view, 2> DERIVED_FOREIGN_PARTS{"foreign_registered", "domestic_foreign"};
inline constexpr std::string_view DERIVED_RAW_FOREIGN = "frgnr_invsr+natfor";

struct MeasureFields {
  std::string_view amt_qty_tp;
  std::string_view unit_tp;
  std::string_view unit;
};
inline constexpr std::array<std::pair<std::string_view, MeasureFields>, 2> MEASURES{{
    {"net_quantity", {"2", "1", "shares"}},
    {"net_amount", {"1", "1", "KRW_million"}},
}};
// settlement tolerance per measure: amounts are rounded to millions of won by the broker
inline constexpr std::array<std::pair<std::string_view, std::int64_t>, 2> TOLERANCE{{
    {"net_quantity", 0},
    {"net_amount", 2},
}};
inline constexpr std::int64_t DEFAULT_MAX_PAGES = 10;
inline constexpr std::int64_t DEFAULT_ROW_LIMIT = 60;

// ---- reading and texts the KIS adapter shares, so both brokers answer alike ----
// the member `name` of a JSON object; nullptr when absent or when `raw` is no object
const Json* field(const Json& raw, std::string_view name);
// the member `name` as a "YYYYMMDD" day; missing, null, empty or no real day gives nullopt
std::optional<Day> day_field(const Json& raw, std::string_view name);
// a day as "YYYYMMDD"
std::string compact_text(Day day);
// `lookback_days` calendar days before base_date, never before 0001-01-01
Day lookback_start(Day base_date, std::int64_t lookback_days);
// the first `at_most` days as YYYY-MM-DD joined by ", "
std::string join_days(const std::vector<Day>& days, std::size_t at_most);
// 'a', 'b' between `open` and `close`, as a Python list or tuple of texts prints
std::string quoted_list(const std::vector<std::string>& names, char open, char close);
// the refusal of a measure outside UNIT_BY_MEASURE
InvalidValueError unknown_measure_error(std::string_view measure);
// refuses, before any request, every kind outside `accepted` (named with repeats, in order)
void check_pressure_kinds(const std::vector<std::string>& kinds, const std::vector<std::string>& accepted);
// the rows an answer lost, for the reader of its coverage: "unreadable_rows" and
// "conflicting_dates", each only when there are any
void note_losses(Json& coverage, std::size_t unreadable, const std::vector<Day>& conflicts);
std::string dropped_rows_warning(std::size_t dropped);
// names the newest five dates whose rows disagreed
std::string duplicate_dates_warning(const std::vector<Day>& dates);
// a block without rows, with one warning: a kind that is not delivered or whose request failed
PressureBlock empty_pressure_block(std::string_view provider, const std::string& kind, std::string status,
                                   std::string warning, std::string reason, std::string granularity);
// sorts newest first by day, then moment of observation, and keeps the first `row_limit`
void keep_newest(std::vector<PressureRow>& rows, std::int64_t row_limit);
// the kind's request failed with the client's status word
PressureBlock request_failed_block(std::string_view provider, const std::string& kind, const std::string& status,
                                   std::string granularity);
// the kind's answer carried the provider's error code
PressureBlock error_answer_block(std::string_view provider, const std::string& kind, std::string granularity);

// the layout of `kind`, nullptr when none has it
template <class Layout>
const Layout* find_layout(const std::vector<Layout>& layouts, std::string_view kind) {
  for (const auto& layout : layouts)
    if (layout.kind == kind) return &layout;
  return nullptr;
}
// the kinds of the layouts, then those of each kind → reason table, in order
template <class Layout, class... Tables>
std::vector<std::string> kinds_of(const std::vector<Layout>& layouts, const Tables&... tables) {
  std::vector<std::string> out;
  for (const auto& layout : layouts) out.push_back(layout.kind);
  (
      [&] {
        for (const auto& entry : tables) out.emplace_back(entry.first);
      }(),
      ...);
  return out;
}
// a fetch's dataset of KRX rows (newest first): "provisional" while any row is
InvestorFlowDataset flow_dataset(std::string_view provider, std::string profile, std::string symbol,
                                 std::vector<InvestorFlowRow> rows, Json coverage, std::vector<std::string> warnings,
                                 std::string measure, std::string_view unit, std::string_view source_endpoint);
// kind → reason word, as the adapters list the kinds they do not fetch
using KindReasons = std::span<const std::pair<std::string_view, std::string_view>>;
// kind → state: "available" for each layout's kind, then "unsupported" and "unverified" for
// those of the two reason tables
template <class Layout>
EvidenceTable pressure_states(const std::vector<Layout>& layouts, KindReasons unsupported,
                              KindReasons unverified = {}) {
  EvidenceTable out;
  for (const auto& layout : layouts) out.set(layout.kind, "available");
  for (const auto& [kind, reason] : unsupported) out.set(std::string(kind), "unsupported");
  for (const auto& [kind, reason] : unverified) out.set(std::string(kind), "unverified");
  return out;
}
// kind → reason word of the unsupported, then the unverified kinds
EvidenceTable pressure_reasons(KindReasons unsupported, KindReasons unverified = {});
// integer reader of volume and category fields: "," removed, one leading "+" dropped
std::optional<std::int64_t> read_int(const Json* raw);
// price reader: the magnitude of a signed price, exact
std::optional<Decimal> read_decimal(const Json* raw);
// one raw ka10059 row → a row with its settlement state; nullopt without a valid "dt"
std::optional<InvestorFlowRow> parse_row(const Json& raw, std::int64_t tolerance = 0);

// one row per date (the later one wins), newest first, and the dates whose rows disagreed,
// newest first; absent entries are skipped
std::pair<std::vector<InvestorFlowRow>, std::vector<Day>> dedupe_rows(
    const std::vector<std::optional<InvestorFlowRow>>& rows);

// How one supply-pressure kind is asked for and read: one TR, one request, no paging.
struct PressureLayout {
  std::string kind;
  std::string endpoint_id;
  std::string api_id;
  std::string rows_key;
  std::vector<std::pair<std::string, std::string>> measures;  // measure → raw field
  std::vector<std::pair<std::string, std::string>> units;     // measure → "KRW", "shares", "percent", "unknown"
  std::vector<std::pair<std::string, Decimal>> scales{};      // measure → factor (1 when absent)
  std::vector<std::pair<std::string, std::string>> extra_body{};
  bool needs_date_range = false;

  bool operator==(const PressureLayout&) const = default;
};

// the five kinds Kiwoom delivers per stock, in this order
const std::vector<PressureLayout>& pressure_layouts();
// kind → layout, in the order of pressure_layouts(); nullptr for another kind
const PressureLayout* layout_by_kind(std::string_view kind);
// kinds Kiwoom does not deliver per stock → reason word
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 1> UNSUPPORTED_KINDS{{
    {"cfd", "not_provided_by_provider"},
}};
// the kinds this adapter accepts: the delivered ones, then the unsupported ones
const std::vector<std::string>& pressure_kinds();

// one raw pressure figure → exact decimal; "--557431" is -557431 (the broker doubles the minus)
std::optional<Decimal> pressure_value(const Json* raw);
// one raw row → a row of the layout's measures, scaled; nullopt without a valid "dt". A measure
// whose scaled value cannot be computed is left out and its name added to `unusable`.
std::optional<PressureRow> parse_pressure_row(const Json& raw, const PressureLayout& layout,
                                              std::vector<std::string>* unusable = nullptr);

class KiwoomEvidenceProvider : public MarketEvidenceProvider {
 public:
  static constexpr std::string_view PROVIDER_ID = "kiwoom";

  // the client outlives the adapter; the adapter only sends through it
  KiwoomEvidenceProvider(KiwoomClient& client, std::string profile);

  static EvidenceTable capabilities();
  static EvidenceTable pressure_capabilities();
  static EvidenceTable pressure_granularity();
  static EvidenceTable pressure_unavailable_reasons();

  std::string provider_id() const override { return std::string(PROVIDER_ID); }
  std::string profile() const override { return profile_; }

  InvestorFlowDataset fetch_investor_flow(const std::string& symbol, const InvestorFlowRequest& request) override;
  // max_pages: the page budget of this one fetch
  InvestorFlowDataset fetch_investor_flow(const std::string& symbol, const InvestorFlowRequest& request,
                                          std::int64_t max_pages);
  FlowMap<PressureBlock> fetch_supply_pressure(const std::string& symbol,
                                               const SupplyPressureRequest& request) override;

 private:
  PressureBlock fetch_pressure_kind(const std::string& symbol, const PressureLayout& layout, Day base_date,
                                    std::int64_t lookback_days, std::int64_t row_limit);

  KiwoomClient& client_;
  std::string profile_;
};

}  // namespace priceloom::market_data::kiwoom_flow
