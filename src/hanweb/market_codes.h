#pragma once
// Two whole-market look-ups that let lists mark the stocks they show: the stocks under a
// market alert (caution, warning, danger) and the management issues. A list that cannot be
// read makes the result partial and says which; when nothing at all could be read the look-up
// raises, so an outage never reads as "no stock under alert".
#include <set>
#include <string>
#include <vector>

#include "platform/cache.h"
#include "platform/json.h"

namespace priceloom::hanweb {

// the most management-list pages read per market (100 rows a page)
inline constexpr int MANAGEMENT_PAGES_MAX = 10;
inline constexpr int MANAGEMENT_PAGE_SIZE = 100;
// rows of the one alert-list page read per alert type
inline constexpr int ALERT_LIST_SIZE = 300;

namespace lifetimes {
inline constexpr cache::Lifetimes get_alert_codes{1800, 7200};
inline constexpr cache::Lifetimes get_management_codes{600, 3600};
}  // namespace lifetimes

struct AlertCodes {
  // code -> alert labels ("투자주의", "투자경고", "투자위험"), each label once, in list order
  Json codes = Json::object();
  // alert types ("01", "02", "03") whose list could not be read
  std::vector<std::string> failed_types;
  bool partial() const { return !failed_types.empty(); }
};
inline std::size_t held_bytes(const AlertCodes& c) {
  return cache::held_bytes(c.codes) + cache::held_bytes(c.failed_types);
}

struct ManagementCodes {
  std::set<std::string> codes;
  // markets ("KOSPI", "KOSDAQ") whose list was not read to its end
  std::vector<std::string> failed_markets;
  bool partial() const { return !failed_markets.empty(); }
};
inline std::size_t held_bytes(const ManagementCodes& c) {
  return cache::held_bytes(c.codes) + cache::held_bytes(c.failed_markets);
}

// One page of 300 rows of each alert list, read side by side. Raises the first failure when
// all three lists failed. Cached (1800 s open / 7200 s closed); a partial result is not kept.
AlertCodes get_alert_codes();

// The management issues of KOSPI and KOSDAQ, 100 a page by totalCount, at most 10 pages a
// market. Raises the first failure when every request failed. Cached (600 s / 3600 s); a
// partial result is not kept.
ManagementCodes get_management_codes();

}  // namespace priceloom::hanweb
