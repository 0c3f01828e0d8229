#pragma once
// Chart condition screener: one stock's bars -> the metrics record the screen decides on.
// The shape measures are percent of the latest close so that stocks compare across price
// levels; a value that cannot be computed is null, never 0.
#include <optional>
#include <utility>
#include <vector>

#include "analytics/pattern_sieve_vocabulary.h"
#include "platform/json.h"

namespace priceloom::analytics {

// The optional measures are off while their setting is 0 (or, for cross_pair, absent).
struct EvaluateOptions {
  int vol_window = DEFAULT_VOL_WINDOW;                   // bars in each band-width window
  int contraction_window = DEFAULT_CONTRACTION_WINDOW;   // bars in each of the two compared ranges
  std::vector<int> extra_ma;                             // periods a condition needs beyond the table
  std::optional<std::pair<int, int>> cross_pair;         // (short, long) of the cross condition
  int cross_within = 1;                                  // below 1 counts as 1
  int volume_ma = 0;
  int trend_ma = 0;
  int trend_count = DEFAULT_TREND_COUNT;                 // below 1 counts as 1 in the test
  int high_low_days = 0;
  int change_days = 0;
  int range_days = 0;
  int macd_within = 0;                                   // also turns the MACD value on
  int rsi_period = 0;
};

// `rows`: the bars of one stock in any order, objects with `date`, `close`, `high`, `low` and
// optionally `volume` (numbers or decimal text). `ma_periods`: the table's periods, at least one.
// Answers the 25-entry metrics record, or nullopt when the bars are too few or make no sense
// (the caller drops the stock and counts it).
std::optional<Json> evaluate(const Json& rows, const std::vector<int>& ma_periods,
                             const EvaluateOptions& options = {});

}  // namespace priceloom::analytics
