/*
 * Brings free-text screen arguments to canonical values, or throws an error that quotes the input.
 * Choice words and minute periods are first reduced to a matching key, then looked up in the
 * vocabulary tables; period lists are split at commas and checked number by number.
 * resolve_conditions ties the choice parsers together by merging preset and explicit values before
 * normalising the words. The last functions work on market-list figures instead and answer nullopt
 * where a result would be unreliable.
 */
#include "analytics/pattern_sieve_grammar.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "analytics/pattern_sieve_values.h"
#include "platform/pytext.h"
#include "platform/regex.h"

namespace priceloom::analytics {

namespace {

// Null becomes empty text here, so callers that must tell null from "" test the raw value
// themselves.
std::string text_of(const Json& raw) { return raw.is_null() ? std::string() : pytext::py_str(raw); }

const ChoiceKind& kind_entry(std::string_view kind) {
  for (const auto& entry : CHOICE_ALIASES) {
    if (entry.kind == kind) return entry;
  }
  // An unknown kind is a mistake in the calling code, not in what the user typed, so it is not a
  // ScreenerInputError.
  throw std::invalid_argument("unknown choice kind: " + std::string(kind));
}

// Expects a key that has already been through choice_key; raw text with spaces or capitals may not
// match.
bool is_none_word(std::string_view key) {
  return std::find(detail::CHOICE_NONE.begin(), detail::CHOICE_NONE.end(), key) != detail::CHOICE_NONE.end();
}

// Decimal digits (any script, as Python's \d and int() read them) as ASCII digits without
// leading zeros ("0" for zero); nullopt when a character is not a decimal digit or none is there.
std::optional<std::string> ascii_digits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string digits;
  for (char32_t c : pytext::to_u32(text)) {
    // ASCII's only digits are 0-9, told without ICU; other scripts ask it
    const int value = c < 0x80 ? (c >= U'0' && c <= U'9' ? static_cast<int>(c - U'0') : -1)
                               : u_charDigitValue(static_cast<UChar32>(c));
    if (value < 0 || value > 9) return std::nullopt;
    // A digit value alone is not enough: the character must also be in the decimal digit category.
    if (c >= 0x80 && u_charType(static_cast<UChar32>(c)) != U_DECIMAL_DIGIT_NUMBER) return std::nullopt;
    // Dropping leading zeros makes the length reflect the size of the number, which small_number
    // relies on. "007" becomes "7", and "000" ends up empty and is returned as "0".
    if (digits.empty() && value == 0) continue;
    digits.push_back(static_cast<char>('0' + value));
  }
  return digits.empty() ? std::string("0") : digits;
}

// A whole number of at most 15 digits.
std::optional<std::int64_t> small_number(const std::string& digits) {
  // Fifteen digits fit in 64 bits with room to spare, so stoll cannot overflow, and neither can
  // the multiplication by 60 in parse_refine.
  if (digits.size() > 15) return std::nullopt;
  return std::stoll(digits);
}

}  // namespace

namespace detail {

std::string choice_key(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Decodes whole characters so that white space outside ASCII is recognised too, then copies
    // the original bytes. "Golden_Cross" becomes "goldencross".
    const auto ch = pytext::decode_utf8(text, pos);
    if (!pytext::is_space(ch.code) && ch.code != U'_' && ch.code != U'-') kept.append(text.substr(pos, ch.length));
    pos += ch.length;
  }
  return pytext::lower(kept);
}

const std::unordered_map<std::string, std::string>& choice_lookup(std::string_view kind) {
  // Built on the first call and kept for the life of the program, so the references handed out
  // stay valid.
  static const auto tables = [] {
    std::unordered_map<std::string, std::unordered_map<std::string, std::string>> built;
    for (const auto& entry : CHOICE_ALIASES) {
      auto& table = built[std::string(entry.kind)];
      for (const auto& word : entry.words) {
        // Table words pass through the same choice_key as the input; otherwise a word containing a
        // space or hyphen could never match. The canonical word is accepted as well as its
        // aliases.
        table[choice_key(word.canonical)] = std::string(word.canonical);
        for (auto accepted : word.accepted) table[choice_key(accepted)] = std::string(word.canonical);
      }
    }
    return built;
  }();
  auto found = tables.find(std::string(kind));
  if (found == tables.end()) throw std::invalid_argument("unknown choice kind: " + std::string(kind));
  return found->second;
}

}  // namespace detail

std::string choice_values_text(std::string_view kind) {
  std::vector<std::string> entries;
  for (const auto& word : kind_entry(kind).words) {
    std::vector<std::string> shown;
    for (auto accepted : word.accepted) {
      if (shown.size() == 3) break;
      // Longer words are skipped, not cut, so a later short one can still take one of the three
      // places.
      if (pytext::length(accepted) <= 7) shown.emplace_back(accepted);
    }
    std::string entry(word.canonical);
    if (!shown.empty()) entry.append("(").append(pytext::join(shown, "·")).append(")");
    entries.push_back(std::move(entry));
  }
  return pytext::join(entries, ", ");
}

std::optional<std::string> parse_choice(std::string_view kind, const Json& raw, std::string_view name,
                                        bool allow_none) {
  if (raw.is_null()) return std::nullopt;
  const std::string text = text_of(raw);
  const std::string key = detail::choice_key(text);
  // Tested before the table. With allow_none off, such a word has to be in the table or it is
  // refused like any other.
  if (allow_none && is_none_word(key)) return std::nullopt;
  const auto& table = detail::choice_lookup(kind);
  if (auto hit = table.find(key); hit != table.end()) return hit->second;
  throw ScreenerInputError(std::string(name) + " 값은 " + choice_values_text(kind) +
                           " 중 하나로 입력해 주세요 (입력한 값: \"" + text + "\").");
}

std::optional<std::string> parse_cross(const Json& raw, std::string_view name) {
  return parse_choice("cross", raw, name);
}
std::optional<std::string> parse_trend(const Json& raw, std::string_view name) {
  return parse_choice("trend", raw, name);
}
std::optional<std::string> parse_macd_zone(const Json& raw, std::string_view name) {
  return parse_choice("macd_zone", raw, name);
}
std::optional<std::string> parse_ma_order(const Json& raw, std::string_view name) {
  return parse_choice("ma_order", raw, name);
}

std::string parse_market(const Json& raw, std::string_view name) {
  if (raw.is_null()) return "ALL";
  // The dereference relies on null having been handled above: with allow_none off, parse_choice
  // then either returns a word or throws.
  return *parse_choice("market", raw, name, /*allow_none=*/false);
}

std::vector<std::string> parse_exclude(const Json& raw) {
  const auto all = [] { return std::vector<std::string>(EXCLUDE_KINDS.begin(), EXCLUDE_KINDS.end()); };
  if (raw.is_null()) return all();
  const std::string stripped = pytext::strip(text_of(raw));
  std::string whole = stripped;
  const std::string lowered = pytext::lower(stripped);
  // These aliases stand for the argument as a whole and are matched in lower case. They do not
  // apply to a single piece of a comma-separated list.
  for (const auto& [word, meaning] : detail::EXCLUDE_ALIASES) {
    if (word == lowered) whole = std::string(meaning);
  }
  if (whole == "기본") return all();
  if (whole == "없음") return {};

  // One flag per kind makes repeats harmless and lets the result follow the order of
  // EXCLUDE_KINDS, however the caller listed them.
  std::vector<bool> chosen(EXCLUDE_KINDS.size(), false);
  for (const auto& piece : pytext::split(stripped, ",")) {
    std::string part = pytext::strip(piece);
    if (part.empty()) continue;
    // Pieces are compared as typed apart from surrounding white space; `lowered` is not used here.
    for (const auto& [alias, kind] : detail::EXCLUDE_KIND_ALIASES) {
      if (alias == part) part = std::string(kind);
    }
    auto found = std::find(EXCLUDE_KINDS.begin(), EXCLUDE_KINDS.end(), part);
    if (found == EXCLUDE_KINDS.end()) {
      std::vector<std::string> kinds(EXCLUDE_KINDS.begin(), EXCLUDE_KINDS.end());
      throw ScreenerInputError("모르는 제외 항목입니다: \"" + part + "\". 쓸 수 있는 값: " + pytext::join(kinds, ", ") +
                               " (전부 빼려면 \"기본\", 안 빼려면 \"없음\")");
    }
    chosen[static_cast<std::size_t>(found - EXCLUDE_KINDS.begin())] = true;
  }
  std::vector<std::string> result;
  for (std::size_t i = 0; i < EXCLUDE_KINDS.size(); ++i) {
    if (chosen[i]) result.emplace_back(EXCLUDE_KINDS[i]);
  }
  return result;
}

std::optional<std::string> parse_refine(const Json& raw, const std::vector<std::string>& allowed,
                                        std::string_view name) {
  if (raw.is_null()) return std::nullopt;
  const std::string text = text_of(raw);
  std::string key = detail::choice_key(text);
  if (is_none_word(key)) return std::nullopt;

  // Matched against the key, so "60 Min" arrives as "60min". The whole key must fit the pattern.
  static const Regex minutes(R"((\d+)(m|min|분|분봉))");
  static const Regex hours(R"((\d+)(h|시간|시간봉))");
  if (auto m = minutes.fullmatch(key)) {
    // Rewriting the digits lets "060분" match the allowed key "60m".
    if (auto digits = ascii_digits(m->str(1))) key = *digits + "m";
  } else if (auto h = hours.fullmatch(key)) {
    if (auto digits = ascii_digits(h->str(1))) {
      // "1시간" becomes 60 minutes and so "60m". A number too long for small_number leaves the key
      // as it was, to be judged by the lookup below.
      if (auto n = small_number(*digits)) key = std::to_string(*n * 60) + "m";
    }
  }
  if (std::find(allowed.begin(), allowed.end(), key) != allowed.end()) return key;

  // Sorts the message's list by minutes, because plain text order would put "15m" before "5m". A
  // key without a readable number gets the largest value and goes last.
  std::vector<std::pair<std::int64_t, std::string>> ordered;
  for (const auto& allowed_key : allowed) {
    const std::string number = allowed_key.size() > 0 ? allowed_key.substr(0, allowed_key.size() - 1) : "";
    auto digits = ascii_digits(number);
    auto n = digits ? small_number(*digits) : std::nullopt;
    ordered.emplace_back(n.value_or(INT64_MAX), allowed_key);
  }
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> listed;
  for (auto& entry : ordered) listed.push_back(std::move(entry.second));
  throw ScreenerInputError(std::string(name) + " 값은 " + pytext::join(listed, ", ") +
                           " 중 하나로 입력해 주세요 (\"60분\"처럼 입력해도 돼요. 입력한 값: \"" + text + "\").");
}

std::vector<int> parse_ma_set(const Json& raw, std::optional<std::string_view> name) {
  const std::string prefix = (name && !name->empty()) ? std::string(*name) + ": " : std::string();
  // Shared by two cases: no text at all, and text made only of commas and blanks, which is noticed
  // after the loop.
  const auto missing = [&] {
    return ScreenerInputError(prefix + "이평선을 입력해 주세요 (예: \"5,20,60\").");
  };
  const std::string text = text_of(raw);
  if (raw.is_null() || pytext::strip(text).empty()) throw missing();

  std::vector<int> periods;
  for (const auto& piece : pytext::split(text, ",")) {
    const std::string part = pytext::strip(piece);
    if (part.empty()) continue;
    // ascii_digits refuses signs, so a single leading one is cut off first and "+5" reads as 5.
    const bool has_sign = part[0] == '+' || part[0] == '-';
    auto digits = ascii_digits(std::string_view(part).substr(has_sign ? 1 : 0));
    if (!digits) {
      throw ScreenerInputError(prefix + "이평선은 숫자로 입력해 주세요 (예: \"5,20,60\") (입력한 값: \"" + part + "\").");
    }
    // The magnitude carries no sign, so without this flag "-5" would be judged as 5. "-0" counts
    // as plain 0.
    const bool negative = part[0] == '-' && *digits != "0";
    const auto magnitude = small_number(*digits);
    if (negative || !magnitude || *magnitude < MIN_MA_PERIOD || *magnitude > MAX_MA_PERIOD) {
      throw ScreenerInputError(prefix + "이평선은 " + std::to_string(MIN_MA_PERIOD) + "~" +
                               std::to_string(MAX_MA_PERIOD) + " 사이로 입력해 주세요 (입력한 값: " +
                               (negative ? "-" : "") + *digits + ").");
    }
    const int period = static_cast<int>(*magnitude);
    // Repeats are dropped before the count is checked, so "5,5,20" counts as two periods.
    if (std::find(periods.begin(), periods.end(), period) == periods.end()) periods.push_back(period);
  }
  if (periods.empty()) throw missing();
  if (periods.size() > static_cast<std::size_t>(MAX_MA_COUNT)) {
    throw ScreenerInputError(prefix + "이평선은 최대 " + std::to_string(MAX_MA_COUNT) +
                             "개까지 입력할 수 있어요 (입력한 개수: " + std::to_string(periods.size()) + ").");
  }
  std::sort(periods.begin(), periods.end());
  return periods;
}

std::pair<int, int> parse_ma_pair(const Json& raw, std::string_view name) {
  const auto periods = parse_ma_set(raw, name);
  // parse_ma_set has already removed repeats and sorted: "20,5" gives 5 and 20, while "5,5"
  // shrinks to one period and is refused here.
  if (periods.size() != 2) {
    throw ScreenerInputError(std::string(name) + " 에는 이평선 2개를 입력해 주세요 (예: \"5,20\") (입력한 값: \"" +
                             text_of(raw) + "\").");
  }
  return {periods[0], periods[1]};
}

bool is_preferred_share(const Json& code) {
  // A null or otherwise falsy code becomes empty text and answers false. "123450" is an ordinary
  // code by this test and "123455" a preferred one.
  const std::string stripped = pytext::strip(pytext::truthy(code) ? text_of(code) : std::string());
  // the last byte of a multi-byte character is never '0', so the byte test is the character test
  return !stripped.empty() && stripped.back() != '0';
}

bool is_spac(const Json& name) { return text_of(name).find("스팩") != std::string::npos; }

int bars_needed(const std::vector<int>& ma_periods, int vol_window) {
  // An empty list counts as a longest period of 0. For periods 5, 20, 60 and a window of 20 the
  // answer is 60 + 20 + 40 = 120.
  const int longest = ma_periods.empty() ? 0 : *std::max_element(ma_periods.begin(), ma_periods.end());
  return longest + vol_window + 40;
}

Json resolve_conditions(const Json& preset, const Json& explicit_conditions) {
  Json conditions = Json::object();
  // The preset goes in first so that explicit values can overwrite it. Its name must match exactly
  // apart from surrounding white space.
  if (pytext::truthy(preset)) {
    const std::string stripped = pytext::strip(text_of(preset));
    const Preset* chosen = nullptr;
    for (const auto& candidate : PRESETS) {
      if (candidate.name == stripped) chosen = &candidate;
    }
    if (chosen == nullptr) {
      std::vector<std::string> names;
      for (const auto& candidate : PRESETS) names.emplace_back(candidate.name);
      throw ScreenerInputError("모르는 프리셋입니다: \"" + text_of(preset) + "\". 쓸 수 있는 값: " +
                               pytext::join(names, ", "));
    }
    for (const auto& [key, value] : chosen->conditions.items()) conditions[key] = value;
  }
  if (!explicit_conditions.is_null() && !explicit_conditions.is_object()) {
    throw InvalidValueError("조건은 이름과 값의 묶음으로 넘겨야 해요.", "explicit conditions must be an object");
  }
  if (explicit_conditions.is_object()) {
    for (const auto& [key, value] : explicit_conditions.items()) {
      // A null leaves the preset's value in place. To switch off a preset's choice condition the
      // caller passes a "not given" word, which overwrites the value here and is removed by the
      // loop below.
      if (!value.is_null()) conditions[key] = value;
    }
  }

  using Parser = std::optional<std::string> (*)(const Json&, std::string_view);
  // Only these five keys are normalised; the others keep the value they were given. "macd" and
  // "cross" take the same words and so share a parser.
  const std::pair<const char*, Parser> choices[] = {
      {"ma_trend", parse_trend}, {"macd_zone", parse_macd_zone}, {"macd", parse_cross},
      {"cross", parse_cross},    {"ma_order", parse_ma_order},
  };
  for (const auto& [key, parse] : choices) {
    auto found = conditions.find(key);
    if (found == conditions.end() || found->is_null()) continue;
    // The key is passed as the argument name, so an error message names the condition that was
    // wrong.
    if (auto word = parse(*found, key)) {
      *found = *word;
    } else {
      conditions.erase(key);
    }
  }
  return conditions;
}

std::optional<double> parse_rate_pct(const Json& raw) {
  if (raw.is_null()) return std::nullopt;
  if (raw.is_number()) return detail::read_number(raw);
  std::string text = pytext::strip(text_of(raw));
  // Removes percent signs and thousands separators wherever they stand: "1,234.5%" becomes
  // "1234.5". A lone "%" leaves nothing and counts as absent.
  text = pytext::replace_all(pytext::replace_all(text, "%", ""), ",", "");
  if (text.empty()) return std::nullopt;
  return detail::read_decimal(text);
}

std::optional<double> reference_change_pct(double close, const Json& ref_price, const Json& ref_rate,
                                           const Json& ref_volume) {
  const auto rate = parse_rate_pct(ref_rate);
  // a missing or empty figure reads as 0; one that is not a plain number makes the result unknown
  const auto loose = [](const Json& value) -> std::optional<double> {
    // An empty price or volume thus becomes 0 and is turned away by the tests for positive values
    // below.
    if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty())) return 0.0;
    return detail::read_number(value);
  };
  const auto price = loose(ref_price);
  const auto volume = loose(ref_volume);
  if (!price || !volume) return std::nullopt;
  if (!rate) return std::nullopt;
  if (*price <= 0) return std::nullopt;
  // before the open and during a halt the list's change rate of 0 says nothing
  if (*volume <= 0) return std::nullopt;
  if (close <= 0) return std::nullopt;
  // At -100 the divisor below would be 0, and beyond that the reference price would turn negative.
  if (*rate <= -100) return std::nullopt;
  // The rate describes the list's own price, so it can only be carried over to a close that lies
  // near that price.
  if (std::fabs(close - *price) / *price * 100 > REFERENCE_PRICE_TOLERANCE_PCT) return std::nullopt;
  // Undoes the list's change to get back to the reference: a price of 110 at +10 percent implies
  // 100. A close of 111, if within the tolerance, is then a change of +11 percent.
  const double reference = *price / (1 + *rate / 100);
  return (close / reference - 1) * 100;
}

}  // namespace priceloom::analytics
