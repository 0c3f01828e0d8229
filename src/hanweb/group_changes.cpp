/*
 * Computes period returns for several groups on two nested levels of parallel work: groups side by
 * side, and within a group the chart reads of its largest members. Failures are contained where
 * they occur: an unreadable chart drops one stock, an unreadable member list turns one group into
 * null. A missing library is the exception and is rethrown by both handlers, since it would affect
 * the other reads too. Results are matched to their inputs by index, so the lists must keep their
 * order between the steps.
 */
#include "hanweb/group_changes.h"

#include <algorithm>
#include <optional>

#include "hanweb/charts.h"
#include "hanweb/fanout.h"
#include "hanweb/groups.h"
#include "hanweb/numbers.h"
#include "hanweb/record_read.h"
#include "platform/error.h"
#include "platform/parallel.h"
#include "platform/pytext.h"
#include "platform/lazy_library.h"
#include "surface/indicators.h"

namespace priceloom::hanweb {

namespace {

// groups computed at once; each runs its members' chart reads with batch_parallelism()
constexpr std::size_t GROUPS_AT_ONCE = 4;

// An unreadable market value counts as 0: the member ranks behind those with a positive value and
// adds no weight to the capitalised figure.
std::int64_t market_value(const Json& member) {
  return num_int(rec::field(member, "marketValueRaw"), 0).get<std::int64_t>();
}

Json one_group(const std::string& kind, const std::string& gid, int days, int top) {
  Json members;
  try {
    members = group_members_all(kind, gid).at("rows");
    if (!members.is_array()) return nullptr;
  } catch (const std::exception& e) {
    if (lazy::library_missing(e)) throw;  // no group could be read: the call says why
    return nullptr;  // an unreadable group is null; the others are still computed
  }
  std::vector<const Json*> ranked;
  // These pointers refer into `members`, which must stay unchanged until the result is built.
  for (const auto& m : members) ranked.push_back(&m);
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const Json* a, const Json* b) { return market_value(*a) > market_value(*b); });
  // A negative `top` is treated as 0, which leaves no stock and leads to the empty result below.
  if (ranked.size() > static_cast<std::size_t>(std::max(top, 0))) ranked.resize(static_cast<std::size_t>(std::max(top, 0)));

  auto returns = parallel_map(
      ranked, [&](const Json* m) { return stock_period_return(rec::text(rec::field(*m, "itemCode")), days); },
      batch_parallelism());

  std::vector<std::pair<const Json*, double>> used;
  // Two levels are tested: whether the task delivered a value, and whether that value holds a
  // return. A return of exactly 0 is kept. `used` stays in order of market value.
  for (std::size_t i = 0; i < ranked.size(); ++i)
    if (returns[i].value && *returns[i].value) used.emplace_back(ranked[i], **returns[i].value);

  Json out = Json::object();
  if (used.empty()) {
    out["cap"] = nullptr;
    out["equal"] = nullptr;
    out["used"] = 0;
    out["members"] = members.size();
    out["leader"] = nullptr;
    return out;
  }
  // With market values 300 and 100 and returns 10 and -2, the weighted figure is (3000 - 200) /
  // 400 = 7 and the equal one is 8 / 2 = 4.
  double weighted = 0, total = 0, sum = 0;
  for (const auto& [m, r] : used) {
    const double w = static_cast<double>(market_value(*m));
    weighted += r * w;
    total += w;
    sum += r;
  }
  // The total is 0 when no used member has a readable market value; the weighted figure is then
  // null while the equal one still stands.
  out["cap"] = total != 0 ? Json(pytext::py_round(weighted / total, 2)) : Json();
  out["equal"] = pytext::py_round(sum / static_cast<double>(used.size()), 2);
  out["used"] = used.size();
  // Counts the whole member list, not just the `top` that were ranked.
  out["members"] = members.size();
  // The leader is the largest member by market value that has a return, not the one that rose
  // most.
  out["leader"] = Json::array({rec::trimmed(rec::field(*used.front().first, "stockName")), pytext::py_round(used.front().second, 2)});
  return out;
}

}  // namespace

std::optional<double> stock_period_return(const std::string& code, int days) {
  try {
    // A return over `days` steps needs days + 1 closes, hence the extra bar. If invalid bars leave
    // too few, the stock is given up rather than measured over a shorter span.
    auto [valid, excluded] = surface::split_valid_bars(get_ohlcv(code, "day", days + 1));
    if (valid.size() <= static_cast<std::size_t>(days)) return std::nullopt;
    // With 5 days and 6 valid bars the base is index 0 and the end index 5; closes of 100 and 110
    // give about 10 percent.
    const Json& base = valid[valid.size() - static_cast<std::size_t>(days) - 1]["close"];
    if (!base.is_number() || base.get<double>() == 0) return std::nullopt;
    return (valid.back()["close"].get<double>() / base.get<double>() - 1) * 100;
  } catch (const std::exception& e) {
    if (lazy::library_missing(e)) throw;
    return std::nullopt;  // left out of its group's figures
  }
}

Json group_period_changes(const std::string& kind, const std::vector<std::string>& group_ids, int days, int top) {
  if (days < 1 || days > MAX_WINDOW_DAYS)
    throw InvalidValueError("days는 1 이상 " + std::to_string(MAX_WINDOW_DAYS) + " 이하여야 해요.");
  // A linear search keeps the first-seen order, and a group number given twice is computed once.
  std::vector<std::string> unique;
  for (const auto& gid : group_ids)
    if (std::find(unique.begin(), unique.end(), gid) == unique.end()) unique.push_back(gid);
  auto results = parallel_map(unique, [&](const std::string& gid) { return one_group(kind, gid, days, top); },
                              GROUPS_AT_ONCE);
  Json out = Json::object();
  for (std::size_t i = 0; i < unique.size(); ++i) out[unique[i]] = results[i].get();
  return out;
}

}  // namespace priceloom::hanweb
