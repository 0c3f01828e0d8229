#pragma once
// Kiwoom's investor-flow adapter: daily net trading of one KRX stock by thirteen investor
// categories (report ka10059), paged with the continuation headers. A category the broker has
// not settled yet is reported as unsettled, never as 0.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brokers/kiwoom/client.h"
#include "investor_flow/adapter.h"
#include "investor_flow/records.h"
#include "investor_flow/rows.h"
#include "platform/error.h"

namespace priceloom::brokers::kiwoom::flow {

using investor_flow::EvidenceTable;
using investor_flow::FlowMap;
using investor_flow::InvestorFlowDataset;
using investor_flow::InvestorFlowRequest;
using investor_flow::InvestorFlowRow;
using investor_flow::MarketEvidenceProvider;
using investor_flow::PressureBlock;
using investor_flow::PressureRow;
using investor_flow::SupplyPressureRequest;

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

// Kiwoom's figures are read with the readers every adapter shares
using investor_flow::rows::dedupe_rows;
using investor_flow::rows::pressure_value;
using investor_flow::rows::read_decimal;
using investor_flow::rows::read_int;

// one raw ka10059 row → a row with its settlement state; nullopt without a valid "dt"
std::optional<InvestorFlowRow> parse_row(const Json& raw, std::int64_t tolerance = 0);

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

// one raw row → a row of the layout's measures, scaled; nullopt without a valid "dt". A measure
// sent or scaled past the range of a double is left out and its name added to `unusable`.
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

}  // namespace priceloom::brokers::kiwoom::flow
