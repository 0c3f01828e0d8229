// Price sanitising and the series quality annotation, on synthetic rows.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "us/wallst_feed.h"

namespace priceloom::us {
namespace {

// Checks the two passes that judge price rows, plus the conversion of a quote time to a local day.
// Sanitising turns unusable prices into null and lists them under `_quality`; annotation leaves
// the values alone and adds marks for outliers, carried closes, gaps and a series that lags behind
// its quote. The tests build small series from synthetic bars, run one pass and read the marks
// back through helpers that give null where none exists. Sanitising replaces an old `_quality`
// whereas annotation extends it, so annotation has to come second.
const double kQuietNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The offset is -05:00 whatever the season, since the checks go by the written day. There is no
// adjusted close, and the volume is the same throughout, so a mark can come from the four prices
// and the date alone.
Json bar(const std::string& day, double o, double h, double l, double c) {
  return Json{{"date", day + "T00:00:00-05:00"}, {"open", o}, {"high", h}, {"low", l}, {"close", c}, {"volume", 1000}};
}

// Open, high, low and close are equal, so the bar has no range. That makes it a neutral neighbour
// for the bar under test.
Json flat_bar(const std::string& day, double price) { return bar(day, price, price, price, price); }

// An absent annotation reads as null, so a comparison fails cleanly where operator[] on a const
// row would need the key to exist.
Json quality(const Json& row) { return row.contains("_quality") ? row["_quality"] : Json(nullptr); }

// one mark of a row's annotation, null when absent
Json mark(const Json& row, const char* key) {
  // A row without annotation gives null here, and the is_object test then skips the lookup.
  // Checking `contains` first keeps operator[] from adding the key to this copy.
  Json q = quality(row);
  return q.is_object() && q.contains(key) ? q[key] : Json(nullptr);
}

TEST(ValidPrice, Values) {
  struct Case {
    Json value;
    bool valid;
  };
  // The type counts as well as the value: true would convert to 1 and "12.5" could be parsed, but
  // neither is a price. Zero, negative and non-finite numbers are refused too.
  const Case cases[] = {{5, true},       {0.01, true},   {true, false},   {false, false}, {0, false},
                        {-0.5, false},   {kQuietNaN, false},  {kInf, false},   {-kInf, false}, {"12.5", false},
                        {nullptr, false}, {Json::array({1}), false}, {Json::object(), false}};
  for (const auto& c : cases) EXPECT_EQ(valid_price(c.value), c.valid) << c.value.dump();
}

TEST(SanitizePriceRows, Table) {
  struct Case {
    const char* name;
    Json row;
    Json expected;
  };
  // In the first case the open of 0 becomes null and is listed, the adjusted close of -1 becomes
  // null without being listed, and a volume of 0 is left alone. The list follows the fixed order
  // open, high, low, close: the fourth row holds low before high, yet high is named first.
  const Case cases[] = {
      {"zero open, negative adj close, volume 0",
       Json{{"date", "d"}, {"open", 0}, {"high", 10}, {"low", 5}, {"close", 7}, {"adj_close", -1}, {"volume", 0}},
       Json{{"date", "d"}, {"open", nullptr}, {"high", 10}, {"low", 5}, {"close", 7}, {"adj_close", nullptr},
            {"volume", 0}, {"_quality", {{"missing", {"open"}}}}}},
      {"valid prices keep a NaN adjusted close",
       Json{{"open", 1}, {"high", 2}, {"low", 1}, {"close", 2}, {"adj_close", kQuietNaN}},
       Json{{"open", 1}, {"high", 2}, {"low", 1}, {"close", 2}, {"adj_close", kQuietNaN}}},
      {"close as text", Json{{"close", "12.5"}, {"open", 1}},
       Json{{"close", nullptr}, {"open", 1}, {"_quality", {{"missing", {"close"}}}}}},
      {"listed in field order", Json{{"low", true}, {"high", nullptr}, {"close", 3}},
       Json{{"low", nullptr}, {"high", nullptr}, {"close", 3}, {"_quality", {{"missing", {"high", "low"}}}}}},
      {"absent open is not reported", Json{{"high", 3}, {"low", 1}, {"close", 2}},
       Json{{"high", 3}, {"low", 1}, {"close", 2}}},
      {"old annotation replaced, in place",
       Json{{"_quality", {{"suspect", "x"}}}, {"close", -kInf}},
       Json{{"_quality", {{"missing", {"close"}}}}, {"close", nullptr}}},
  };
  for (const auto& c : cases) {
    Json input = Json::array({c.row});
    // The rows passed in must come back unchanged, so a copy is kept for comparison.
    Json before = input;
    Json out = sanitize_price_rows(input);
    ASSERT_EQ(out.size(), 1u) << c.name;
    // Text is compared because NaN does not equal itself, and because it shows key order: a new
    // `_quality` goes last, while a replaced one keeps its old place.
    EXPECT_EQ(out[0].dump(), c.expected.dump()) << c.name;
    EXPECT_EQ(input.dump(), before.dump()) << c.name;
  }
  // Null gives an empty list, and so does a list holding no objects: entries that are not objects
  // are dropped, not passed on.
  EXPECT_EQ(sanitize_price_rows(nullptr), Json::array());
  EXPECT_EQ(sanitize_price_rows(Json::array()), Json::array());
  EXPECT_EQ(sanitize_price_rows(Json::array({1, "x", nullptr})), Json::array());
}

TEST(SeriesQuality, OtherIntervalsAndEmptyRowsComeBackAsGiven) {
  // The bars are 60 days apart, enough for a gap mark on a daily series, so an unmarked result
  // shows that the interval was not accepted. The match is exact: "1D" is not "1d".
  Json rows = Json::array({flat_bar("2024-01-02", 100), flat_bar("2024-03-02", 1000.5)});
  EXPECT_EQ(annotate_series_quality(rows, "1D"), rows);
  EXPECT_EQ(annotate_series_quality(rows, "5m"), rows);
  EXPECT_EQ(annotate_series_quality(Json::array(), "1d"), Json::array());
  // Null comes back as null here, unlike in sanitising, which turns it into an empty list.
  EXPECT_TRUE(annotate_series_quality(nullptr, "1d").is_null());
}

TEST(SeriesQuality, Outliers) {
  // The bar under test sits between two neighbours on each side, all at 100, with days close
  // enough together that no gap mark can appear.
  auto series = [](Json third) {
    return Json::array({flat_bar("2024-01-02", 100), flat_bar("2024-01-03", 100), third, flat_bar("2024-01-05", 100),
                        flat_bar("2024-01-08", 100)});
  };
  struct Case {
    const char* name;
    Json third;
    Json outlier;  // null: no mark
  };
  // The band reaches to ten times the neighbours' 100, so 1000 is inside and 1000.01 is out; on
  // the low side 9.99 is out. The second case also has a high of 1001 and a close of 1000.5, but
  // all its fields moved together, so distance from the neighbours is not enough for a mark.
  const Case cases[] = {
      {"close alone far", bar("2024-01-04", 100, 101, 99, 1000.5), Json{{"close", 1000.5}}},
      {"whole bar in another unit", bar("2024-01-04", 1000, 1001, 999, 1000.5), nullptr},
      {"band is inclusive", bar("2024-01-04", 100, 101, 99, 1000), nullptr},
      {"just outside the band", bar("2024-01-04", 100, 101, 99, 1000.01), Json{{"close", 1000.01}}},
      {"two fields far", bar("2024-01-04", 100, 1500, 99, 1000.5), Json{{"high", 1500}, {"close", 1000.5}}},
      {"far below", bar("2024-01-04", 100, 101, 9.99, 100), Json{{"low", 9.99}}},
  };
  for (const auto& c : cases) {
    Json out = annotate_series_quality(series(c.third), "1d");
    EXPECT_EQ(mark(out[2], "outlier"), c.outlier) << c.name;
    EXPECT_EQ(out[2]["close"], c.third["close"]) << c.name;  // values stay
    // The odd close of 1000.5 is itself a neighbour of these bars and must not pull their
    // reference away from 100.
    for (int i : {0, 1, 3, 4}) EXPECT_FALSE(out[i].contains("_quality")) << c.name << " row " << i;
  }
  // the first bar has two neighbours after it; a bar with one valid neighbour close is not checked
  Json first = Json::array({bar("2024-01-02", 100, 101, 99, 1000.5), flat_bar("2024-01-03", 100), flat_bar("2024-01-04", 100)});
  // Weekly series get the outlier check as well.
  EXPECT_EQ(quality(annotate_series_quality(first, "1wk")[0])["outlier"], (Json{{"close", 1000.5}}));
  Json lonely = Json::array({bar("2024-01-02", 100, 101, 99, 1000.5), flat_bar("2024-01-03", 100)});
  // One neighbour cannot show which of the two bars is wrong, so neither is marked.
  EXPECT_FALSE(annotate_series_quality(lonely, "1d")[0].contains("_quality"));
}

TEST(SeriesQuality, PriorCloseCarried) {
  struct Case {
    const char* name;
    Json cur;
    bool suspect;
  };
  // With a prior close of 100, the first case opens and closes 0.05% away while its range is 3%,
  // so it is suspect. A range of 1.5% is too narrow, an open 0.2% away is too far, and a flat bar
  // has no range at all.
  const Case cases[] = {
      {"open and close on the prior close, wide range", bar("2024-01-03", 100.05, 103, 100, 99.95), true},
      {"range not above 2%", bar("2024-01-03", 100.05, 101.5, 100, 99.95), false},
      {"open too far", bar("2024-01-03", 100.2, 103, 100, 99.95), false},
      {"flat at the prior close", flat_bar("2024-01-03", 100), false},
  };
  for (const auto& c : cases) {
    Json rows = Json::array({flat_bar("2024-01-02", 100), c.cur});
    Json out = annotate_series_quality(rows, "1d");
    if (c.suspect) {
      // The whole annotation is compared, so no other mark may come along. The prior close is
      // stored with it as the evidence.
      EXPECT_EQ(quality(out[1]), (Json{{"suspect", "prior_close_carried"}, {"prev_close", 100.0}})) << c.name;
    } else {
      EXPECT_FALSE(out[1].contains("_quality")) << c.name;
    }
    // The very same rows are left unmarked as a weekly series: this check applies to daily bars.
    EXPECT_FALSE(annotate_series_quality(rows, "1wk")[1].contains("_quality")) << c.name;
  }
}

TEST(SeriesQuality, Gaps) {
  struct Case {
    const char* interval;
    const char* a;
    const char* b;
    Json gap;
  };
  // Daily gaps count calendar days, and 10 still pass while 11 do not. Weekly gaps count absent
  // bars: 11 and 14 days both mean one, 21 days mean two, and 10 days mean none. Months are
  // counted across the year's end, so December to January is no gap, while January to March lacks
  // one.
  const Case cases[] = {
      {"1d", "2024-01-02", "2024-01-12", nullptr},
      {"1d", "2024-01-02", "2024-01-13", Json{{"after", "2024-01-02"}, {"days", 11}}},
      {"1wk", "2024-01-01", "2024-01-11", nullptr},
      {"1wk", "2024-01-01", "2024-01-12", Json{{"after", "2024-01-01"}, {"missing_periods", 1}, {"unit", "week"}}},
      {"1wk", "2024-01-01", "2024-01-15", Json{{"after", "2024-01-01"}, {"missing_periods", 1}, {"unit", "week"}}},
      {"1wk", "2024-01-01", "2024-01-22", Json{{"after", "2024-01-01"}, {"missing_periods", 2}, {"unit", "week"}}},
      {"1mo", "2024-01-01", "2024-03-01", Json{{"after", "2024-01-01"}, {"missing_periods", 1}, {"unit", "month"}}},
      {"1mo", "2023-12-01", "2024-01-01", nullptr},
      {"1d", "2024-01-13", "2024-01-02", nullptr},  // earlier day: no gap
      {"1d", "2024-01-02", "2024-01-02", nullptr},
      {"1d", "garbage", "2024-03-02", nullptr},
  };
  for (const auto& c : cases) {
    Json rows = Json::array({flat_bar(c.a, 100), flat_bar(c.b, 100)});
    // The word in the table only selects this case; the date is then replaced by text with no day
    // in it, leaving nothing to measure from.
    if (std::string(c.a) == "garbage") rows[0]["date"] = "not a day";
    Json out = annotate_series_quality(rows, c.interval);
    EXPECT_EQ(mark(out[1], "gap_before"), c.gap)
        << c.interval << " " << c.a << " " << c.b;
  }
  // the day comes from `datetime` when `date` is empty
  Json rows = Json::array({flat_bar("2024-01-02", 100), Json{{"date", ""}, {"datetime", "2024-01-20T09:30:00-05:00"}, {"close", 100}}});
  // January 2 to January 20 is 18 days, which is over the daily limit of 10.
  EXPECT_EQ(quality(annotate_series_quality(rows, "1d")[1])["gap_before"]["days"], 18);
}

TEST(SeriesQuality, MissingTail) {
  Json meta_ny{{"regularMarketTime", 1710525600}, {"regularMarketPrice", 51.2}};  // 2024-03-15 14:00 New York
  struct Case {
    const char* name;
    const char* interval;
    const char* last_day;
    Json meta;
    Json tail;
  };
  // A tail is missing when the quote's local day falls in a later period than the last bar. The
  // same instant is the 15th in New York but the 16th in Seoul. An absent or empty zone name means
  // New York, while an unknown one gives no mark. A price of 0 still marks the tail but is stored
  // as null. Weeks run from Monday, so Sunday the 17th belongs with the bar of the 11th and Monday
  // the 18th does not.
  const Case cases[] = {
      {"daily behind", "1d", "2024-03-14", meta_ny,
       Json{{"quote_day", "2024-03-15"}, {"quote_price", 51.2}, {"timezone", "America/New_York"}}},
      {"daily level", "1d", "2024-03-15", meta_ny, nullptr},
      {"zero price", "1d", "2024-03-14", Json{{"regularMarketTime", 1710525600}, {"regularMarketPrice", 0}},
       Json{{"quote_day", "2024-03-15"}, {"quote_price", nullptr}, {"timezone", "America/New_York"}}},
      // 2024-03-15 02:00 UTC is still the 14th in New York
      {"evening in New York", "1d", "2024-03-14", Json{{"regularMarketTime", 1710468000}}, nullptr},
      {"empty zone name falls back", "1d", "2024-03-14",
       Json{{"regularMarketTime", 1710525600}, {"exchangeTimezoneName", ""}},
       Json{{"quote_day", "2024-03-15"}, {"quote_price", nullptr}, {"timezone", "America/New_York"}}},
      {"unknown zone", "1d", "2024-03-14", Json{{"regularMarketTime", 1710525600}, {"exchangeTimezoneName", "Mars/Base"}}, nullptr},
      {"seoul zone", "1d", "2024-03-15", Json{{"regularMarketTime", 1710525600}, {"exchangeTimezoneName", "Asia/Seoul"}},
       Json{{"quote_day", "2024-03-16"}, {"quote_price", nullptr}, {"timezone", "Asia/Seoul"}}},
      {"no time", "1d", "2024-03-14", Json{{"regularMarketPrice", 51.2}}, nullptr},
      {"time as text", "1d", "2024-03-14", Json{{"regularMarketTime", "1710525600"}}, nullptr},
      {"time true", "1d", "2024-03-14", Json{{"regularMarketTime", true}}, nullptr},
      {"time in milliseconds", "1d", "2024-03-14", Json{{"regularMarketTime", 1710525600000LL}}, nullptr},
      {"no meta", "1d", "2024-03-14", nullptr, nullptr},
      {"weekly within the week", "1wk", "2024-03-11", Json{{"regularMarketTime", 1710705600}}, nullptr},  // 03-17 16:00
      {"weekly next week", "1wk", "2024-03-11", Json{{"regularMarketTime", 1710792000}},  // 03-18 16:00
       Json{{"quote_day", "2024-03-18"}, {"quote_price", nullptr}, {"timezone", "America/New_York"}}},
      {"monthly same month", "1mo", "2024-03-01", meta_ny, nullptr},
      {"monthly next month", "1mo", "2024-03-01", Json{{"regularMarketTime", 1711987200}},  // 04-01 12:00
       Json{{"quote_day", "2024-04-01"}, {"quote_price", nullptr}, {"timezone", "America/New_York"}}},
  };
  for (const auto& c : cases) {
    Json rows = Json::array({flat_bar("2024-02-26", 50), flat_bar(c.last_day, 50)});
    // The first row's date is overwritten so that it is not later than the last bar. Its exact
    // value matters little, since the tail mark of the last row is what is read.
    rows[0]["date"] = "2024-03-01T00:00:00-05:00";
    if (std::string(c.interval) == "1d") rows[0]["date"] = "2024-03-08T00:00:00-05:00";
    Json out = annotate_series_quality(rows, c.interval, c.meta);
    EXPECT_EQ(mark(out[1], "tail_missing"), c.tail) << c.name;
  }
}

TEST(SeriesQuality, MarksFollowEarlierKeysAndInputStaysUntouched) {
  // This bar earns three marks at once: it opens and closes near the prior 100 with a 3% range, it
  // comes 12 days after the row before, and the quote below is from January 23.
  Json last = bar("2024-01-20", 100.05, 103, 100, 99.95);
  // These keys stand for what sanitising and the quote fill leave behind; annotation must keep
  // them and append its own.
  last["_quality"] = Json{{"missing", Json::array()}, {"fill_status", "filled"}};
  Json rows = Json::array({flat_bar("2024-01-08", 100), last});
  Json before = rows;
  Json out = annotate_series_quality(rows, "1d", Json{{"regularMarketTime", 1706000000}, {"regularMarketPrice", 101}});
  EXPECT_EQ(rows, before);
  Json q = out[1]["_quality"];
  std::vector<std::string> keys;
  // Iteration gives keys in insertion order, so the list shows the order in which the marks were
  // written.
  for (auto it = q.begin(); it != q.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"missing", "fill_status", "suspect", "prev_close", "gap_before", "tail_missing"}));
  for (const char* f : {"open", "high", "low", "close", "volume"}) EXPECT_EQ(out[1][f], rows[1][f]) << f;
  // A row that earns no mark comes back equal to its input, without an empty `_quality`.
  EXPECT_EQ(out[0], rows[0]);
}

TEST(EpochToDay, Values) {
  // The zone pointer belongs to the time zone database, so nothing here frees it. locate_zone
  // throws if the name is unknown.
  const auto* ny = date::locate_zone("America/New_York");
  // This is 02:00 UTC on the 15th, which is 22:00 on the 14th in New York; the local day is the
  // one wanted.
  EXPECT_EQ(epoch_to_day(1710468000, ny), (Day{date::year{2024}, date::month{3}, date::day{14}}));
  EXPECT_EQ(epoch_to_day(1710468000.5, ny), (Day{date::year{2024}, date::month{3}, date::day{14}}));
  // Among the refused values, 253402300800 is the first second of the year 10000, and 1e300 would
  // not fit an integer, so the range must be checked before any cast.
  for (const Json& v : {Json(0), Json(-5), Json(true), Json("1"), Json(nullptr), Json(kQuietNaN), Json(kInf),
                        Json(253402300800LL), Json(1e300)}) {
    EXPECT_FALSE(epoch_to_day(v, ny)) << v.dump();
  }
}

}  // namespace
}  // namespace priceloom::us
