#pragma once
// Chart condition screener: the condition grammar. Each screen argument arrives as free text in
// Korean or English and is brought to its one canonical value here, or refused with a
// ScreenerInputError naming the caller's own argument. Also the preset merge, the kind tests
// used by the exclusions and the reference-price change. All pure.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "analytics/pattern_sieve_vocabulary.h"
#include "platform/json.h"

namespace priceloom::analytics {

// Display text of the accepted values of a choice kind, for messages:
// "골든크로스(골든·골크·golden), 데드크로스(데드·dead)".
std::string choice_values_text(std::string_view kind);

// The canonical word of `kind` for `raw`, or nullopt when raw is null or (with allow_none) a
// word meaning "not given". Throws ScreenerInputError naming `name`.
std::optional<std::string> parse_choice(std::string_view kind, const Json& raw, std::string_view name,
                                        bool allow_none = true);
std::optional<std::string> parse_cross(const Json& raw, std::string_view name = "cross");
std::optional<std::string> parse_trend(const Json& raw, std::string_view name = "ma_trend");
std::optional<std::string> parse_macd_zone(const Json& raw, std::string_view name = "macd_zone");
std::optional<std::string> parse_ma_order(const Json& raw, std::string_view name = "ma_order");
// "KOSPI", "KOSDAQ" or "ALL"; null gives "ALL", an empty or none word is refused.
std::string parse_market(const Json& raw, std::string_view name = "market");

// The exclusion kinds named by `raw` (null: all of them), in the order of EXCLUDE_KINDS.
std::vector<std::string> parse_exclude(const Json& raw);

// A minute period ("60분", "1시간", "60m", ...) as its minute key "60m", which must be one of
// `allowed` (keys of the form "<minutes>m"); nullopt when not given.
std::optional<std::string> parse_refine(const Json& raw, const std::vector<std::string>& allowed,
                                        std::string_view name = "refine");

// Comma-separated moving-average periods: distinct, MIN_MA_PERIOD..MAX_MA_PERIOD, at most
// MAX_MA_COUNT, ascending. `name` (when given and not empty) prefixes every message.
std::vector<int> parse_ma_set(const Json& raw, std::optional<std::string_view> name = std::nullopt);
// Exactly two periods, shorter first.
std::pair<int, int> parse_ma_pair(const Json& raw, std::string_view name = "cross_ma");

// By the code alone: a non-empty code whose last character is not "0".
bool is_preferred_share(const Json& code);
// The name contains "스팩".
bool is_spac(const Json& name);

// Bars to fetch per stock: the longest period, one volatility window and 40 more.
int bars_needed(const std::vector<int>& ma_periods, int vol_window = DEFAULT_VOL_WINDOW);

// The conditions dictionary: the preset's values (preset null or "" for none), overlaid with
// the non-null explicit values, choice words brought to their canonical form and "not given"
// words removing the key.
Json resolve_conditions(const Json& preset, const Json& explicit_conditions);

// A change rate such as "+29.99%", "-6.35", 30.0 or "1,234.5" in percent; nullopt when absent
// or unreadable (never 0).
std::optional<double> parse_rate_pct(const Json& raw);

// The one-day change of `close` against the reference price implied by a market list's current
// price and change rate; nullopt when that cannot be trusted (no trade today, price gap beyond
// REFERENCE_PRICE_TOLERANCE_PCT, unreadable values).
std::optional<double> reference_change_pct(double close, const Json& ref_price, const Json& ref_rate,
                                           const Json& ref_volume);

namespace detail {
// White space, "_" and "-" removed, lower-cased.
std::string choice_key(std::string_view text);
// Matching key of every word of a kind -> canonical word. Throws std::invalid_argument for a
// kind that is not one of the five.
const std::unordered_map<std::string, std::string>& choice_lookup(std::string_view kind);
}  // namespace detail

}  // namespace priceloom::analytics
