#pragma once
// KIS's investor-flow adapter: daily buying, selling and net of three investor categories for
// the latest 30 trading days (one request, no paging, no reference date), daily short selling
// and the latest session's intraday program trading. A same-day figure the broker sends empty is
// reported as unsettled, never as 0.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brokers/kis/client.h"
#include "investor_flow/adapter.h"
#include "investor_flow/records.h"
#include "investor_flow/rows.h"

namespace priceloom::brokers::kis::flow {

using investor_flow::EvidenceTable;
using investor_flow::FlowMap;
using investor_flow::InvestorFlowDataset;
using investor_flow::InvestorFlowRequest;
using investor_flow::InvestorFlowRow;
using investor_flow::MarketEvidenceProvider;
using investor_flow::PressureBlock;
using investor_flow::PressureRow;
using investor_flow::SupplyPressureRequest;

inline constexpr std::string_view INVESTOR_PATH = "/uapi/domestic-stock/v1/quotations/inquire-investor";
inline constexpr std::string_view INVESTOR_TR_ID = "FHKST01010900";
// the endpoint gives the most recent trading days, this many at most
inline constexpr std::int64_t KIS_FLOW_FIXED_ROWS = 30;
inline constexpr std::int64_t DEFAULT_ROW_LIMIT = 30;
inline constexpr std::int64_t DEFAULT_LOOKBACK_DAYS = 30;

// one category and the fields it is read from, per measure
struct CategoryFields {
  std::string_view name;
  std::string_view quantity_field;  // "net_quantity": shares
  std::string_view amount_field;    // "net_amount": millions of won
};
// net, then buying, then selling; the order of every row's values
inline constexpr std::array<CategoryFields, 9> CATEGORIES{{
    {"individual", "prsn_ntby_qty", "prsn_ntby_tr_pbmn"},
    {"foreign", "frgn_ntby_qty", "frgn_ntby_tr_pbmn"},
    {"institution_total", "orgn_ntby_qty", "orgn_ntby_tr_pbmn"},
    {"individual_buy", "prsn_shnu_vol", "prsn_shnu_tr_pbmn"},
    {"foreign_buy", "frgn_shnu_vol", "frgn_shnu_tr_pbmn"},
    {"institution_total_buy", "orgn_shnu_vol", "orgn_shnu_tr_pbmn"},
    {"individual_sell", "prsn_seln_vol", "prsn_seln_tr_pbmn"},
    {"foreign_sell", "frgn_seln_vol", "frgn_seln_tr_pbmn"},
    {"institution_total_sell", "orgn_seln_vol", "orgn_seln_tr_pbmn"},
}};

// KIS figures read exactly as Kiwoom's: integers keep their sign, prices are magnitudes, a
// doubled minus of a pressure figure is one minus; duplicate dates fold the same way
using investor_flow::rows::dedupe_rows;
using investor_flow::rows::pressure_value;
using investor_flow::rows::read_decimal;
using investor_flow::rows::read_int;

// one element of "output" → a row; a category whose field does not read is unsettled (a 0 is a
// settled figure here); nullopt without a valid "stck_bsop_date"
std::optional<InvestorFlowRow> parse_row(const Json& raw, std::string_view measure);

// How one fetched supply-pressure kind is asked for and read: one request, no paging.
struct KisPressureLayout {
  std::string kind;
  std::string path;
  std::string tr_id;
  std::string rows_key;
  std::string granularity;                // "daily" or "intraday"
  std::optional<std::string> date_field;  // daily rows: "YYYYMMDD"
  std::optional<std::string> time_field;  // intraday rows: "HHMMSS" on the base date
  bool date_range = false;                // the request names the look-back span
  // the request takes no date and answers for the latest session only
  bool latest_session_only = false;
  std::vector<std::pair<std::string, std::string>> measures;  // measure → raw field
  std::vector<std::pair<std::string, std::string>> units;     // measure → unit word

  bool operator==(const KisPressureLayout&) const = default;
};

// short selling (daily), then program trading (intraday)
const std::vector<KisPressureLayout>& pressure_layouts();
const KisPressureLayout* layout_by_kind(std::string_view kind);
// kinds KIS does not deliver per stock → reason word
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3> PRESSURE_UNSUPPORTED{{
    {"securities_lending", "market_level_only"},
    {"foreign_holding", "not_provided_by_provider"},
    {"cfd", "not_provided_by_provider"},
}};
// kinds KIS answers without data that could be confirmed → reason word
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 1> PRESSURE_UNVERIFIED{{
    {"credit", "empty_response_not_verified"},
}};
// the fetched kinds, then the unsupported, then the unverified ones
const std::vector<std::string>& pressure_kinds();

// one element of the layout's rows list → a row; nullopt when its date (daily) or its time of
// day (intraday, dated with base_date at +09:00) does not read. A measure sent past the range of
// a double is left out and its name added to `unusable`.
std::optional<PressureRow> parse_pressure_row(const Json& raw, const KisPressureLayout& layout, Day base_date,
                                              std::vector<std::string>* unusable = nullptr);

class KisEvidenceProvider : public MarketEvidenceProvider {
 public:
  static constexpr std::string_view PROVIDER_ID = "kis";

  // the client outlives the adapter; the adapter only sends through it
  KisEvidenceProvider(KisClient& client, std::string profile);

  static EvidenceTable capabilities();
  static EvidenceTable pressure_capabilities();
  static EvidenceTable pressure_granularity();
  static EvidenceTable pressure_unavailable_reasons();

  std::string provider_id() const override { return std::string(PROVIDER_ID); }
  std::string profile() const override { return profile_; }

  // base_date plays no part: the endpoint always answers with its latest trading days
  InvestorFlowDataset fetch_investor_flow(const std::string& symbol, const InvestorFlowRequest& request) override;
  FlowMap<PressureBlock> fetch_supply_pressure(const std::string& symbol,
                                               const SupplyPressureRequest& request) override;

  // the block of a kind answered without a request
  static PressureBlock state_block(const std::string& kind, std::string status, std::string reason,
                                   std::string message);

 private:
  PressureBlock fetch_kind(const KisPressureLayout& layout, const std::string& symbol, Day base_date,
                           std::int64_t lookback_days, std::int64_t row_limit);

  KisClient& client_;
  std::string profile_;
};

}  // namespace priceloom::brokers::kis::flow
