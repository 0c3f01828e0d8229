#pragma once
// Aggregation of short bars into longer intraday bars, strictly inside each day's regular
// session: buckets start at the session open, empty buckets stay empty, no bucket spans days.
#include <string>
#include <vector>

#include "bars/records.h"
#include "bars/sessions.h"

namespace priceloom::bars {

// `now`: the instant each bucket's end is judged against; it must carry a zone (a Moment
// without zone stands for a zone-less date-time and is refused).
BarDataset resample_intraday(const BarDataset& dataset, const std::string& interval, const Moment& now);

// buckets of the session that hold at least one minute of continuous trading
int expected_bucket_count(const SessionWindow& window, int minutes);

// the bars of one trading day, aggregated into buckets of `minutes`
std::vector<NormalizedBar> bucketize(const SessionWindow& window, const std::vector<NormalizedBar>& bars, int minutes,
                                     int source_minutes, const std::string& interval, const Moment& now);

// InvalidValueError "{name}: timezone-aware datetime이 필요합니다" for a moment without zone
void require_aware(const Moment& value, const std::string& name);

}  // namespace priceloom::bars
