/*
 * Gives each hanweb test a closed world: SetUp swaps the process-wide transport, clock, market
 * predicate and metrics sink for ones the test controls, and empties what earlier calls kept. A
 * test then routes answers on `fake`, calls the code, and reads the recorded requests back through
 * `query_of` and `param`. TearDown has to undo the swaps, because two of the hooks point into the
 * fixture object.
 */
#pragma once
// Common set-up of the hanweb tests: a fake transport, an empty result cache and memo,
// a fixed clock, a closed market, and a recorder of source-health events.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hanweb/access.h"
#include "platform/cache.h"
#include "platform/clock.h"
#include "platform/encoding.h"
#include "platform/http.h"
#include "platform/metrics.h"

namespace priceloom::hanweb::testing {

// query parameters of a recorded request, in order, decoded
inline http::Fields query_of(const std::string& url) {
  // "?a=1&&b" gives {a, 1} and {b, ""}: the empty piece is dropped and a name without "=" keeps an
  // empty value.
  http::Fields out;
  auto q = url.find('?');
  if (q == std::string::npos) return out;
  std::string rest = url.substr(q + 1);
  std::size_t pos = 0;
  while (pos <= rest.size()) {
    auto amp = rest.find('&', pos);
    std::string pair = rest.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    auto eq = pair.find('=');
    if (!pair.empty())
      out.emplace_back(encoding::percent_decode(pair.substr(0, eq), true),
                       eq == std::string::npos ? "" : encoding::percent_decode(pair.substr(eq + 1), true));
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return out;
}

// The first match wins; "<absent>" tells a missing parameter from an empty one.
inline std::string param(const std::string& url, const std::string& key) {
  for (auto& [k, v] : query_of(url))
    if (k == key) return v;
  return "<absent>";
}

inline http::Response json_response(const Json& body, int status = 200) {
  return http::make_response(status, body.dump());
}
inline http::Response text_response(std::string body, int status = 200,
                                    std::string content_type = "text/plain; charset=utf-8") {
  return http::make_response(status, std::move(body), std::move(content_type));
}

class HanwebTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake = std::make_shared<http::FakeTransport>();
    http::set_transport(fake);
    cache::clear();
    sosok_memo_clear_for_tests();
    clock = std::make_shared<FixedClock>(Instant(date::sys_days(date::year(2026) / 10 / 8)) + std::chrono::hours(1));
    set_clock(clock);
    market_open = false;
    // Reads the flag at each call, so a test can open the market midway.
    cache::set_market_open_predicate(cache::Market::Krx, [this] { return market_open.load(); });
    metrics::clear();
    metrics::set_sink([this](const Json& event) {
      // Events may arrive from a worker thread, hence the lock here and in `anomaly_count`.
      std::lock_guard lock(events_mu);
      events.push_back(event);
    });
  }
  void TearDown() override {
    // The sink and the predicate capture `this`, so both are replaced before the fixture is
    // destroyed.
    metrics::set_sink(nullptr);
    cache::set_market_open_predicate(cache::Market::Krx, [] { return false; });
    cache::clear();
    set_clock(nullptr);
    http::set_transport(nullptr);
  }

  std::size_t anomaly_count() {
    std::lock_guard lock(events_mu);
    std::size_t n = 0;
    for (auto& e : events)
      if (e.value("source", "") == "hanweb" && e.value("kind", "") == "format_anomaly") ++n;
    return n;
  }

  std::shared_ptr<http::FakeTransport> fake;
  std::shared_ptr<FixedClock> clock;
  std::atomic<bool> market_open{false};
  std::mutex events_mu;
  std::vector<Json> events;
};

}  // namespace priceloom::hanweb::testing
