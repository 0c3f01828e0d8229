#pragma once
// A generated market stock list for the market-list tests: per market, a list of rows the
// fake portal serves page by page (startIdx is a page number), or a page function.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "hanweb_fixture.h"

namespace priceloom::hanweb::testing {

inline std::string code6(int n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%06d", n);
  return buf;
}

inline Json list_row(const std::string& code, Json cap = nullptr, const std::string& type = "ST") {
  Json r{{"itemcode", code},      {"itemname", "종목" + code}, {"type", type},       {"tradeStopYn", "N"},
         {"nowPrice", "10,000"},  {"prevChangeRate", "1.5"},   {"tradeVolume", "100"}, {"tradeAmount", "1000000"},
         {"marketSum", cap},      {"tradingSessionType", "REGULAR_MARKET"}, {"dividendRate", "1.2"},
         {"dividend", "120"},     {"eps", "900"},              {"marketStatus", "OPEN"}};
  return r;
}

// rows first .. first+n-1 with caps falling from `top`
inline std::vector<Json> list_rows(int n, int first = 1, std::int64_t top = 1000000000000) {
  std::vector<Json> out;
  for (int i = 0; i < n; ++i) out.push_back(list_row(code6(first + i), top - i));
  return out;
}

inline const char* LIST_PATH = "/api/domestic/market/stock/default";

// Serves `pages(market, page_index, page_size)` for every list request.
inline void route_list(http::FakeTransport& fake,
                       std::function<Json(const std::string& market, std::int64_t page, std::int64_t size)> pages) {
  fake.route("GET", LIST_PATH, [pages](const http::Request& r) {
    return json_response(pages(param(r.url, "marketType"), std::stoll(param(r.url, "startIdx")),
                               std::stoll(param(r.url, "pageSize"))));
  });
}

// Serves each market's rows cut into pages by startIdx (a page number) and pageSize.
inline void route_markets(http::FakeTransport& fake, std::map<std::string, std::vector<Json>> markets) {
  route_list(fake, [markets](const std::string& market, std::int64_t page, std::int64_t size) {
    Json out = Json::array();
    auto it = markets.find(market);
    if (it == markets.end()) return out;
    for (std::int64_t i = page * size; i < (page + 1) * size && i < static_cast<std::int64_t>(it->second.size()); ++i)
      out.push_back(it->second[static_cast<std::size_t>(i)]);
    return out;
  });
}

}  // namespace priceloom::hanweb::testing
