#pragma once
// Period changes of themes or sectors: for each group, the price change of its largest members
// over the last `days` trading days, weighted by market value and equally.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/json.h"

namespace priceloom::hanweb {

// default number of largest members whose returns enter a group's figures
inline constexpr int PERIOD_TOP = 20;

// group_period_changes: {group number: {cap, equal, used, members, leader: [name, return]} or
// null when the group's member list could not be read}, in the order of `group_ids` (a number
// given twice is listed once). A stock whose chart fails or is too short is left out of its
// group's figures (`used` counts those that entered). Not cached; the member snapshots and the
// charts come through their caches. Throws InvalidValueError for days below 1.
Json group_period_changes(const std::string& kind, const std::vector<std::string>& group_ids, int days,
                          int top = PERIOD_TOP);

// The return of one stock over `days` valid bars of its daily chart, in percent, unrounded;
// nullopt when the chart cannot be read, has `days` valid bars or fewer, or its base close is 0.
std::optional<double> stock_period_return(const std::string& code, int days);

}  // namespace priceloom::hanweb
