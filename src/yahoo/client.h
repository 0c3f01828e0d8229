#pragma once
// Yahoo Finance data client, written over the project's HTTP transport.
//
//  - Settings: every host is a setting (PRICELOOM_ENDPOINT_YAHOO_QUERY1, _QUERY2, _WEB, _COOKIE,
//    _CONSENT, _FEEDS); PRICELOOM_YAHOO_MAX_IN_FLIGHT caps the requests in flight to Yahoo (8).
//  - Session: one per process. It holds the cookie jar and the crumb under a mutex (one fetch at
//    a time); a rejected crumb or cookie gets one refresh and one retry; a 429 keeps the session
//    and gets one retry after a short back-off (Retry-After honoured up to a cap).
//  - Errors: typed, with a Korean message and an English detail that never hold a URL query,
//    the crumb or a cookie.
//  - Client: the abstract interface the US source reads (one method per role), with the HTTP
//    implementation (tests and benchmarks install an in-memory one: tests/support/yahoo_fake.h).
#include <atomic>
#include <chrono>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/http.h"
#include "platform/json.h"
#include "yahoo/cookies.h"
#include "yahoo/research.h"
#include "yahoo/table.h"

namespace priceloom::yahoo {

struct Settings {
  std::string query1;   // query1.finance.yahoo.com: crumb, v7 quote, timeseries
  std::string query2;   // query2.finance.yahoo.com: chart, quoteSummary
  std::string web;      // finance.yahoo.com: pages, Origin and Referer
  std::string cookie;   // fc.yahoo.com: the session cookie
  std::string consent;  // consent.yahoo.com: the EU consent form
  std::string feeds;    // feeds.finance.yahoo.com: headline feed
  std::string user_agent;
  int max_in_flight = 8;
  std::chrono::milliseconds timeout{15000};
  // the wait before the one retry of a 429 (plus up to half of it as jitter), and its cap
  // (also for a Retry-After the answer names)
  std::chrono::milliseconds rate_limit_wait{1000};
  std::chrono::milliseconds rate_limit_wait_cap{4000};

  // The configured hosts ("scheme://host[:port]"): the session step follows redirects only among them.
  bool configured_origin(std::string_view url) const;

  // Hosts from PRICELOOM_ENDPOINT_YAHOO_*, the cap from PRICELOOM_YAHOO_MAX_IN_FLIGHT (1..64).
  static Settings from_environment();
};

// ---- errors ----------------------------------------------------------------------------------

class YahooError : public Error {
 public:
  YahooError(std::string message, std::optional<std::string> detail = std::nullopt, int status = 0);
  std::string_view type_name() const noexcept override { return "YahooError"; }
  // the HTTP status of the answer (0 when none)
  int status() const noexcept { return status_; }
  // the provider status word of the failure
  virtual std::string_view provider_status() const noexcept { return "provider_unavailable"; }

 private:
  int status_;
};

// Yahoo refuses requests for a while (HTTP 429 or a "Too Many Requests" body).
class RateLimitedError : public YahooError {
 public:
  using YahooError::YahooError;
  std::string_view type_name() const noexcept override { return "YahooRateLimitError"; }
  std::string_view provider_status() const noexcept override { return "rate_limited"; }
};

// Yahoo says the symbol or the resource does not exist (HTTP 404, "Not Found").
class NotFoundError : public YahooError {
 public:
  using YahooError::YahooError;
  std::string_view type_name() const noexcept override { return "YahooNotFoundError"; }
  std::string_view provider_status() const noexcept override { return "entity_not_found"; }
};

// Any other error answer (4xx, 5xx, an error envelope).
class HttpError : public YahooError {
 public:
  using YahooError::YahooError;
  std::string_view type_name() const noexcept override { return "YahooHTTPError"; }
};

// A body that cannot be read: an HTML page where JSON was expected, broken JSON, no crumb.
class BadResponseError : public YahooError {
 public:
  using YahooError::YahooError;
  std::string_view type_name() const noexcept override { return "YahooBadResponseError"; }
  std::string_view provider_status() const noexcept override { return "source_parse_error"; }
};

// The Korean message of a rate-limited answer.
extern const char* const kRateLimitedMessage;

// How long to wait before retrying a 429: the answer's Retry-After (seconds or a date) when it
// names one, else `base` plus `jitter` (0..1, a share of half of base); never above `cap`.
std::chrono::milliseconds rate_limit_delay(const std::optional<std::string>& retry_after, std::chrono::milliseconds base,
                                           std::chrono::milliseconds cap, double jitter, Instant now);

// ---- session ---------------------------------------------------------------------------------

// One request to Yahoo.
struct Call {
  std::string method = "GET";
  std::string base;   // one of the Settings hosts
  std::string path;   // encoded path, outside text through http::path_segment
  http::Fields params;
  std::optional<std::string> json_body;  // POST body (Content-Type application/json)
  bool crumb = false;                    // the endpoint wants the crumb
  std::string accept;                    // Accept header; empty: JSON
  std::string what;                      // short English name for error details ("chart")
};

class Session {
 public:
  // `transport` nullptr: the process transport at each request.
  explicit Session(Settings settings, std::shared_ptr<http::Transport> transport = nullptr);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const Settings& settings() const { return settings_; }

  // Sends the call with the cookie (and the crumb when asked). A rejected crumb or cookie
  // (401, 403, "Invalid Crumb"/"Invalid Cookie") or a 429 gets one session refresh and one
  // retry. Returns the JSON of a successful answer; typed YahooError otherwise; transport
  // errors reach the caller unchanged.
  Json json(const Call& call);
  // json, the tree counted against the budget of answers in memory until `counted` is dropped
  Json json(const Call& call, std::shared_ptr<const void>& counted);
  // The same rules, the successful body as text.
  std::string text(const Call& call);

  // Forgets cookie and crumb (the next crumb call fetches new ones).
  void reset();
  // Requests sent so far (cookie and crumb steps included), for diagnostics and tests.
  std::size_t requests_sent() const { return sent_.load(); }
  // Calls now waiting for the session while another holds it (tests wait on it).
  std::size_t waiting_for_session() const { return waiting_.load(); }

 private:
  struct Credentials {
    std::string crumb;
    std::uint64_t generation = 0;
  };
  http::Response send(const Call& call, const Credentials& creds);
  http::Response send_raw(http::Request request);
  http::Response perform(const Call& call);
  Credentials current(bool need_crumb);
  void refresh(std::uint64_t failed_generation);
  std::unique_lock<std::timed_mutex> lock_session();
  void fetch_cookie_locked();
  void fetch_crumb_locked();
  http::Response page_locked(std::string method, std::string url, std::optional<std::string> form);
  http::Request browser_request(std::string url, std::string_view accept);
  void absorb(const std::string& url, const http::Response& r);  // takes mu_
  http::Transport& transport();

  Settings settings_;
  std::shared_ptr<http::Transport> transport_;
  // cookie jar, crumb, generation; held while a refresh runs (callers wait for it cancellably)
  std::timed_mutex mu_;
  // the last failed session step and when it ended: calls that waited through it share it
  // instead of each starting the same slow step again
  std::exception_ptr session_failure_;
  std::chrono::steady_clock::time_point session_failed_at_{};
  CookieJar jar_;
  std::string crumb_;
  std::uint64_t generation_ = 0;
  std::atomic<std::size_t> sent_{0};
  std::atomic<std::size_t> waiting_{0};
  // requests in flight to Yahoo
  http::RequestSlots slots_;
};

// The process-wide session (settings read from the environment at first use).
std::shared_ptr<Session> session();

// ---- client ----------------------------------------------------------------------------------

// The refusal of a history asked with an end but no start.
inline constexpr std::string_view kEndWithoutStartMessage =
    "종료일(end)만으로는 조회 기간을 정할 수 없어요. 시작일(start, YYYY-MM-DD)을 함께 입력하거나, "
    "end를 비우고 period로 최근 기간을 조회해 주세요.";

struct HistoryQuery {
  std::string period = "1mo";  // ignored when `start` is given
  std::string interval = "1d";
  bool prepost = false;
  std::string start;  // YYYY-MM-DD; non-empty: the range start..end replaces period
  std::string end;    // YYYY-MM-DD, exclusive; empty: up to the latest bar. Needs `start`:
                      // a period runs back from today, so an end alone is refused
  bool operator==(const HistoryQuery&) const = default;
};

struct History {
  // Index "Date" (daily, weekly, monthly: local midnight of the bar's day in the exchange
  // zone) or "Datetime" (intraday); columns Open, High, Low, Close, Adj Close, Volume,
  // Dividends, Stock Splits (and Capital Gains for funds). Prices unadjusted. Empty: no bars.
  Table table;
  Json meta;  // the answer's metadata object, or null
  // the table's room in the budget of answers in memory, given back when dropped
  std::shared_ptr<const void> counted;
};

// What the US source reads from Yahoo. Each method is one role; errors are YahooError
// subclasses or transport errors.
class Client {
 public:
  virtual ~Client() = default;
  // The quote and profile fields of one symbol under Yahoo's names, one flat object;
  // an empty object when Yahoo does not know the symbol.
  virtual Json quote(const std::string& symbol) = 0;
  // The latest trailing PEG ratio (its own read: only the results that show it ask for it).
  virtual std::optional<double> trailing_peg_ratio(const std::string& symbol) = 0;
  // Unadjusted price history and its metadata.
  virtual History history(const std::string& symbol, const HistoryQuery& query) = 0;

  // ---- research roles (types in research.h) ----
  // Earnings events: index "Earnings Date" (tz-aware), "EPS Estimate", "Reported EPS", "Surprise(%)".
  virtual Table earnings_dates(const std::string& symbol) = 0;
  // A statement: rows labelled by line item, one column per period end ("2024-09-30 00:00:00").
  virtual Table statement(const std::string& symbol, Statement kind, bool quarterly) = 0;
  // An estimate table: index the periods ("0q", "+1q", "0y", "+1y", ...).
  virtual Table estimate(const std::string& symbol, Estimate kind) = 0;
  // The analysts' price targets {current, high, low, mean, median}.
  virtual Json price_targets(const std::string& symbol) = 0;
  // Recommendation trend (numbered rows) and rating changes (index "GradeDate").
  virtual Table recommendations(const std::string& symbol) = 0;
  virtual Table upgrades_downgrades(const std::string& symbol) = 0;
  // Option expirations "YYYY-MM-DD", nearest first, and the chain of one of them.
  virtual std::vector<std::string> option_expirations(const std::string& symbol) = 0;
  virtual OptionChain option_chain(const std::string& symbol, const std::string& expiration) = 0;
  // Cash dividends per share by ex-date, oldest first.
  virtual Series dividends(const std::string& symbol) = 0;
  virtual Table holders(const std::string& symbol, HolderTable kind) = 0;
  // Filings [{date, type, title, edgarUrl, exhibits}].
  virtual Json sec_filings(const std::string& symbol) = 0;
  virtual FundData fund_data(const std::string& symbol) = 0;
  // News entries [{id, content: {...}}], newest first.
  virtual Json news(const std::string& symbol, int count) = 0;
  // The raw search answer ({"quotes": [...], ...}).
  virtual Json search(const std::string& query, int max_results) = 0;
  // Market code -> quote object, in Yahoo's order.
  virtual Json market_summary(const std::string& market) = 0;
  // {title, description, total, quotes}
  virtual Json predefined_screen(const std::string& id, int count) = 0;
  // One screener page {quotes, total}.
  virtual Json screen(const ScreenRequest& request) = 0;
  // A sector; an unknown key gives an empty overview and no table.
  virtual SectorData sector(const std::string& key) = 0;
};

// The process client (HTTP over session() unless a test installed another).
std::shared_ptr<Client> client();
void set_client(std::shared_ptr<Client> c);  // nullptr restores the HTTP client

class HttpClient : public Client {
 public:
  explicit HttpClient(std::shared_ptr<Session> session = nullptr);  // nullptr: the process session
  Json quote(const std::string& symbol) override;
  std::optional<double> trailing_peg_ratio(const std::string& symbol) override;
  History history(const std::string& symbol, const HistoryQuery& query) override;

  // research roles (research_http.cpp)
  Table earnings_dates(const std::string& symbol) override;
  Table statement(const std::string& symbol, Statement kind, bool quarterly) override;
  Table estimate(const std::string& symbol, Estimate kind) override;
  Json price_targets(const std::string& symbol) override;
  Table recommendations(const std::string& symbol) override;
  Table upgrades_downgrades(const std::string& symbol) override;
  std::vector<std::string> option_expirations(const std::string& symbol) override;
  OptionChain option_chain(const std::string& symbol, const std::string& expiration) override;
  Series dividends(const std::string& symbol) override;
  Table holders(const std::string& symbol, HolderTable kind) override;
  Json sec_filings(const std::string& symbol) override;
  FundData fund_data(const std::string& symbol) override;
  Json news(const std::string& symbol, int count) override;
  Json search(const std::string& query, int max_results) override;
  Json market_summary(const std::string& market) override;
  Json predefined_screen(const std::string& id, int count) override;
  Json screen(const ScreenRequest& request) override;
  SectorData sector(const std::string& key) override;

 private:
  Json quote_summary(const std::string& symbol, std::string_view modules);
  Session& s();
  std::shared_ptr<Session> session_;
};

// Reading answers: the value at a key path (nullptr where a step is missing or not an object),
// and an array's first element (nullptr when it is no array or empty).
const Json* json_at(const Json& j, std::initializer_list<std::string_view> keys);
const Json* first_element(const Json* arr);
// The answer's `top.result` list; BadResponseError when the answer has none (an answer that
// lacks what the reader needs is a failed read, never "no data").
const Json& result_list(const Json& answer, std::string_view top, std::string_view what);
// Entries are matched to the symbol asked by the symbol they state (at key path `at`: a text,
// or a list of texts), compared trimmed and case-blind as the ticker normaliser leaves them. One
// judgement serves every answer read for a symbol:
// - an entry stating no symbol cannot be told to be its answer: a failed read (BadResponseError)
//   wherever it stands;
// - the symbol standing twice with different figures cannot be told which is right: a failed read
//   on every path; twice with the same figures (the symbol written alike but for case or blanks,
//   members in any order) is read once.
// In a list that may hold several symbols (the v7 quote), the entry of `symbol`, null for an
// empty list; BadResponseError when only other symbols' entries stand there (its answer is
// missing, not empty).
const Json* entry_of_symbol(const Json& list, std::string_view symbol, std::initializer_list<std::string_view> at,
                            std::string_view what);
// In a list answered for one symbol (chart, quoteSummary, options), its entry, null for an empty
// list; an entry stating another symbol is that symbol's answer in this one's place, so
// BadResponseError.
const Json* own_entry(const Json& list, std::string_view symbol, std::initializer_list<std::string_view> at,
                      std::string_view what);
// A time-series answer for one symbol (the symbol at meta.symbol): one entry per series, so two
// entries are repeats of each other only where they hold a series in common. Its entries, each
// repeat once; BadResponseError as for `own_entry`.
std::vector<const Json*> own_series(const Json& list, std::string_view symbol, std::string_view what);

// The chart answer reshaped into a History (pure).
History chart_to_history(const Json& answer, const HistoryQuery& query);
// quoteSummary modules and the v7 quote merged into one flat object.
Json merge_quote(const std::string& symbol, const Json& summary_result, const Json& v7_result);

}  // namespace priceloom::yahoo
