// The US market summary (main indices) and Yahoo's predefined screens.
#include <algorithm>
#include <climits>
#include <map>

#include "platform/cache.h"
#include "platform/pytext.h"
#include "us/wallst_feed.h"
#include "us/wallst_feed_research.h"
#include "us/wallst_feed_research_internal.h"

namespace priceloom::us {
namespace {

using research::either;
using research::field;

// Display names by the key of the summary entry. The map is built on the first call and then
// shared, so callers get a reference that stays valid. A key that is not listed is no error:
// get_market_summary falls back to the entry's own name.
const std::map<std::string, std::string, std::less<>>& index_labels() {
  static const std::map<std::string, std::string, std::less<>> labels{
      {"SNP", "S&P 500"}, {"DJI", "Dow Jones"}, {"NIM", "NASDAQ"}, {"WCB", "Russell 2000"}, {"CXI", "VIX"}};
  return labels;
}

// Turns one quote of a screen into a row. screen calls this outside its attempt block, so a quote
// that is not an object fails the whole call instead of being skipped or turned into an error
// record.
Json preset_row(const Json& q) {
  if (!q.is_object()) throw InvalidValueError("Yahoo 스크리너 응답의 형식이 예상과 달라요.", "a quote is not a mapping");
  Json row = Json::object();
  row["symbol"] = field(q, "symbol");
  // The long name is passed first here; the market summary passes the short one first.
  row["name"] = either(q, "longName", "shortName");
  row["price"] = clean(field(q, "regularMarketPrice"));
  row["change"] = clean(field(q, "regularMarketChange"));
  row["change_percent"] = clean(field(q, "regularMarketChangePercent"));
  row["volume"] = clean(field(q, "regularMarketVolume"));
  row["market_cap"] = clean(field(q, "marketCap"));
  row["pe"] = clean(field(q, "trailingPE"));
  row["exchange"] = either(q, "fullExchangeName", "exchange");
  row["quote_type"] = field(q, "quoteType");
  row["exchange_code"] = field(q, "exchange");
  return row;
}

// A result and whether it was made from a failed request (such results are not kept).
struct Outcome {
  // The flag travels beside the value so that the predicate at the end of screen can tell a failed
  // request from an unknown preset, though both values are records with an "error" field.
  Json value;
  bool from_failure = false;
};
// Sizes an Outcome by its JSON value alone; the flag is not counted.
std::size_t held_bytes(const Outcome& o) { return cache::held_bytes(o.value); }

}  // namespace

// The shape of the record also tells the cache what to do: an absorbed failure returns {} without
// "indices", which the closing predicate picks out as a result not to keep. A good answer with no
// entries still has "indices": [] and is not picked out.
Json get_market_summary() {
  return cache::cached_us<Json>("get_market_summary", Json::object(), {60, 3600}, []() -> Json {
    Json summary;
    // a refused or failed read is an error of the call, never an empty market
    if (!research::guarded([&] { summary = yahoo::client()->market_summary("US"); }, true)) return Json::object();
    Json rows = Json::array();
    // Anything but an object, null included, leaves the rows empty.
    if (summary.is_object()) {
      for (auto it = summary.begin(); it != summary.end(); ++it) {
        const Json& q = it.value();
        // An odd entry is passed over so that the other indices still come through.
        if (!q.is_object()) continue;
        const Json& name = either(q, "shortName", "longName");
        Json row = Json::object();
        row["key"] = it.key();
        // The label falls back in steps: key "DJI" gives "Dow Jones"; an unlisted key takes the
        // entry's name; if that is missing or empty, the key itself is shown.
        if (auto l = index_labels().find(it.key()); l != index_labels().end()) {
          row["label"] = l->second;
        } else {
          row["label"] = pytext::truthy(name) ? name : Json(it.key());
        }
        row["symbol"] = field(q, "symbol");
        row["name"] = name;
        row["price"] = clean(field(q, "regularMarketPrice"));
        row["change"] = clean(field(q, "regularMarketChange"));
        row["change_percent"] = clean(field(q, "regularMarketChangePercent"));
        row["previous_close"] = clean(field(q, "regularMarketPreviousClose"));
        row["market_state"] = field(q, "marketState");
        rows.push_back(std::move(row));
      }
    }
    return Json{{"indices", std::move(rows)}};
  }, [](const Json& record) { return !record.contains("indices"); });
}

// Answers bad presets and failed requests with an "error" record, but lets an answer of the wrong
// shape throw. The preset is checked first, so an unknown one costs no request.
Json screen(const std::string& preset, std::int64_t count) {
  Outcome o = cache::cached_us<Outcome>(
      "screen", Json{{"preset", preset}, {"count", count}}, {120, 1800},
      [&]() -> Outcome {
        // The loop runs to the end even after a match because it also collects the names for the
        // error text.
        bool listed = false;
        std::vector<std::string> ids;
        for (auto id : PREDEFINED_SCREENERS) {
          listed = listed || id == preset;
          ids.emplace_back(id);
        }
        if (!listed) {
          std::string names;
          for (const auto& id : ids) names += (names.empty() ? "" : ", ") + pytext::py_repr(id);
          // Marked as no failure: the answer depends only on the preset, so asking again would
          // give the same text.
          return {Json{{"error", "Unknown preset. Available: [" + names + "]"}}, false};
        }
        Json answer;
        // The count is clamped before it is narrowed to int, so 3000000000 is sent as 2147483647
        // and does not wrap to another value. Only the request is inside attempt; what is thrown
        // while the rows are built leaves the call.
        std::exception_ptr failure = research::attempt([&] { answer = yahoo::client()->predefined_screen(
            preset, static_cast<int>(std::clamp<std::int64_t>(count, INT32_MIN, INT32_MAX))); });
        if (failure) return {Json{{"error", research::failure_text(failure)}}, true};
        const Json& quotes = field(answer, "quotes");
        Json rows = Json::array();
        // Missing, null and empty quotes all give an empty list; only a non-empty value of another
        // type is an error.
        if (pytext::truthy(quotes)) {
          if (!quotes.is_array()) {
            throw InvalidValueError("Yahoo 스크리너 응답의 형식이 예상과 달라요.", "quotes is not a list");
          }
          for (const auto& q : quotes) rows.push_back(preset_row(q));
        }
        Json out = Json::object();
        out["preset"] = preset;
        out["title"] = field(answer, "title");
        out["description"] = field(answer, "description");
        out["total"] = field(answer, "total");
        out["quotes"] = std::move(rows);
        return {std::move(out), false};
      },
      [](const Outcome& r) { return r.from_failure; });
  // The flag has done its work in the cache predicate, and callers get the record alone.
  return o.value;
}

}  // namespace priceloom::us
