#pragma once
// The in-memory Yahoo client of the tests and benchmarks, installed with yahoo::set_client.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/json.h"
#include "support/waiting.h"
#include "yahoo/client.h"

namespace priceloom::yahoo {

// The fake client's research answers: each role a handler (unset: an empty answer). A handler
// may throw to stand for a failing read.
struct FakeResearch {
  std::function<Table(const std::string&)> earnings_dates;
  std::function<Table(const std::string&, Statement, bool quarterly)> statement;
  std::function<Table(const std::string&, Estimate)> estimate;
  std::function<Json(const std::string&)> price_targets;
  std::function<Table(const std::string&)> recommendations;
  std::function<Table(const std::string&)> upgrades_downgrades;
  std::function<std::vector<std::string>(const std::string&)> option_expirations;
  std::function<OptionChain(const std::string&, const std::string&)> option_chain;
  std::function<Series(const std::string&)> dividends;
  std::function<Table(const std::string&, HolderTable)> holders;
  std::function<Json(const std::string&)> sec_filings;
  std::function<FundData(const std::string&)> fund_data;
  std::function<Json(const std::string&, int)> news;
  std::function<Json(const std::string&, int)> search;
  std::function<Json(const std::string&)> market_summary;
  std::function<Json(const std::string&, int)> predefined_screen;
  std::function<Json(const ScreenRequest&)> screen;
  std::function<SectorData(const std::string&)> sector;
};

// An in-memory client for tests and benchmarks: answers from handlers, records every call,
// optionally waits a fixed latency (benchmarks) or until enough calls run at once (tests), and
// counts calls running at once.
class FakeClient : public Client {
 public:
  using QuoteFn = std::function<Json(const std::string& symbol)>;
  using HistoryFn = std::function<History(const std::string& symbol, const HistoryQuery& query)>;

  void on_quote(QuoteFn fn);
  void on_history(HistoryFn fn);
  // fixed answers: a symbol without one gets {} (quote) or an empty history
  void set_quote(const std::string& symbol, Json quote);
  void set_history(const std::string& symbol, History history);
  void set_latency(std::chrono::milliseconds latency);
  // quotes and histories wait (boundedly) until `calls` of them run at once
  void hold_until_side_by_side(int calls);

  Json quote(const std::string& symbol) override;
  // the fixed or handled quote's "trailingPegRatio" when it is a number
  std::optional<double> trailing_peg_ratio(const std::string& symbol) override;
  History history(const std::string& symbol, const HistoryQuery& query) override;

  std::size_t quote_calls() const;
  std::size_t peg_calls() const;
  std::size_t history_calls() const;
  std::vector<std::pair<std::string, HistoryQuery>> history_log() const;
  int max_concurrent() const { return max_running_.load(); }

  // research roles: answered by `research` handlers
  FakeResearch research;
  // "role symbol" of every research read, in order (for instance "holders AAPL")
  std::vector<std::string> research_calls() const;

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
  struct Running;
  mutable std::mutex mu_;
  QuoteFn quote_fn_;
  HistoryFn history_fn_;
  std::map<std::string, Json> quotes_;
  std::map<std::string, History> histories_;
  std::chrono::milliseconds latency_{0};
  std::shared_ptr<fixture::SideBySide> side_by_side_;
  std::size_t quote_calls_ = 0;
  std::size_t peg_calls_ = 0;
  Json quote_answer(const std::string& symbol);
  std::vector<std::pair<std::string, HistoryQuery>> history_log_;
  std::atomic<int> running_{0};
  std::atomic<int> max_running_{0};
  std::vector<std::string> research_log_;
  void log_research(std::string entry);
};

}  // namespace priceloom::yahoo
