#include "us/us_filings_issuers.h"

#include <chrono>
#include <mutex>

#include "platform/call_context.h"
#include "platform/clock.h"
#include "platform/pytext.h"
#include "us/us_filings_request.h"

namespace priceloom::us {
namespace {

struct TickerCache {
  std::mutex mu;
  std::optional<MonoTime> at;
  std::shared_ptr<const TickerMap> map;
};

TickerCache& ticker_cache() {
  static TickerCache cache;
  return cache;
}

std::string text_or_empty(const Json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || !pytext::truthy(*it)) return "";
  return pytext::py_str(*it);
}

}  // namespace

std::string ticker_map_url() { return sec_www_host() + "/files/company_tickers.json"; }

TickerMap build_ticker_map(const Json& file) {
  if (!file.is_object()) throw UnexpectedJsonShapeError("티커 파일이 객체가 아니에요.");
  struct Entry {
    std::int64_t cik;
    std::string title;
  };
  std::unordered_map<std::string, Entry> by_ticker;
  std::vector<std::string> order;
  std::unordered_map<std::int64_t, std::vector<std::string>> by_cik;
  for (const auto& [key, record] : file.items()) {
    (void)key;
    // a member that is no record is skipped like one without a ticker: one odd member must not
    // hide every other issuer (a file with none usable fails below)
    if (!record.is_object()) continue;
    std::string t = pytext::upper(text_or_empty(record, "ticker"));
    auto cik_it = record.find("cik_str");
    if (t.empty() || cik_it == record.end() || !cik_it->is_number_integer()) continue;
    if (cik_it->is_number_unsigned() && cik_it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) continue;
    std::int64_t cik = cik_it->get<std::int64_t>();
    by_ticker.insert_or_assign(t, Entry{cik, text_or_empty(record, "title")});
    by_cik[cik].push_back(t);
  }
  // no issuer at all is a broken file, never an empty market: held for a day it would hide every ticker
  if (by_ticker.empty()) throw UnexpectedJsonShapeError("티커 파일에 읽을 수 있는 기업 기록이 없어요.");
  TickerMap map;
  map.reserve(by_ticker.size());
  for (auto& [ticker, entry] : by_ticker) {
    const auto& tickers = by_cik[entry.cik];
    map.emplace(ticker, TickerRecord{entry.cik, std::move(entry.title), tickers, tickers.front()});
  }
  return map;
}

std::shared_ptr<const TickerMap> load_ticker_map() {
  TickerCache& cache = ticker_cache();
  MonoTime now = clock().monotonic();
  {
    std::lock_guard<std::mutex> lock(cache.mu);
    if (cache.map && cache.at && now - *cache.at < std::chrono::seconds(kTickerTtlSeconds)) return cache.map;
  }
  // Fetched outside the lock: an outage must not queue every caller behind one time-out.
  auto map = sec_guard("티커 맵 조회 실패: ", [] {
    return std::make_shared<const TickerMap>(build_ticker_map(sec_get_json(ticker_map_url())));
  });
  // a map built while a library was missing may lack what needed it: not kept for later calls
  if (current_call_met_missing_library()) return map;
  std::lock_guard<std::mutex> lock(cache.mu);
  cache.map = map;
  cache.at = now;
  return map;
}

std::optional<Json> resolve_issuer(std::optional<std::string_view> ticker) {
  std::string t = pytext::upper(pytext::strip(ticker.value_or("")));
  if (t.empty()) return std::nullopt;
  auto map = load_ticker_map();
  auto it = map->find(t);
  if (it == map->end()) return std::nullopt;
  const TickerRecord& r = it->second;
  return Json{{"requested_ticker", t},
              {"cik", r.cik},
              {"name", r.title},
              {"primary_ticker", r.primary_ticker},
              {"issuer_tickers", r.issuer_tickers}};
}

void clear_ticker_cache() {
  TickerCache& cache = ticker_cache();
  std::lock_guard<std::mutex> lock(cache.mu);
  cache.map.reset();
  cache.at.reset();
}

}  // namespace priceloom::us
