#pragma once
// Self-contained HTML chart pages: candles with volume, moving averages, support and
// resistance bands and a statistics panel, drawn as SVG in the browser from data the server
// embeds. Nothing is loaded from outside, so a page can be saved as one file.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"

namespace priceloom::surface {

// The indicator calculator the page uses; tests swap in their own.
struct IndicatorFns {
  std::function<Json(const Json& bars, const std::vector<std::string>& names)> compute_indicators;
  std::function<Json(const Json& table)> compute_support_resistance;
};
// compute_indicators and compute_support_resistance of surface/indicators.h
const IndicatorFns& default_indicators();

struct PlotOptions {
  std::string timeframe = "day";  // "day", "week", "month" or any label
  std::string title{};              // empty: built from name, code, timeframe and bar count
  bool show_sr = true;            // compute zones when no custom levels are given
  Json custom_sr = nullptr;       // list of {"kind", "low"+"high" | "price", "strength"?, "touches"?, "label"?}
  const IndicatorFns* indicators = nullptr;  // null: default_indicators()
};

// ohlcv: list of {"date": "YYYYMMDD", "open", "high", "low", "close", "volume"} in any order.
// Throws InvalidValueError "ohlcv 데이터가 비어 있습니다." for no bars, LookupFailedError for a row
// missing a key, InvalidValueError for a value that is not a number.
std::string render_plot_page(std::string_view code, std::string_view name, const Json& ohlcv,
                             const PlotOptions& options = {});

struct PlotFrame {
  std::string timeframe{};
  Json ohlcv{};  // bars of that timeframe; null or empty: the frame gets no section
};

struct MultiPlotOptions {
  bool show_sr = true;
  Json custom_sr = nullptr;
  const IndicatorFns* indicators = nullptr;
};

// One page stacking the chart page of every frame, each embedded whole in a data: iframe.
// Throws InvalidValueError "frames 비어 있음" for no frames.
std::string render_multi_plot_page(std::string_view code, std::string_view name, const std::vector<PlotFrame>& frames,
                                   const MultiPlotOptions& options = {});

// Default bar counts per timeframe for multi-timeframe pages, in order.
inline const std::vector<std::pair<std::string, int>> MULTI_COUNT_DEFAULTS{{"day", 120}, {"week", 52}, {"month", 24}};

// Helpers, usable on their own
// n-bar means rounded to one decimal; none before the first full window
std::vector<std::optional<double>> calc_ma(const std::vector<double>& closes, int period);
// truncated toward zero and grouped: 1234000 -> "1,234,000", -1234.7 -> "-1,234"
std::string fmt_price(double value);
// "20260411" -> "26.04.11"; shorter text unchanged
std::string fmt_date(std::string_view date_str);
// custom level entries to level records (invalid kinds and entries without prices skipped)
Json normalize_custom_sr(const Json& custom_sr);
// computed zones for date-sorted rows (none under 30 rows)
Json compute_sr_for_chart(const Json& sorted_rows, const IndicatorFns& indicators = default_indicators());
// "day" -> "일봉", "week" -> "주봉", "month" -> "월봉", others unchanged
std::string timeframe_label(std::string_view timeframe);
// & < > " ' as entities
std::string html_escape(std::string_view text);
// standard base64 with padding
std::string base64_encode(std::string_view bytes);

}  // namespace priceloom::surface
