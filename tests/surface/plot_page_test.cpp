/*
 * Checks the HTML text that the single-chart and multi-timeframe renderers produce, along with the
 * small formatting helpers. The fixture freezes the global clock and passes a fake indicator
 * provider in through the options, so dates and indicator values are under the test's control.
 * Tests then look for literal fragments of markup, or cut a JavaScript constant out of the page
 * and compare it exactly. Call counters on the fake show whether support and resistance zones were
 * computed. The clock is process-wide state, so it is replaced before a fixture test and reset
 * after it.
 */
#include "surface/plot_page.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/error.h"

namespace priceloom::surface {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Offsets count calendar days from 2026-01-05, weekends included, so day_text(0) is "20260105" and
// day_text(27) is "20260201". The fixed eight-digit form makes text order equal date order.
std::string day_text(int offset) {
  const date::year_month_day d{date::sys_days{date::year{2026} / 1 / 5} + date::days{offset}};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d%02u%02u", int(d.year()), unsigned(d.month()), unsigned(d.day()));
  return buf;
}

// n bars oldest first: a gentle zigzag around 10,000 won
Json make_bars(int n) {
  Json rows = Json::array();
  for (int i = 0; i < n; ++i) {
    // The slope is 10 per bar and the zigzag restarts every seventh bar: i=6 gives 10360, i=7
    // drops back to 10070. The close is at most 60 above or 40 below this base, so it stays
    // between the low and the high.
    const int base = 10000 + (i % 7) * 50 + i * 10;
    rows.push_back({{"date", day_text(i)},
                    {"open", base},
                    {"high", base + 120},
                    {"low", base - 80},
                    {"close", base + (i % 2 ? 60 : -40)},
                    {"volume", 1000 + i}});
  }
  return rows;
}

struct FakeIndicators {
  int indicator_calls = 0;
  int sr_calls = 0;
  Json last_table;
  std::vector<std::string> last_names;
  Json summary = Json::object();
  Json levels = Json::parse(R"({"support_levels": [{"price_range": [9900, 9950], "kind": "support",
                                 "strength": "strong", "touches": 3}], "resistance_levels": []})");
  bool fail_indicators = false;
  // Both lambdas capture this, so the returned functions work only while this object stays alive
  // and at the same address.
  IndicatorFns fns() {
    return {[this](const Json&, const std::vector<std::string>& names) {
              ++indicator_calls;
              last_names = names;
              // The throw comes after the counter and the names are recorded, so a failed call
              // still counts as a call.
              if (fail_indicators) throw std::runtime_error("indicator failure");
              return summary;
            },
            [this](const Json& table) {
              ++sr_calls;
              last_table = table;
              return levels;
            }};
  }
};

// Returns the text between the first occurrence of from and the next occurrence of to. A missing
// start yields a visible marker, so a failed comparison says what was not found; if just the end
// is missing, substr clamps the huge count and the rest of the page comes back.
std::string between(const std::string& page, const std::string& from, const std::string& to) {
  const auto a = page.find(from);
  if (a == std::string::npos) return "<missing " + from + ">";
  const auto b = page.find(to, a + from.size());
  return page.substr(a + from.size(), b - a - from.size());
}

class PlotPage : public ::testing::Test {
 protected:
  // The instant is given in UTC: midnight plus 30 minutes is 09:30 in Seoul, which is UTC+9. The
  // footers checked further down print this time.
  void SetUp() override {
    // 2026-04-11 09:30 in Seoul
    set_clock(std::make_shared<FixedClock>(date::sys_days{date::year{2026} / 4 / 11} + 30min, zone("Asia/Seoul")));
  }
  void TearDown() override { set_clock(nullptr); }
  // Takes the options by value and overwrites their indicators pointer, so the caller's copy is
  // left untouched. The pointer refers to the fixture member fns, which must outlive the render
  // call; a test that calls the renderer directly has to set the pointer itself.
  std::string render(const Json& bars, PlotOptions o = {}) {
    fns = fake.fns();
    o.indicators = &fns;
    return render_plot_page("005930", "삼성전자", bars, o);
  }
  FakeIndicators fake;
  IndicatorFns fns;
};

TEST_F(PlotPage, EmptyBarsAreRefused) {
  try {
    render(Json::array());
    FAIL();
  } catch (const InvalidValueError& e) {
    EXPECT_EQ(e.message(), "ohlcv 데이터가 비어 있습니다.");
  }
  // A null document is refused with the same error type as an empty array.
  EXPECT_THROW(render(nullptr), InvalidValueError);
}

// The two faults have different error types: an absent key is a lookup failure, while a present
// value that is not a number is an invalid value.
TEST_F(PlotPage, MissingOrBadValues) {
  Json bars = make_bars(3);
  bars[1].erase("volume");
  EXPECT_THROW(render(bars), LookupFailedError);
  bars = make_bars(3);
  bars[2]["close"] = "abc";
  EXPECT_THROW(render(bars), InvalidValueError);
}

// The input runs newest first, so any index taken before sorting would point at the wrong bar. The
// headline compares the last two closes after sorting: 120 - 110 = 10, and 10 / 110 = 9.09%. The
// DATA comparison also pins the short key names, their order and the spacing.
TEST_F(PlotPage, RowsAreSortedAndMarkersPointIntoTheSortedOrder) {
  Json bars = Json::parse(R"([
    {"date": "20260403", "open": 100, "high": 130, "low": 95, "close": 120, "volume": 5},
    {"date": "20260402", "open": 100, "high": 130, "low": 90, "close": 110, "volume": 4},
    {"date": "20260401", "open": 100, "high": 105, "low": 99, "close": 100, "volume": 3}])");
  const std::string page = render(bars);
  EXPECT_EQ(between(page, "const DATA = ", ";\n"),
            R"([{"d": "20260401", "o": 100, "h": 105, "l": 99, "c": 100, "v": 3}, )"
            R"({"d": "20260402", "o": 100, "h": 130, "l": 90, "c": 110, "v": 4}, )"
            R"({"d": "20260403", "o": 100, "h": 130, "l": 95, "c": 120, "v": 5}])");
  EXPECT_THAT(page, HasSubstr("const HIGH_IDX = 1;"));  // the earlier of two equal highs
  EXPECT_THAT(page, HasSubstr("const LOW_IDX = 1;"));
  EXPECT_THAT(page, HasSubstr("<span class=\"price\">120원</span>"));
  EXPECT_THAT(page, HasSubstr("<span class=\"change up\">+10 (+9.09%)</span>"));
  EXPECT_EQ(fake.indicator_calls, 1);
  EXPECT_THAT(fake.last_names, ::testing::ElementsAre("ma_phase", "rsi", "volume", "position"));
}

// With no previous close the change is shown as zero, and zero is styled "up". Averages that lack
// enough bars show +0.00% in the neutral style instead of being dropped, and one bar is too few
// for zones to be computed.
TEST_F(PlotPage, OneBar) {
  const std::string page = render(make_bars(1));
  EXPECT_THAT(page, HasSubstr("<span class=\"change up\">+0 (+0.00%)</span>"));
  EXPECT_THAT(page, HasSubstr("<div class=\"stat neutral\"><div class=\"stat-label\">vs MA20</div>"
                              "<div class=\"stat-value neutral\">+0.00%</div></div>"));
  EXPECT_THAT(page, HasSubstr("vs MA60</div><div class=\"stat-value neutral\">+0.00%"));
  EXPECT_EQ(fake.sr_calls, 0);
  EXPECT_THAT(page, HasSubstr("const SR_LEVELS = [];"));
  EXPECT_THAT(page, HasSubstr("<title>삼성전자(005930) 일봉 1일</title>"));
}

TEST_F(PlotPage, StatisticsAgainstMovingAverages) {
  // One bar short of the 20-bar window, so there is no average to compare with and the tile stays
  // neutral although the bars trend upwards.
  Json bars = make_bars(19);
  std::string page = render(bars);
  EXPECT_THAT(page, HasSubstr("vs MA20</div><div class=\"stat-value neutral\">+0.00%"));
  EXPECT_THAT(page, Not(HasSubstr("vs MA20</div><div class=\"stat-value up\">")));
  // 20 rising bars: the close stands above its 20-bar mean
  bars = Json::array();
  for (int i = 0; i < 20; ++i)
    bars.push_back({{"date", day_text(i)}, {"open", 100 + i}, {"high", 101 + i}, {"low", 99 + i}, {"close", 100 + i},
                    {"volume", 10}});
  page = render(bars);
  // mean 109.5, close 119: +8.68%
  EXPECT_THAT(page, HasSubstr("vs MA20</div><div class=\"stat-value up\">+8.68%"));
}

// The amount is cut to whole won and the percentage is not: 99.5 - 100 = -0.5 prints as "0"
// without a minus sign, next to -0.50%. The "down" style must therefore come from the unrounded
// change, not from the printed amount.
TEST_F(PlotPage, FallingDayWithSmallChange) {
  const Json bars = Json::parse(R"([
    {"date": "20260401", "open": 100, "high": 101, "low": 99, "close": 100, "volume": 1},
    {"date": "20260402", "open": 100, "high": 101, "low": 99, "close": 99.5, "volume": 1}])");
  EXPECT_THAT(render(bars), HasSubstr("<span class=\"change down\">0 (-0.50%)</span>"));
}

TEST_F(PlotPage, ComputedZonesFromThirtyBars) {
  // Brackets the threshold: 29 bars make no zone call, 30 bars make one. The table handed over
  // holds all 30 bars, oldest first.
  render(make_bars(29));
  EXPECT_EQ(fake.sr_calls, 0);
  const std::string page = render(make_bars(30));
  EXPECT_EQ(fake.sr_calls, 1);
  ASSERT_EQ(fake.last_table.size(), 30u);
  EXPECT_EQ(fake.last_table[0]["date"], day_text(0));
  EXPECT_EQ(between(page, "const SR_LEVELS = ", ";\n"),
            R"([{"low": 9900, "high": 9950, "kind": "support", "strength": "strong", "touches": 3, "label": ""}])");
}

// A zone without price_range is skipped quietly, and the remaining zones are still drawn.
TEST_F(PlotPage, ComputedZonesWithoutRangeAreLeftOut) {
  fake.levels = Json::parse(R"({"support_levels": [{"kind": "support", "strength": "weak", "touches": 1}],
                                "resistance_levels": [{"price_range": [10900, 11000], "kind": "resistance",
                                                       "strength": "medium", "touches": 2}]})");
  const std::string page = render(make_bars(40));
  EXPECT_EQ(between(page, "const SR_LEVELS = ", ";\n"),
            R"([{"low": 10900, "high": 11000, "kind": "resistance", "strength": "medium", "touches": 2, "label": ""}])");
  // This reply has a price range but lacks both the zone's kind and the resistance_levels list;
  // such a gap raises an error instead of being skipped.
  fake.levels = Json::parse(R"({"support_levels": [{"price_range": [1, 2], "strength": "weak", "touches": 1}]})");
  EXPECT_THROW(render(make_bars(40)), LookupFailedError);
}

TEST_F(PlotPage, CustomLevels) {
  PlotOptions o;
  o.show_sr = false;
  o.custom_sr = Json::parse(R"([
    {"kind": "resistance", "price": 1520},
    {"kind": "support", "low": 1300, "high": 1270, "label": null, "touches": "3"},
    {"kind": "support", "price": 1000, "strength": "strong", "label": 5},
    {"kind": "Support", "price": 1},
    {"kind": "support"},
    {"kind": "support", "low": "1250", "high": 1260.9, "label": "<b>x</b>"}])");
  const std::string page = render(make_bars(40), o);
  EXPECT_EQ(fake.sr_calls, 0);
  EXPECT_EQ(between(page, "const SR_LEVELS = ", ";\n"),
            R"([{"low": 1515, "high": 1524, "kind": "resistance", "strength": "medium", "touches": 0, "label": ""}, )"
            R"({"low": 1270, "high": 1300, "kind": "support", "strength": "medium", "touches": 3, "label": ""}, )"
            R"({"low": 997, "high": 1002, "kind": "support", "strength": "strong", "touches": 0, "label": "5"}, )"
            R"({"low": 1250, "high": 1260, "kind": "support", "strength": "medium", "touches": 0, )"
            R"("label": "\u003cb\u003ex\u003c/b\u003e"}])");
  // custom levels that are all invalid give none at all, never the computed ones
  o.show_sr = true;
  o.custom_sr = Json::parse(R"([{"kind": "other", "price": 1}])");
  EXPECT_THAT(render(make_bars(40), o), HasSubstr("const SR_LEVELS = [];"));
  EXPECT_EQ(fake.sr_calls, 0);
  // A known kind with an unreadable price is an error, unlike an unknown kind, which is dropped.
  o.custom_sr = Json::parse(R"([{"kind": "support", "price": "abc"}])");
  EXPECT_THROW(render(make_bars(3), o), InvalidValueError);
}

TEST_F(PlotPage, TitlesAndEscaping) {
  PlotOptions o;
  o.timeframe = "week";
  EXPECT_THAT(render(make_bars(52), o), HasSubstr("<title>삼성전자(005930) 주봉 52일</title>"));
  o.timeframe = "quarter";
  // A timeframe with no Korean label is printed under its own name.
  std::string page = render(make_bars(2), o);
  EXPECT_THAT(page, HasSubstr("<title>삼성전자(005930) quarter 2일</title>"));
  EXPECT_THAT(page, HasSubstr("<span class=\"code\">005930 · quarter</span>"));
  // Resetting the options brings back the default timeframe, shown as 일봉 below. The renderer is
  // called directly here because the helper fixes the code and name, and both need markup
  // characters in this test.
  o = {};
  o.title = "A&B <i>";
  fns = fake.fns();
  o.indicators = &fns;
  page = render_plot_page("0<1", "<script>alert('x')</script>", make_bars(2), o);
  // A custom title replaces the title element alone; the heading still shows the stock name.
  // Title, name and code are each escaped.
  EXPECT_THAT(page, HasSubstr("<title>A&amp;B &lt;i&gt;</title>"));
  EXPECT_THAT(page, HasSubstr("<h1>&lt;script&gt;alert(&#x27;x&#x27;)&lt;/script&gt;</h1>"));
  EXPECT_THAT(page, HasSubstr("<span class=\"code\">0&lt;1 · 일봉</span>"));
  EXPECT_THAT(page, Not(HasSubstr("<script>alert")));
  EXPECT_THAT(page, HasSubstr("생성: 2026-04-11 09:30 · <b>PriceLoom</b>"));
}

TEST_F(PlotPage, IndicatorEntries) {
  // An RSI of 0 still gets a tile, styled neutral, whereas 70 is "up" and 30 is "down" in the
  // later renders. The phase label is free text and is escaped.
  fake.summary = Json::parse(R"({"ma_phase": {"phase_label": "정배열 <1>"}, "rsi": {"value": 0, "state": "과매도"},
                                 "volume": {"ratio_vs_avg_20b": 1.5}, "position": {"pct_from_high_52w": -12.345}})");
  std::string page = render(make_bars(5));
  EXPECT_THAT(page, HasSubstr("<div class=\"stat neutral\"><div class=\"stat-label\">이평선 Phase</div>"
                              "<div class=\"stat-value\" style=\"font-size:12.5px\">정배열 &lt;1&gt;</div></div>"));
  EXPECT_THAT(page, HasSubstr("<div class=\"stat neutral\"><div class=\"stat-label\">RSI · 과매도</div>"
                              "<div class=\"stat-value neutral\">0.0</div></div>"));
  EXPECT_THAT(page, HasSubstr("<div class=\"stat up\"><div class=\"stat-label\">거래량 비</div>"
                              "<div class=\"stat-value up\">×1.50</div></div>"));
  EXPECT_THAT(page, HasSubstr("<div class=\"stat down\"><div class=\"stat-label\">52주(252거래일) 고점</div>"
                              "<div class=\"stat-value down\">-12.35%</div></div>"));
  // An empty phase object and a null ratio remove their tiles, while an RSI without a state keeps
  // its tile with nothing after the dot.
  fake.summary = Json::parse(R"({"rsi": {"value": 70}, "ma_phase": {}, "volume": {"ratio_vs_avg_20b": null}})");
  page = render(make_bars(5));
  EXPECT_THAT(page, HasSubstr("<div class=\"stat up\"><div class=\"stat-label\">RSI · </div>"));
  EXPECT_THAT(page, Not(HasSubstr("이평선 Phase")));
  EXPECT_THAT(page, Not(HasSubstr("거래량 비")));
  fake.summary = Json::parse(R"({"rsi": {"value": 30, "state": "과매도"}})");
  EXPECT_THAT(render(make_bars(5)), HasSubstr("<div class=\"stat down\"><div class=\"stat-label\">RSI · 과매도"));
  // A provider that throws costs the page its indicator tiles and nothing else here: the render
  // succeeds and the period-high tile, which comes from the bars, is still present.
  fake.fail_indicators = true;
  page = render(make_bars(5));
  EXPECT_THAT(page, Not(HasSubstr("RSI")));
  EXPECT_THAT(page, HasSubstr("기간 최고가"));
}

TEST_F(PlotPage, MultiTimeframePage) {
  std::vector<PlotFrame> frames{{"day", make_bars(120)}, {"week", make_bars(52)}, {"month", make_bars(24)}};
  MultiPlotOptions o;
  fns = fake.fns();
  o.indicators = &fns;
  const std::string page = render_multi_plot_page("005930", "삼성<전자>", frames, o);
  // Must be checked before the comparison render below, which has 52 bars and so adds another zone
  // call to the same counter.
  EXPECT_EQ(fake.sr_calls, 2);  // the month chart has fewer than 30 bars
  EXPECT_THAT(page, HasSubstr("<title>삼성&lt;전자&gt;(005930) 멀티 타임프레임</title>"));
  EXPECT_THAT(page, HasSubstr("<span class=\"tf\">일봉 · 주봉 · 월봉</span>"));
  EXPECT_THAT(page, HasSubstr("<div class=\"frame-tag\">일봉 · 120봉</div>"));
  EXPECT_THAT(page, HasSubstr("<div class=\"frame-tag\">주봉 · 52봉</div>"));
  EXPECT_THAT(page, HasSubstr("<div class=\"frame-tag\">월봉 · 24봉</div>"));
  EXPECT_THAT(page, HasSubstr("title=\"삼성&lt;전자&gt; 주봉\""));
  EXPECT_THAT(page, HasSubstr("<footer>네이버 증권 · 생성 2026-04-11 09:30 · <b>PriceLoom</b></footer>"));
  PlotOptions week;
  week.timeframe = "week";
  week.indicators = &fns;
  // Each chart is embedded as a base64 data URL of the complete single-chart page. Rendering the
  // weekly page separately gives identical bytes because the bars, the fake's replies and the
  // clock are all fixed.
  const std::string expected = base64_encode(render_plot_page("005930", "삼성<전자>", make_bars(52), week));
  EXPECT_THAT(page, HasSubstr("loading=\"lazy\" title=\"삼성&lt;전자&gt; 주봉\" src=\"data:text/html;base64," +
                              expected + "\""));

  // A frame without bars loses its chart, but its label stays in the list in the page header. That
  // is the opposite of a single chart, where empty bars raise an error.
  frames[2].ohlcv = Json::array();
  frames.push_back({"quarter", make_bars(3)});
  const std::string skipped = render_multi_plot_page("005930", "x", frames, o);
  EXPECT_THAT(skipped, HasSubstr("일봉 · 주봉 · 월봉 · quarter</span>"));
  EXPECT_THAT(skipped, Not(HasSubstr("월봉 · 24봉")));
  EXPECT_THAT(skipped, HasSubstr("<div class=\"frame-tag\">quarter · 3봉</div>"));
  try {
    render_multi_plot_page("005930", "x", {}, o);
    FAIL();
  } catch (const InvalidValueError& e) {
    EXPECT_EQ(e.message(), "frames 비어 있음");
  }
}

TEST(PlotHelpers, Formats) {
  // Prices are cut towards zero, not rounded: 999.99 gives 999 and -1234.7 gives -1,234. A result
  // of zero carries no minus sign.
  EXPECT_EQ(fmt_price(1234000), "1,234,000");
  EXPECT_EQ(fmt_price(-1234.7), "-1,234");
  EXPECT_EQ(fmt_price(-0.5), "0");
  EXPECT_EQ(fmt_price(999.99), "999");
  EXPECT_EQ(fmt_date("20260411"), "26.04.11");
  // Text that is not eight characters long, here seven, comes back unchanged.
  EXPECT_EQ(fmt_date("2026041"), "2026041");
  EXPECT_EQ(timeframe_label("month"), "월봉");
  EXPECT_EQ(html_escape(R"(<a href="x">'&'</a>)"), "&lt;a href=&quot;x&quot;&gt;&#x27;&amp;&#x27;&lt;/a&gt;");
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foo"), "Zm9v");
  EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
  // Bytes above 0x7f have to be treated as unsigned: ff fe fd splits into the six-bit groups 63,
  // 63, 59 and 61, which encode as "//79".
  EXPECT_EQ(base64_encode("\xff\xfe\xfd"), "//79");
}

TEST(PlotHelpers, MovingAverageRoundsTiesToEven) {
  // Results line up with the input by index, and positions before the window is full hold no
  // value. Averages are rounded to one decimal: the last pair gives (0.2 + 0.3) / 2 = 0.25, which
  // becomes 0.2 where rounding half up would give 0.3.
  const auto ma = calc_ma({1, 2, 3, 0.2, 0.3}, 2);
  ASSERT_EQ(ma.size(), 5u);
  EXPECT_FALSE(ma[0].has_value());
  EXPECT_DOUBLE_EQ(*ma[1], 1.5);
  EXPECT_DOUBLE_EQ(*ma[2], 2.5);
  EXPECT_DOUBLE_EQ(*ma[4], 0.2);  // 0.25 rounds to even
  EXPECT_TRUE(calc_ma({1, 2}, 3)[1] == std::nullopt);
}

}  // namespace
}  // namespace priceloom::surface
