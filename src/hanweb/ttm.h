#pragma once
// Figures that valuation ratios rest on, read from a get_financials result: the trailing
// four-quarter EPS with the quarters it spans, and the latest confirmed value of any item with
// its period label. Pure; no requests.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/json.h"

namespace priceloom::hanweb {

struct TtmWindow {
  double eps = 0;    // sum of the four quarterly EPS, unrounded; negative for a loss
  std::string from;  // first (oldest) of the four quarters
  std::string to;    // last of them
  bool operator==(const TtmWindow&) const = default;
};

// _ttm_eps_window: the last four confirmed quarters (estimates and cells without a value
// passed over; they need not be adjacent). nullopt with fewer than four.
std::optional<TtmWindow> ttm_eps_window(const Json& fin);
// The window as JSON {eps, from, to}.
Json ttm_window_json(const TtmWindow& window);

// "최근 4분기 EPS 합(<from>~<to>)"
std::string ttm_basis_text(const TtmWindow& window);

// _ttm_eps: (eps, last quarter); eps is nullopt for a loss or zero, both nullopt without a window.
std::pair<std::optional<double>, std::optional<std::string>> ttm_eps(const Json& fin);

// _latest_confirmed_annual: the newest confirmed quarterly value of item `key`, else the newest
// confirmed annual one, with its label; (nullopt, nullopt) when there is none.
std::pair<std::optional<double>, std::optional<std::string>> latest_confirmed_annual(const Json& fin,
                                                                                    std::string_view key);

}  // namespace priceloom::hanweb
