/*
 * Turns a request's venue and symbol into the forms Kiwoom's US chart takes, or throws
 * KiwoomSymbolMappingError with the value it could not use.
 */
#include "brokers/kiwoom/venues.h"

#include <vector>

#include "platform/pytext.h"

namespace priceloom::brokers::kiwoom {

std::string to_stex_tp(const std::optional<std::string>& venue) {
  if (venue) {
    for (const auto& [code, stex] : KIWOOM_VENUE_TO_STEX)
      if (*venue == code) return std::string(stex);
  }
  // A missing venue and an unlisted one both end here; the message names the supported codes in
  // table order.
  std::vector<Json> supported;
  for (const auto& [code, stex] : KIWOOM_VENUE_TO_STEX) supported.emplace_back(std::string(code));
  throw KiwoomSymbolMappingError("kiwoom 미국 시세가 지원하지 않는 거래소 코드입니다: " +
                                 (venue ? pytext::py_repr(*venue) : std::string("None")) + " (지원: " +
                                 pytext::py_repr_tuple(supported) + ")");
}

std::string validate_ticker(const std::optional<std::string>& symbol) {
  if (!symbol || pytext::strip(*symbol).empty()) throw KiwoomSymbolMappingError("빈 심볼은 조회할 수 없습니다");
  std::string ticker = pytext::upper(pytext::strip(*symbol));
  // Checked byte by byte after trimming and upper-casing: " aapl " passes as "AAPL", while "BRK.B"
  // stops at the dot and non-ASCII text at its first byte.
  for (unsigned char c : ticker) {
    const bool ascii_alnum = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!ascii_alnum)
      throw KiwoomSymbolMappingError("검증되지 않은 심볼 형식입니다: " + pytext::py_repr(*symbol) +
                                     ". 키움 미국 시세는 영숫자 ticker만 지원합니다 (class 주식 표기는 실측 검증 전).");
  }
  return ticker;
}

}  // namespace priceloom::brokers::kiwoom
