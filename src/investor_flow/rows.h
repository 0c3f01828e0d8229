#pragma once
// Reading and texts every broker's investor-flow adapter shares, so all brokers answer alike:
// raw fields and days, integer and price readers, the warnings of lost rows, the blocks of
// kinds not fetched and the dataset of one fetch.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "investor_flow/adapter.h"
#include "investor_flow/records.h"
#include "platform/error.h"

namespace priceloom::investor_flow::rows {

// the member `name` of a JSON object; nullptr when absent or when `raw` is no object
const Json* field(const Json& raw, std::string_view name);
// a value as a "YYYYMMDD" day; missing, null, empty or no real day gives nullopt
std::optional<Day> day_value(const Json* value);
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
// whether a decimal can be reported: a figure past the range of a double (1E+400) cannot be
// written as a JSON number any reader takes for what it is
bool finite_figure(const Decimal& value);
// whether `raw` gives a figure at all: not absent, null or blank
bool figure_given(const Json* raw);
// integer reader of volume and category fields: "," removed, one leading "+" dropped
std::optional<std::int64_t> read_int(const Json* raw);
// A decimal figure as read: its value, or none; `too_large` when it was a number past the
// range of a double (unreadable, as any other text that is no figure)
struct DecimalFigure {
  std::optional<Decimal> value;
  bool too_large = false;
};
// price reader: the magnitude of a signed price, exact
DecimalFigure price_figure(const Json* raw);
std::optional<Decimal> read_decimal(const Json* raw);
// one raw pressure figure → exact decimal; "--557431" is -557431 (the broker doubles the minus)
DecimalFigure pressure_figure(const Json* raw);
std::optional<Decimal> pressure_value(const Json* raw);
// the measures left out of their rows because their figures were too large to report
std::string unusable_measures_warning(const std::vector<std::string>& measures);
// names the newest three dates whose close or volume could not be read, so were not settled
std::string unreadable_figures_warning(const std::vector<Day>& dates);

// one row per date (the later one wins), newest first, and the dates whose rows disagreed,
// newest first; absent entries are skipped
std::pair<std::vector<InvestorFlowRow>, std::vector<Day>> dedupe_rows(
    const std::vector<std::optional<InvestorFlowRow>>& rows);

}  // namespace priceloom::investor_flow::rows
