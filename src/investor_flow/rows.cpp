/*
 * Turns provider answers into investor-flow and pressure records: it reads loosely formatted days
 * and figures out of JSON, orders and trims rows, and builds the blocks and warnings that report
 * what was lost. The figure readers share number_text, which trims, drops commas and maps a blank
 * to nullopt, and then apply their own sign rule before parsing; read_int has a shortcut that must
 * give the same result. Unreadable days and figures come back as empty results, while
 * check_pressure_kinds throws for a kind that is not accepted. No state is kept between calls.
 */
#include "investor_flow/rows.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "platform/pytext.h"

namespace priceloom::investor_flow::rows {
namespace {

// true when Unicode trimming cannot change `text`: it is empty or both its ends are ASCII
// characters other than white space (the common case, checked without decoding)
constexpr bool trimmed_already(std::string_view text) {
  if (text.empty()) return true;
  // the ASCII white space of pytext::is_space
  const auto plain = [](unsigned char c) { return c < 0x80 && !(c >= 0x09 && c <= 0x0D) && !(c >= 0x1C && c <= 0x20); };
  // A non-ASCII end, such as an ideographic space, fails the test and sends the text down the
  // decoding path. A false answer only costs time, while a wrong true would leave blanks in place.
  return plain(static_cast<unsigned char>(text.front())) && plain(static_cast<unsigned char>(text.back()));
}

// text form, trimmed, commas removed; nullopt for an absent or null value. The text is the
// value's own when nothing needs removing, else it is built in `scratch`.
std::optional<std::string_view> number_text(const Json* raw, std::string& scratch) {
  // The returned view points either into `raw` or into `scratch`, so callers must keep both alive
  // and unchanged while they use it.
  if (raw == nullptr || raw->is_null()) return std::nullopt;
  std::string_view text;
  if (const auto* own = raw->get_ptr<const std::string*>()) {
    text = *own;
    if (!trimmed_already(text)) {
      scratch = pytext::strip(text);
      text = scratch;
    }
  } else {
    scratch = pytext::py_str(*raw);
    if (!trimmed_already(scratch)) scratch = pytext::strip(scratch);
    text = scratch;
  }
  if (text.find(',') != std::string_view::npos) {
    // Built apart from `scratch`, because `text` may be a view of `scratch` and would be
    // overwritten while being read.
    std::string kept;
    kept.reserve(text.size());
    for (char c : text)
      if (c != ',') kept.push_back(c);
    scratch = std::move(kept);
    text = scratch;
  }
  // Tested after the commas are gone, so "," counts as not given. A returned text is therefore
  // never empty, and callers may use front() on it.
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::int64_t> parse_signed_digits(std::string_view text) {
  std::size_t digits_from = !text.empty() && text.front() == '-' ? 1 : 0;
  if (text.size() == digits_from) return std::nullopt;
  for (std::size_t i = digits_from; i < text.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
  std::int64_t value = 0;
  // Only digits and a possible minus remain here, so a failure means the value lies outside int64;
  // from_chars reports that instead of wrapping.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// parse_signed_digits of `text` with its commas removed and then one leading "+" dropped
std::optional<std::int64_t> grouped_int(std::string_view text) {
  std::size_t i = 0;
  const auto skip_commas = [&] {
    while (i < text.size() && text[i] == ',') ++i;
  };
  // Commas are skipped around the signs too, since number_text removes them before signs are
  // looked at: ",+1,200" gives 1200 on both roads, and "+-5" gives -5.
  skip_commas();
  if (i < text.size() && text[i] == '+') {
    ++i;
    skip_commas();
  }
  const bool negative = i < text.size() && text[i] == '-';
  if (negative) {
    ++i;
    skip_commas();
  }
  if (i == text.size()) return std::nullopt;
  // A negative magnitude may reach 2^63, one more than a positive one, so that the smallest int64
  // can be read.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t magnitude = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ',') continue;
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Dividing the remaining room keeps the test itself from overflowing. With the positive limit
    // 9223372036854775807 and digit 8, (limit - 8) / 10 is 922337203685477579, so a magnitude of
    // 922337203685477580 is refused; the negative limit lets it through.
    if (magnitude > (limit - digit) / 10) return std::nullopt;  // out of range
    magnitude = magnitude * 10 + digit;
  }
  if (!negative) return static_cast<std::int64_t>(magnitude);
  // Negating 2^63 as an int64 would overflow, so one is taken off before the cast and again after
  // it. Zero is split out because magnitude - 1 would wrap.
  return magnitude == 0 ? 0 : -static_cast<std::int64_t>(magnitude - 1) - 1;
}

// "YYYYMMDD" naming a real day
std::optional<Day> compact_day(std::string_view text) {
  if (text.size() != 8) return std::nullopt;
  for (char c : text)
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  const auto number = [&](std::size_t from, std::size_t count) {
    int value = 0;
    for (std::size_t i = from; i < from + count; ++i) value = value * 10 + (text[i] - '0');
    return value;
  };
  const int y = number(0, 4);
  const auto m = static_cast<unsigned>(number(4, 2));
  const auto d = static_cast<unsigned>(number(6, 2));
  const Day day{date::year{y}, date::month{m}, date::day{d}};
  // Eight digits need not be a date: "20240230" gets this far and is refused here.
  if (!day.ok()) return std::nullopt;
  return day;
}

}  // namespace

std::optional<Day> day_value(const Json* value) {
  if (value == nullptr || !pytext::truthy(*value)) return std::nullopt;
  if (const auto* text = value->get_ptr<const std::string*>(); text != nullptr && trimmed_already(*text))
    return compact_day(*text);
  // Reached by text with blanks at its ends and by values that are not text, so a day sent as the
  // JSON number 20240105 is read as well.
  return compact_day(pytext::strip(pytext::py_str(*value)));
}

const Json* field(const Json& raw, std::string_view name) {
  if (!raw.is_object()) return nullptr;
  auto it = raw.find(name);
  return it == raw.end() ? nullptr : &*it;
}

std::optional<Day> day_field(const Json& raw, std::string_view name) {
  return day_value(field(raw, name));
}

std::string compact_text(Day day) {
  return fmt::format("{:04d}{:02d}{:02d}", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                     static_cast<unsigned>(day.day()));
}

Day lookback_start(Day base_date, std::int64_t lookback_days) {
  const auto first = date::sys_days{Day{date::year{1}, date::January, date::day{1}}};
  const auto base = date::sys_days{base_date};
  // Stops at 0001-01-01, and tests before subtracting so that a huge lookback cannot overflow.
  // From 0001-01-10, a lookback of 9 or more gives 0001-01-01, and 8 gives 0001-01-02.
  if (lookback_days >= (base - first).count()) return Day{first};
  return Day{base - date::days{lookback_days}};
}

std::string join_days(const std::vector<Day>& days, std::size_t at_most) {
  std::string out;
  for (std::size_t i = 0; i < days.size() && i < at_most; ++i) {
    if (i > 0) out += ", ";
    out += format_iso_day(days[i]);
  }
  return out;
}

std::string quoted_list(const std::vector<std::string>& names, char open, char close) {
  std::string out(1, open);
  // The names a and b with round brackets give ('a', 'b'); an empty list gives the brackets alone.
  for (std::size_t i = 0; i < names.size(); ++i) out += (i > 0 ? ", '" : "'") + names[i] + "'";
  return out + close;
}

InvalidValueError unknown_measure_error(std::string_view measure) {
  std::vector<std::string> names;
  for (const auto& [name, unit] : UNIT_BY_MEASURE) names.emplace_back(name);
  return InvalidValueError("지원하지 않는 measure: " + std::string(measure) + " (지원: " + quoted_list(names, '(', ')') +
                           ")");
}

void check_pressure_kinds(const std::vector<std::string>& kinds, const std::vector<std::string>& accepted) {
  // Unknown names are gathered before throwing, so one message lists them together, in request
  // order and with repeats kept.
  std::vector<std::string> unknown;
  for (const auto& kind : kinds)
    if (std::find(accepted.begin(), accepted.end(), kind) == accepted.end()) unknown.push_back(kind);
  if (!unknown.empty())
    throw InvalidValueError("지원하지 않는 수급 종류: " + quoted_list(unknown, '[', ']') +
                            " (지원: " + quoted_list(accepted, '(', ')') + ")");
}

void note_losses(Json& coverage, std::size_t unreadable, const std::vector<Day>& conflicts) {
  // Keys are written only for real losses, so a missing key means none were noted. `coverage` has
  // to be an object or null, as nlohmann throws on other types.
  if (unreadable > 0) coverage["unreadable_rows"] = unreadable;
  if (!conflicts.empty()) {
    Json dates = Json::array();
    for (const Day day : conflicts) dates.push_back(format_iso_day(day));
    coverage["conflicting_dates"] = std::move(dates);
  }
}

std::string dropped_rows_warning(std::size_t dropped) {
  return fmt::format("해석할 수 없는 행 {}개를 제외했습니다.", dropped);
}

std::string duplicate_dates_warning(const std::vector<Day>& dates) {
  return "같은 날짜에 값이 다른 행이 중복으로 왔습니다: " + join_days(dates, 5) + ". 최신 값만 남겼습니다.";
}

PressureBlock empty_pressure_block(std::string_view provider, const std::string& kind, std::string status,
                                   std::string warning, std::string reason, std::string granularity) {
  PressureBlock block;
  block.kind = kind;
  block.status = std::move(status);
  block.provider = std::string(provider);
  block.market = "KR";
  block.data_completeness = "none";
  block.warnings = {std::move(warning)};
  block.unavailable_reason = std::move(reason);
  block.coverage = FlowFacts(Json{{"rows", 0}, {"complete", false}});
  block.granularity = std::move(granularity);
  return block;
}

void keep_newest(std::vector<PressureRow>& rows, std::int64_t row_limit) {
  // a row without a moment ranks as the earliest of its day; equal keys keep the answer's order
  std::stable_sort(rows.begin(), rows.end(), [](const PressureRow& a, const PressureRow& b) {
    // Newest day first, then newest moment: on one day, rows at 10:00, without a moment and at
    // 15:00 come out as 15:00, 10:00, none.
    if (a.date != b.date) return a.date > b.date;
    // Two rows without a moment yield false both ways, which the sort needs in order to treat them
    // as equal.
    if (!b.observed_at) return a.observed_at.has_value();
    return a.observed_at && a.observed_at->instant > b.observed_at->instant;
  });
  // A negative limit becomes 0 before the cast; cast directly, -1 would be a huge count and keep
  // every row.
  const auto limit = static_cast<std::size_t>(std::max<std::int64_t>(row_limit, 0));
  if (rows.size() > limit) rows.resize(limit);
}

PressureBlock request_failed_block(std::string_view provider, const std::string& kind, const std::string& status,
                                   std::string granularity) {
  return empty_pressure_block(provider, kind, status, kind + " 조회에 실패했습니다.", status, std::move(granularity));
}

PressureBlock error_answer_block(std::string_view provider, const std::string& kind, std::string granularity) {
  return empty_pressure_block(provider, kind, "provider_unavailable", kind + " 응답이 공급자 오류였습니다.",
                              "provider_error_response", std::move(granularity));
}

InvestorFlowDataset flow_dataset(std::string_view provider, std::string profile, std::string symbol,
                                 std::vector<InvestorFlowRow> rows, Json coverage, std::vector<std::string> warnings,
                                 std::string measure, std::string_view unit, std::string_view source_endpoint) {
  InvestorFlowDataset out;
  out.symbol = std::move(symbol);
  out.provider = std::string(provider);
  out.profile = std::move(profile);
  out.market = "KR";
  // Worked out before `rows` is moved away below. One row that is not "final" makes the whole set
  // provisional, and an empty set is "final".
  const bool provisional =
      std::any_of(rows.begin(), rows.end(), [](const InvestorFlowRow& row) { return row.data_state != "final"; });
  out.data_state = provisional ? "provisional" : "final";
  out.coverage = FlowFacts(std::move(coverage));
  out.rows = std::move(rows);
  out.warnings = std::move(warnings);
  out.measure = std::move(measure);
  out.unit = std::string(unit);
  out.source_endpoint = std::string(source_endpoint);
  return out;
}

EvidenceTable pressure_reasons(KindReasons unsupported, KindReasons unverified) {
  EvidenceTable out;
  for (const auto& [kind, reason] : unsupported) out.set(std::string(kind), std::string(reason));
  for (const auto& [kind, reason] : unverified) out.set(std::string(kind), std::string(reason));
  return out;
}

std::optional<std::int64_t> read_int(const Json* raw) {
  // the usual trimmed text is read in place, commas skipped, with the same result
  if (raw != nullptr) {
    if (const auto* text = raw->get_ptr<const std::string*>(); text != nullptr && trimmed_already(*text))
      return grouped_int(*text);
  }
  std::string scratch;
  auto text = number_text(raw, scratch);
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  // Only one plus is dropped; a minus is left for parse_signed_digits. A text such as "+1.5"
  // yields nullopt, since fractions are not rounded.
  if (rest.front() == '+') rest.remove_prefix(1);
  return parse_signed_digits(rest);
}

bool finite_figure(const Decimal& value) { return std::isfinite(value.to_double()); }

bool figure_given(const Json* raw) {
  std::string scratch;
  // Separates a blank from an unreadable figure: "abc" counts as given though it cannot be parsed,
  // while null, "" and "," do not.
  return number_text(raw, scratch).has_value();
}

namespace {
// "inf", "Infinity", "nan" in any case: words for values no double can report either
bool non_finite_word(std::string_view text) {
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  std::string lower;
  for (char c : text) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return lower == "inf" || lower == "infinity" || lower == "nan";
}

DecimalFigure decimal_figure(std::string_view text) {
  if (text.empty()) return {};
  // The true flag marks a figure that is infinite, not a number or too large for a double; text
  // that cannot be parsed gets the default figure instead.
  if (non_finite_word(text)) return {std::nullopt, true};
  try {
    Decimal value = Decimal::parse(text);
    if (!finite_figure(value)) return {std::nullopt, true};
    return {value, false};
  } catch (const InvalidValueError&) {
    return {};
  }
}
}  // namespace

DecimalFigure price_figure(const Json* raw) {
  std::string scratch;
  auto text = number_text(raw, scratch);
  if (!text) return {};
  // Only one sign goes, so "-71,200" is read as the price 71200.
  std::string_view rest = *text;
  // the sign is the direction of the day's change, not part of the price
  if (rest.front() == '+' || rest.front() == '-') rest.remove_prefix(1);
  return decimal_figure(rest);
}

std::optional<Decimal> read_decimal(const Json* raw) { return price_figure(raw).value; }

DecimalFigure pressure_figure(const Json* raw) {
  std::string scratch;
  auto text = number_text(raw, scratch);
  if (!text) return {};
  std::string_view rest = *text;
  // Here the sign belongs to the figure: "--500" loses one minus and becomes -500, "+500" becomes
  // 500, and "-500" is left as it is.
  if (rest.substr(0, 2) == "--" || rest.front() == '+') rest.remove_prefix(1);
  return decimal_figure(rest);
}

std::optional<Decimal> pressure_value(const Json* raw) { return pressure_figure(raw).value; }

std::string unusable_measures_warning(const std::vector<std::string>& measures) {
  std::string joined;
  for (const auto& measure : measures) joined += (joined.empty() ? "" : ", ") + measure;
  return "값이 너무 커서 계산할 수 없는 항목은 해당 행에서 뺐습니다: " + joined;
}

std::string unreadable_figures_warning(const std::vector<Day>& dates) {
  return join_days(dates, 3) + " 는 종가나 거래량 값을 읽을 수 없어 확정된 행으로 보지 않았습니다.";
}

std::pair<std::vector<InvestorFlowRow>, std::vector<Day>> dedupe_rows(
    const std::vector<std::optional<InvestorFlowRow>>& rows) {
  // Sorting pointers avoids moving whole rows about. They refer into `rows`, which stays unchanged
  // here, and empty slots are passed over.
  std::vector<const InvestorFlowRow*> present;
  present.reserve(rows.size());
  for (const auto& row : rows)
    if (row) present.push_back(&*row);
  // newest first; rows of one date keep their order, so the last of each run is the later one
  std::stable_sort(present.begin(), present.end(),
                   [](const InvestorFlowRow* a, const InvestorFlowRow* b) { return a->date > b->date; });
  std::vector<InvestorFlowRow> kept;
  std::vector<Day> conflicts;
  for (std::size_t first = 0; first < present.size();) {
    std::size_t last = first;
    bool differs = false;
    // Comparing neighbours is enough to find a conflict, because a run whose neighbours all match
    // is equal throughout. Identical repeats are dropped without being listed.
    for (; last + 1 < present.size() && present[last + 1]->date == present[first]->date; ++last)
      if (!(*present[last] == *present[last + 1])) differs = true;
    if (differs) conflicts.push_back(present[first]->date);
    // `last` now ends the run. For days 5, 5, 4 the first pass keeps index 1 and moves on to index
    // 2.
    kept.push_back(*present[last]);
    first = last + 1;
  }
  return {std::move(kept), std::move(conflicts)};
}

}  // namespace priceloom::investor_flow::rows
