#pragma once
// Generated group answers of the portal for the group tests: a group list and member pages
// cut from a list of members by the request's page and pageSize.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "hanweb/access.h"
#include "hanweb_fixture.h"

namespace priceloom::hanweb::testing {

inline Json member(const std::string& code, const std::string& name = "", std::int64_t cap = 0) {
  Json m{{"itemCode", code},
         {"stockName", name.empty() ? "종목" + code : name},
         {"closePriceRaw", "1000"},
         {"fluctuationsRatio", "1.5"},
         {"accumulatedTradingVolumeRaw", "100"}};
  if (cap) m["marketValueRaw"] = std::to_string(cap);
  return m;
}

inline std::vector<Json> members_n(int n, int first = 1) {
  std::vector<Json> out;
  char code[16];
  for (int i = 0; i < n; ++i) {
    std::snprintf(code, sizeof code, "%06d", first + i);
    out.push_back(member(code));
  }
  return out;
}

inline std::int64_t int_param(const http::Request& r, const char* key) { return std::stoll(param(r.url, key)); }

// member pages of `rows` (page 1 carries totalCount, when given, and the reasons)
inline void route_members(http::FakeTransport& fake, const std::string& kind, const std::string& no,
                          std::vector<Json> rows, Json total_count = nullptr, Json reasons = nullptr) {
  fake.route("GET", "/api/stocks/" + kind + "/" + no, [=](const http::Request& r) {
    const auto page = int_param(r, "page"), size = int_param(r, "pageSize");
    Json stocks = Json::array();
    for (auto i = (page - 1) * size; i < page * size && i < static_cast<std::int64_t>(rows.size()); ++i)
      stocks.push_back(rows[static_cast<std::size_t>(i)]);
    Json answer{{"stocks", stocks}};
    if (!total_count.is_null()) answer["totalCount"] = total_count;
    if (!reasons.is_null()) answer["themeItemInfoMap"] = reasons;
    return json_response(answer);
  });
}

inline Json group(const Json& no, const std::string& name, Json total = nullptr) {
  Json g{{"no", no}, {"name", name}};
  if (!total.is_null()) g["totalCount"] = total;
  return g;
}

// the group list of `kind`, served in pages by page and pageSize
inline void route_groups(http::FakeTransport& fake, const std::string& kind, std::vector<Json> groups) {
  fake.route("GET", "/api/stocks/" + kind, [=](const http::Request& r) {
    const auto page = int_param(r, "page"), size = int_param(r, "pageSize");
    Json list = Json::array();
    for (auto i = (page - 1) * size; i < page * size && i < static_cast<std::int64_t>(groups.size()); ++i)
      list.push_back(groups[static_cast<std::size_t>(i)]);
    return json_response(Json{{"groups", list}});
  });
}

// daily chart text of the last `count` of `closes` (oldest first), as the chart API sends it
inline std::string chart_text(const std::vector<double>& closes, std::size_t count = SIZE_MAX) {
  std::string text = "[['날짜', '시가', '고가', '저가', '종가', '거래량', '외국인소진율'],\n";
  char line[160];
  for (std::size_t i = closes.size() > count ? closes.size() - count : 0; i < closes.size(); ++i) {
    const double c = closes[i];
    std::snprintf(line, sizeof line, "[\"2025%02zu%02zu\", %g, %g, %g, %g, %zu, 10.0],\n", 1 + i / 28 % 12, 1 + i % 28, c,
                  c, c, c, 1000 + i);
    text += line;
  }
  return text + "]\n";
}

// daily charts by code: closes_of(code) gives the closes (empty: a failing chart)
inline void route_charts(http::FakeTransport& fake, std::function<std::vector<double>(const std::string&)> closes_of) {
  fake.route("GET", "/siseJson.nhn", [=](const http::Request& r) {
    auto closes = closes_of(param(r.url, "symbol"));
    if (closes.empty()) return text_response("<html>error</html>", 500, "text/html");
    return text_response(chart_text(closes, static_cast<std::size_t>(int_param(r, "count"))));
  });
}

}  // namespace priceloom::hanweb::testing
