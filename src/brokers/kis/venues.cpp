/*
 * Turns a symbol and venue as typed into the exchange code and symbol sent to KIS, or throws
 * SymbolMappingError. Both texts are stripped and upper-cased first; the session then decides
 * which of the two code lists may match. A pair is returned only for a listed code, since each
 * other path ends in a throw.
 */
#include "brokers/kis/venues.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include "platform/pytext.h"

namespace priceloom::brokers::kis {

namespace {

template <std::size_t N>
bool listed_in(const std::string_view (&codes)[N], const std::string& code) {
  return std::find(std::begin(codes), std::end(codes), code) != std::end(codes);
}

// ('NYS', 'NAS', 'AMS')
template <std::size_t N>
std::string tuple_text(const std::string_view (&codes)[N]) {
  std::vector<Json> items;
  for (auto code : codes) items.emplace_back(std::string(code));
  return pytext::py_repr_tuple(items);
}

// Being noreturn, it lets resolve_us_symbol end on a refusal with no return after it.
[[noreturn]] void unresolved(std::string message) {
  throw SymbolMappingError("exchange_unresolved", std::move(message));
}

}  // namespace

std::pair<std::string, std::string> resolve_us_symbol(const std::optional<std::string>& symbol,
                                                      const std::optional<std::string>& venue,
                                                      const UsSymbolOptions& options) {
  std::string kis_symbol = pytext::upper(pytext::strip(symbol.value_or("")));
  if (kis_symbol.empty()) throw SymbolMappingError("symbol_empty", "심볼이 비어 있습니다");
  // KIS writes share classes with a dot: " brk-b " becomes "BRK.B".
  std::replace(kis_symbol.begin(), kis_symbol.end(), '-', '.');
  if (!venue)
    unresolved("거래소(venue)를 확정할 수 없습니다. NYS/NAS/AMS 중 하나를 지정하세요. 거래소를 추측해 전체 순회하지 않습니다.");
  std::string code = pytext::upper(pytext::strip(*venue));
  if (options.session == "daytime") {
    if (listed_in(DAYTIME_EXCHANGES, code)) return {code, kis_symbol};
    unresolved("daytime 세션에서 지원하지 않는 거래소: " + code + " (지원: " + tuple_text(DAYTIME_EXCHANGES) + ")");
  }
  // Tested before the regular list so that "BAQ" outside the daytime session gets its own message,
  // not the general one for unknown codes.
  if (listed_in(DAYTIME_EXCHANGES, code)) unresolved(code + "는 주간거래 코드입니다. 정규장 세션과 섞을 수 없습니다.");
  if (listed_in(REGULAR_EXCHANGES, code)) return {code, kis_symbol};
  unresolved("지원하지 않는 거래소: " + code + " (지원: " + tuple_text(REGULAR_EXCHANGES) + ")");
}

}  // namespace priceloom::brokers::kis
