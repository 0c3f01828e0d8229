#pragma once
// The shared bar records of every bar source, the interval table and the bar-provider interface.
// Records are plain values: built once, never changed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "calendar/bourse_hours.h"
#include "platform/decimal.h"
#include "platform/json.h"

namespace priceloom::bars {

using calendar::Moment;

// One bar. Times are zone-aware (the market's zone); prices exact.
struct NormalizedBar {
  Moment start_at;
  Moment end_at;
  Decimal open;
  Decimal high;
  Decimal low;
  Decimal close;
  std::int64_t volume = 0;
  std::string interval;
  std::string session;
  std::optional<bool> complete;  // absent: cannot be decided, counts as not finished
  bool session_tail = false;
  int expected_minutes = 0;
  int actual_minutes = 0;
  std::string data_integrity;
  std::string source_gap_status;
  bool operator==(const NormalizedBar&) const = default;
};

struct BarDataset {
  std::vector<NormalizedBar> bars;  // ascending by start_at, no equal start times
  std::string market;
  std::string symbol;
  std::string provider;
  std::optional<std::string> profile;
  std::optional<std::string> venue;
  std::string timezone;
  std::string session;
  std::string requested_interval;
  std::string source_interval;
  std::string aggregation_method;
  std::string adjustment_basis;
  std::string source_endpoint;
  Json coverage = Json::object();
  std::vector<std::string> warnings;
  bool operator==(const BarDataset&) const = default;
};

struct BarRequest {
  std::string symbol;
  std::string market;
  std::optional<std::string> venue;
  std::string interval;
  std::string session;
  std::optional<Day> trading_date;
  std::int64_t row_limit = 0;
};

struct ProviderCapabilities {
  std::string provider;
  int contract_version = 1;
  std::vector<std::string> markets;
  std::vector<std::string> venues;
  std::vector<std::string> native_intervals;
  std::vector<std::string> verified_intervals;
  std::vector<std::string> sessions;
  std::vector<std::string> adjustment_modes;
  std::optional<std::int64_t> max_rows_per_call;
  std::nullptr_t historical_limit = nullptr;  // no depth limit is declared anywhere
  bool operator==(const ProviderCapabilities&) const = default;
};

// interval text → length in whole minutes (the aggregatable intraday intervals)
inline constexpr std::pair<std::string_view, int> SUPPORTED_INTERVALS[] = {
    {"1m", 1}, {"3m", 3}, {"5m", 5}, {"10m", 10}, {"15m", 15}, {"30m", 30}, {"60m", 60},
};
// the length of an interval, or nullopt for a text the table does not hold
std::optional<int> interval_minutes(std::string_view interval);

// -1, 0 or 1 by value (1.0 == 1.00)
int compare(const Decimal& a, const Decimal& b);

// Every bar source: the two web-source adapters and the broker minute-bar providers. Blocking.
class BarProvider {
 public:
  virtual ~BarProvider() = default;
  virtual std::string provider_id() const = 0;
  virtual ProviderCapabilities capabilities(const std::string& profile) const = 0;
  virtual BarDataset fetch_bars(const BarRequest& request) const = 0;
};

}  // namespace priceloom::bars
