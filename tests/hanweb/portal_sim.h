/*
 * Answers requests from generated data, choosing the reply by URL path. Each send() counts itself
 * in under the mutex, waits out the latency without it, builds the reply and counts itself out.
 * Prices derive from the code alone, so chart, bulk and detail replies agree with each other. The
 * public settings are read without the lock, so a test must set them before requests start on
 * other threads.
 */
#pragma once
// A generated portal for the scan tests: daily charts, bulk quotes, stock details and market
// sections, and statements for any six-digit code, with a small latency per request and a
// count of the requests in flight (per host and in all), so a test can hold every batch to
// the HTTP layer's cap.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "group_portal.h"
#include "hanweb_fixture.h"
#include "platform/call_context.h"
#include "platform/http.h"

namespace priceloom::hanweb::testing {

class PortalSim : public http::Transport {
 public:
  // The pause makes parallel requests overlap; without it the recorded peaks could stay low even
  // when a batch starts too many.
  std::chrono::microseconds latency{1500};
  // The first, third and fourth sets turn a code's reply into a 500. A code in bulk_missing is
  // left out of an otherwise successful bulk reply, which a caller can notice only by comparing
  // codes.
  std::set<std::string> chart_fails, bulk_missing, quote_fails, fin_fails;
  // codes whose chart requests hang until the call that asked stops (a source that never answers)
  std::set<std::string> chart_hangs;
  // Closes rise by 5 per bar from base_price: with 300 bars, code 100001 runs from 1005 to 2500.
  int bars = 300;

  http::Response send(const http::Request& r) override {
    const std::string host = http::url_host(r.url);
    {
      // This scope ends before the sleep. Holding the lock through it would make requests wait for
      // one another, and the peaks would never exceed one.
      std::lock_guard lock(mu_);
      ++total_requests_;
      const int now = ++in_flight_[host];
      max_per_host_ = std::max(max_per_host_, now);
      max_total_ = std::max(max_total_, ++in_flight_total_);
      paths_.push_back(http::url_path(r.url));
    }
    std::this_thread::sleep_for(latency);
    if (http::url_path(r.url) == "/siseJson.nhn" && chart_hangs.count(param(r.url, "symbol"))) {
      // The wait polls every 5 ms for at most 2000 rounds, about ten seconds, so a call that is
      // never stopped cannot block the test forever. With no current call the loop ends at once
      // and the normal answer follows.
      for (int waited = 0; waited < 2000 && current_call() && !current_call()->stopped(); ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (current_call() && current_call()->stopped()) {
        {
          // The counts come down before check_current_call(), because leaving by an exception
          // there would skip the decrement at the end and keep this request in flight for good.
          std::lock_guard lock(mu_);
          --in_flight_[host];
          --in_flight_total_;
        }
        check_current_call();  // the transfer is given up, as a real one is
      }
    }
    http::Response out = answer(r);
    {
      std::lock_guard lock(mu_);
      --in_flight_[host];
      --in_flight_total_;
    }
    return out;
  }

  // Gives the highest count reached on any one host so far, not the present load.
  int max_per_host() const {
    std::lock_guard lock(mu_);
    return max_per_host_;
  }
  int max_total() const {
    std::lock_guard lock(mu_);
    return max_total_;
  }
  // rfind with position 0 matches at the start only, so this is a prefix test. Paths are stored on
  // entry, so failed and hanging requests count too.
  std::size_t count_prefix(const std::string& prefix) const {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(
        std::count_if(paths_.begin(), paths_.end(), [&](const std::string& p) { return p.rfind(prefix, 0) == 0; }));
  }
  // Returns a copy, so a caller can walk the list while other threads still add to it.
  std::vector<std::string> paths() const {
    std::lock_guard lock(mu_);
    return paths_;
  }

  // The remainder is taken before the multiplication: 100001 % 5000 is 1, giving 1005. Results lie
  // between 1000 and 25995 for six-digit codes, and codes 5000 apart share a price.
  static int base_price(const std::string& code) { return 1000 + std::stoi(code) % 5000 * 5; }

 private:
  // Runs outside the lock, so it must not touch the counters or paths_. A path that matches no
  // branch gets a 404.
  http::Response answer(const http::Request& r) const {
    const std::string path = http::url_path(r.url);
    if (path == "/siseJson.nhn") {
      const std::string code = param(r.url, "symbol");
      if (chart_fails.count(code)) return text_response("<html>error</html>", 500, "text/html");
      std::vector<double> closes;
      for (int i = 0; i < bars; ++i) closes.push_back(base_price(code) + i * 5);
      return text_response(chart_text(closes, static_cast<std::size_t>(std::stoll(param(r.url, "count")))));
    }
    const std::string bulk = "/api/realtime/domestic/stock/";
    if (path.rfind(bulk, 0) == 0) {
      Json datas = Json::array();
      std::string rest = path.substr(bulk.size());
      std::size_t pos = 0;
      // Splits the comma list: for "100001,100002" the first pass takes positions 0 to 5 and moves
      // pos to 7, and the second finds no comma, takes the rest and breaks.
      while (pos <= rest.size()) {
        auto comma = rest.find(',', pos);
        std::string code = rest.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        if (!bulk_missing.count(code))
          datas.push_back(Json{{"itemCode", code},
                               {"stockName", "종목" + code},
                               {"closePriceRaw", std::to_string(base_price(code))},
                               {"compareToPreviousClosePriceRaw", "50"},
                               {"fluctuationsRatio", "1.20"},
                               {"accumulatedTradingVolumeRaw", "1000"},
                               {"marketSessionType", "REGULAR_MARKET"},
                               {"marketValueFullRaw", "123456789"}});
        if (comma == std::string::npos) break;
        pos = comma + 1;
      }
      return json_response(Json{{"datas", datas}});
    }
    const std::string detail = "/api/domestic/detail/";
    if (path.rfind(detail, 0) == 0) {
      std::string code = path.substr(detail.size(), 6);
      // Tested before quote_fails, so a code whose detail fails still has a readable section.
      if (path.size() >= 6 && path.substr(path.size() - 6) == "/sosok") return json_response(Json{{"sosok", "KOSPI"}, {"isNxtYn", "N"}});
      if (quote_fails.count(code)) return text_response("<html>busy</html>", 500, "text/html");
      return json_response(Json{{"itemcode", code},
                                {"itemname", "종목" + code},
                                {"tradeTime", "20261008153000"},
                                {"tradingSessionType", "REGULAR_MARKET"},
                                {"nowPrice", std::to_string(base_price(code))},
                                {"prevChangePrice", "-10"},
                                {"openPrice", "1"},
                                {"highPrice", "1"},
                                {"lowPrice", "1"},
                                {"tradeVolume", "77"}});
    }
    const std::string stock = "/api/stock/";
    if (path.rfind(stock, 0) == 0) {
      std::string code = path.substr(stock.size(), 6);
      // Placed ahead of the split below, so a listed code fails for both the integration and the
      // statement requests.
      if (fin_fails.count(code)) return text_response("<html>busy</html>", 500, "text/html");
      if (path.find("/integration") != std::string::npos)
        return json_response(Json{{"stockName", "종목" + code},
                                  {"totalInfos", Json::array({Json{{"code", "marketValue"}, {"value", "1조"}}})}});
      bool annual = path.find("/annual") != std::string::npos;
      Json titles = Json::array(), eps = Json::object(), bps = Json::object();
      const char* labels_a[] = {"2024.12.", "2025.12."};
      const char* labels_q[] = {"2025.09.", "2025.12.", "2026.03.", "2026.06."};
      int n = annual ? 2 : 4;
      for (int i = 0; i < n; ++i) {
        // The key ties a period title to its value in each row's columns: "k0" is 2024.12. in an
        // annual reply and 2025.09. in a quarterly one.
        std::string key = "k" + std::to_string(i);
        titles.push_back(Json{{"title", annual ? labels_a[i] : labels_q[i]}, {"key", key}});
        eps[key] = Json{{"value", "100"}};
        bps[key] = Json{{"value", "10,000"}};
      }
      return json_response(Json{{"financeInfo",
                                 {{"trTitleList", titles},
                                  {"rowList", Json::array({Json{{"title", "EPS"}, {"columns", eps}},
                                                           Json{{"title", "BPS"}, {"columns", bps}}})}}}});
    }
    return http::make_response(404, "", "");
  }

  // Mutable so that the const readers can lock it too.
  mutable std::mutex mu_;
  std::map<std::string, int> in_flight_;
  int in_flight_total_ = 0, max_per_host_ = 0, max_total_ = 0;
  std::size_t total_requests_ = 0;
  std::vector<std::string> paths_;
};

// n six-digit codes from 100001 on
inline std::vector<std::string> codes_n(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(std::to_string(100001 + i));
  return out;
}

}  // namespace priceloom::hanweb::testing
