#pragma once
// Scripted broker pages for the bar-provider tests: answers of one path served in order, and
// the query fields each request sent.
#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "connections/client_util.h"
#include "brokers/kis/client.h"
#include "bars/records.h"
#include "platform/encoding.h"
#include "platform/http.h"
#include "platform/json.h"

namespace priceloom::brokers::test {

using bars::BarDataset;
using bars::BarProvider;
using bars::BarRequest;
using bars::NormalizedBar;
using brokers::kis::KisClient;
using brokers::kis::RateLimiter;
using connections::test::Creds;
using connections::test::Harness;
using connections::test::caught;

// One page's rows from single rows and runs of rows, in the order given.
inline Json page_rows(std::initializer_list<Json> parts) {
  Json out = Json::array();
  for (const Json& part : parts)
    for (const Json& row : part.is_array() ? part : Json::array({part})) out.push_back(row);
  return out;
}

// The query of a URL as (key, value) pairs in order, percent-decoded ('+' is a blank).
inline http::Fields query_of(const std::string& url) {
  http::Fields out;
  auto q = url.find('?');
  if (q == std::string::npos) return out;
  auto decode = [](std::string_view s) { return encoding::percent_decode(s, true); };
  std::string_view rest = std::string_view(url).substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    auto eq = part.find('=');
    out.emplace_back(decode(part.substr(0, eq)), eq == std::string_view::npos ? "" : decode(part.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return out;
}

// the value of one query field, "" when absent
inline std::string query_field(const std::string& url, const std::string& key) {
  for (const auto& [k, v] : query_of(url))
    if (k == key) return v;
  return "";
}

// Answers `path` with `pages` in order; past the end, an empty 404.
inline void serve_pages(http::FakeTransport& fake, const std::string& method, const std::string& path,
                        std::vector<http::Response> pages) {
  auto state = std::make_shared<std::pair<std::mutex, std::size_t>>();
  auto shared = std::make_shared<std::vector<http::Response>>(std::move(pages));
  fake.route(method, path, [state, shared](const http::Request&) {
    std::lock_guard lock(state->first);
    std::size_t at = state->second++;
    return at < shared->size() ? (*shared)[at] : http::make_response(404, "");
  });
}

// every request the fake saw for `path`, in order
inline std::vector<http::Request> requests_to(const http::FakeTransport& fake, const std::string& path) {
  std::vector<http::Request> out;
  for (const auto& r : fake.requests())
    if (http::url_path(r.url) == path) out.push_back(r);
  return out;
}

// A KIS client over a scripted fake broker whose token endpoint always answers.
struct KisPagesFixture : ::testing::Test {
  Harness h;
  RateLimiter no_pacing{0};
  Creds creds{{"app_key", "AK-kis-bars"}, {"app_secret", "AS-kis-bars"}};
  std::shared_ptr<KisClient> client;

  void SetUp() override { reset(); }
  // a fresh client; earlier routes stay, later ones win
  void reset() {
    h.fake->clear_requests();
    h.fake->route("POST", "/oauth2/tokenP",
                  http::make_response(200, R"({"access_token": "tok-bars", "expires_in": 86400})"));
    client = std::make_shared<KisClient>(creds, "real", h.options(false), &no_pacing);
  }
};

// What every one-minute broker bar says of itself whatever its source.
inline void expect_broker_minute_bar(const NormalizedBar& b) {
  EXPECT_EQ(b.interval, "1m");
  EXPECT_EQ(b.session, "regular");
  EXPECT_EQ(b.complete, true);
  EXPECT_FALSE(b.session_tail);
  EXPECT_EQ(b.expected_minutes, 1);
  EXPECT_EQ(b.actual_minutes, 1);
  EXPECT_EQ(b.data_integrity, "complete");
  EXPECT_EQ(b.source_gap_status, "none");
}

// The identity of a one-minute broker dataset fetched under the profile "real".
struct MinuteDatasetHead {
  std::string provider;
  std::string market;
  std::string symbol;
  std::optional<std::string> venue;
  std::string timezone;
  std::string source_endpoint;
};

inline void expect_minute_dataset_head(const BarDataset& d, const MinuteDatasetHead& head) {
  EXPECT_EQ(d.provider, head.provider);
  EXPECT_EQ(d.profile, "real");
  EXPECT_EQ(d.market, head.market);
  EXPECT_EQ(d.symbol, head.symbol);
  EXPECT_EQ(d.venue, head.venue);
  EXPECT_EQ(d.timezone, head.timezone);
  EXPECT_EQ(d.session, "regular");
  EXPECT_EQ(d.requested_interval, "1m");
  EXPECT_EQ(d.source_interval, "1m");
  EXPECT_EQ(d.aggregation_method, "provider_native");
  EXPECT_EQ(d.adjustment_basis, "unadjusted");
  EXPECT_EQ(d.source_endpoint, head.source_endpoint);
}

// A request the provider refuses before sending anything, and the text of its InvalidValueError.
struct RefusalCase {
  BarRequest request;
  std::string message;
};

inline void expect_refusals(const BarProvider& provider, const std::vector<RefusalCase>& cases) {
  for (const auto& c : cases)
    EXPECT_EQ(caught<InvalidValueError>([&] { provider.fetch_bars(c.request); }).message(), c.message);
}

// One scripted page sequence and how the fetch ends.
struct PageStopCase {
  const char* name;
  std::vector<http::Response> pages;
  std::int64_t row_limit;
  int budget;
  Json coverage;  // expected, keys in order
  std::vector<std::string> warnings;
  std::size_t bars;
  std::vector<std::string> cursors = {};  // each page's cursor, in order, where the case names them
};

// Runs every case on a fresh fixture with `pages` served at `path`; `fetch(row_limit, budget)`;
// `cursor_of(request)` reads the cursor a page was asked with.
template <class Fixture, class Fetch, class CursorOf>
void check_page_stop_cases(Fixture& f, const std::string& method, const std::string& path,
                           const std::vector<PageStopCase>& cases, Fetch&& fetch, CursorOf&& cursor_of) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f.reset();
    serve_pages(*f.h.fake, method, path, c.pages);
    BarDataset d = fetch(c.row_limit, c.budget);
    EXPECT_EQ(d.coverage.dump(), c.coverage.dump());
    EXPECT_EQ(d.warnings, c.warnings);
    EXPECT_EQ(d.bars.size(), c.bars);
    const auto sent = requests_to(*f.h.fake, path);
    EXPECT_EQ(sent.size(), static_cast<std::size_t>(c.coverage["pages"].get<int>()));
    if (c.cursors.empty()) continue;
    std::vector<std::string> cursors;
    for (const auto& r : sent) cursors.push_back(cursor_of(r));
    EXPECT_EQ(cursors, c.cursors);
  }
}

template <class Fixture, class Fetch>
void check_page_stop_cases(Fixture& f, const std::string& method, const std::string& path,
                           const std::vector<PageStopCase>& cases, Fetch&& fetch) {
  check_page_stop_cases(f, method, path, cases, std::forward<Fetch>(fetch),
                        [](const http::Request&) { return std::string(); });
}

// Pages whose failure comes before any accepted bar, and the client error it must raise.
struct PageRaiseCase {
  std::vector<http::Response> pages;
  std::string status;
  std::optional<int> http;
};

template <class ClientError, class Fixture, class Fetch>
void check_page_raise_cases(Fixture& f, const std::string& method, const std::string& path,
                            const std::vector<PageRaiseCase>& cases, Fetch&& fetch) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    f.reset();
    serve_pages(*f.h.fake, method, path, c.pages);
    auto e = caught<ClientError>([&] { fetch(); });
    EXPECT_EQ(e.provider_status(), c.status);
    EXPECT_EQ(e.http_status(), c.http);
  }
}

}  // namespace priceloom::brokers::test
