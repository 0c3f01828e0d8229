/*
 * Answers the Client interface from memory. Quotes and histories open a Running guard, copy the
 * handler, fixed answer and latency under mu_, then sleep and call the handler with the mutex
 * released, so calls can overlap and a handler may call back into the fake. Research reads only
 * log a line under mu_ and call the matching handler in `research`. That struct is read without
 * the lock, so it has to be filled before other threads start reading.
 */
#include "support/yahoo_fake.h"

#include <optional>
#include <thread>

namespace priceloom::yahoo {

// ---------------------------------------------------------------------------------------------
// quotes and history

struct FakeClient::Running {
  FakeClient* f;
  std::optional<fixture::SideBySide::Inside> inside;
  explicit Running(FakeClient* fc) : f(fc) {
    // Counted before the gate, so calls held there already show in max_concurrent().
    int now = ++f->running_;
    int seen = f->max_running_.load();
    // Raises the maximum without a lock. A failed exchange reloads seen: with now 3 and seen 2, if
    // another thread stores 4 first, seen becomes 4, the loop ends and 4 stays.
    while (now > seen && !f->max_running_.compare_exchange_weak(seen, now)) {
    }
    std::shared_ptr<fixture::SideBySide> gate;
    {
      std::lock_guard lock(f->mu_);
      gate = f->side_by_side_;
    }
    // Entered only after mu_ is released: enter() blocks until others arrive, and they need mu_ to
    // get this far.
    if (gate) inside.emplace(*gate);
  }
  ~Running() { --f->running_; }
};

void FakeClient::on_quote(QuoteFn fn) {
  std::lock_guard lock(mu_);
  quote_fn_ = std::move(fn);
}
void FakeClient::on_history(HistoryFn fn) {
  std::lock_guard lock(mu_);
  history_fn_ = std::move(fn);
}
void FakeClient::set_quote(const std::string& symbol, Json quote) {
  std::lock_guard lock(mu_);
  quotes_[symbol] = std::move(quote);
}
void FakeClient::set_history(const std::string& symbol, History history) {
  std::lock_guard lock(mu_);
  histories_[symbol] = std::move(history);
}
void FakeClient::set_latency(std::chrono::milliseconds latency) {
  std::lock_guard lock(mu_);
  latency_ = latency;
}
// Once `calls` have met, the gate's peak stays reached and later calls pass straight through; only
// a new gate holds again.
void FakeClient::hold_until_side_by_side(int calls) {
  std::lock_guard lock(mu_);
  side_by_side_ = std::make_shared<fixture::SideBySide>(calls);
}

Json FakeClient::quote(const std::string& symbol) {
  {
    std::lock_guard lock(mu_);
    // Counted here and not in quote_answer, which trailing_peg_ratio shares, so PEG reads do not
    // raise quote_calls().
    ++quote_calls_;
  }
  return quote_answer(symbol);
}

Json FakeClient::quote_answer(const std::string& symbol) {
  Running running(this);
  QuoteFn fn;
  Json fixed = Json::object();
  std::chrono::milliseconds wait;
  {
    std::lock_guard lock(mu_);
    fn = quote_fn_;
    if (auto it = quotes_.find(symbol); it != quotes_.end()) fixed = it->second;
    wait = latency_;
  }
  // The gate was passed when Running was built, so calls released together also sleep side by
  // side: three held calls with a latency of 50 ms overlap for that sleep instead of taking turns.
  if (wait.count() > 0) std::this_thread::sleep_for(wait);
  // A handler, once set, answers for every symbol; the fixed quotes are then ignored, not used as
  // a fallback.
  return fn ? fn(symbol) : fixed;
}

std::optional<double> FakeClient::trailing_peg_ratio(const std::string& symbol) {
  {
    std::lock_guard lock(mu_);
    ++peg_calls_;
  }
  // Going through quote_answer gives PEG reads the same gate, latency and handler as quotes, and a
  // handler that throws fails them too.
  Json q = quote_answer(symbol);
  const Json* peg = json_at(q, {"trailingPegRatio"});
  // A value that is not a number, such as the text "1.5", gives nullopt instead of being
  // converted.
  if (peg && peg->is_number() && !peg->is_boolean()) return peg->get<double>();
  return std::nullopt;
}

std::size_t FakeClient::peg_calls() const {
  std::lock_guard lock(mu_);
  return peg_calls_;
}

History FakeClient::history(const std::string& symbol, const HistoryQuery& query) {
  Running running(this);
  HistoryFn fn;
  History fixed;
  // The answer for a symbol without a fixed history: meta is null. A stored history replaces the
  // whole object.
  fixed.meta = nullptr;
  std::chrono::milliseconds wait;
  {
    std::lock_guard lock(mu_);
    // Logged after the gate, so a history still held there is missing from history_calls(),
    // whereas a held quote is already in quote_calls().
    history_log_.emplace_back(symbol, query);
    fn = history_fn_;
    if (auto it = histories_.find(symbol); it != histories_.end()) fixed = it->second;
    wait = latency_;
  }
  if (wait.count() > 0) std::this_thread::sleep_for(wait);
  return fn ? fn(symbol, query) : fixed;
}

std::size_t FakeClient::quote_calls() const {
  std::lock_guard lock(mu_);
  return quote_calls_;
}
std::size_t FakeClient::history_calls() const {
  std::lock_guard lock(mu_);
  return history_log_.size();
}
std::vector<std::pair<std::string, HistoryQuery>> FakeClient::history_log() const {
  std::lock_guard lock(mu_);
  return history_log_;
}

// ---------------------------------------------------------------------------------------------
// research roles: each answers from its handler in `research`, or with an empty answer when the
// test set none, and is logged

void FakeClient::log_research(std::string entry) {
  std::lock_guard lock(mu_);
  research_log_.push_back(std::move(entry));
}

// Returns a copy, so the caller can go through it while other threads go on logging.
std::vector<std::string> FakeClient::research_calls() const {
  std::lock_guard lock(mu_);
  return research_log_;
}

namespace {
// These overloads supply the words used in the research log. With no default case, a compiler's
// switch warning can point out an enumerator added later; a value outside the enum logs as "?".
const char* name_of(Statement k) {
  switch (k) {
    case Statement::Income: return "income";
    case Statement::Balance: return "balance";
    case Statement::CashFlow: return "cash_flow";
  }
  return "?";
}
const char* name_of(Estimate k) {
  switch (k) {
    case Estimate::Earnings: return "earnings";
    case Estimate::Revenue: return "revenue";
    case Estimate::EpsRevisions: return "eps_revisions";
    case Estimate::EpsTrend: return "eps_trend";
    case Estimate::Growth: return "growth";
  }
  return "?";
}
const char* name_of(HolderTable k) {
  switch (k) {
    case HolderTable::InsiderTransactions: return "insider_transactions";
    case HolderTable::InsiderPurchases: return "insider_purchases";
    case HolderTable::Institutional: return "institutional";
    // One word, unlike its neighbours: text compared with research_calls() has to match it
    // exactly.
    case HolderTable::MutualFund: return "mutualfund";
    case HolderTable::Major: return "major";
    case HolderTable::InsiderRoster: return "insider_roster";
  }
  return "?";
}
}  // namespace

Table FakeClient::earnings_dates(const std::string& symbol) {
  // As in the other research roles, the entry is written before the handler runs, so a read whose
  // handler throws is still logged.
  log_research("earnings_dates " + symbol);
  return research.earnings_dates ? research.earnings_dates(symbol) : Table{};
}

Table FakeClient::statement(const std::string& symbol, Statement kind, bool quarterly) {
  // Kind and period come before the symbol: a quarterly CashFlow read of AAPL logs "statement
  // cash_flow quarterly AAPL".
  log_research(std::string("statement ") + name_of(kind) + (quarterly ? " quarterly " : " annual ") + symbol);
  return research.statement ? research.statement(symbol, kind, quarterly) : Table{};
}

Table FakeClient::estimate(const std::string& symbol, Estimate kind) {
  // The std::string is needed to start the chain: a literal and the const char* from name_of
  // cannot be added.
  log_research(std::string("estimate ") + name_of(kind) + " " + symbol);
  return research.estimate ? research.estimate(symbol, kind) : Table{};
}

Json FakeClient::price_targets(const std::string& symbol) {
  log_research("price_targets " + symbol);
  return research.price_targets ? research.price_targets(symbol) : Json::object();
}

Table FakeClient::recommendations(const std::string& symbol) {
  log_research("recommendations " + symbol);
  return research.recommendations ? research.recommendations(symbol) : Table{};
}

Table FakeClient::upgrades_downgrades(const std::string& symbol) {
  log_research("upgrades_downgrades " + symbol);
  return research.upgrades_downgrades ? research.upgrades_downgrades(symbol) : Table{};
}

std::vector<std::string> FakeClient::option_expirations(const std::string& symbol) {
  log_research("option_expirations " + symbol);
  return research.option_expirations ? research.option_expirations(symbol) : std::vector<std::string>{};
}

OptionChain FakeClient::option_chain(const std::string& symbol, const std::string& expiration) {
  log_research("option_chain " + symbol + " " + expiration);
  return research.option_chain ? research.option_chain(symbol, expiration) : OptionChain{};
}

Series FakeClient::dividends(const std::string& symbol) {
  log_research("dividends " + symbol);
  return research.dividends ? research.dividends(symbol) : Series{};
}

Table FakeClient::holders(const std::string& symbol, HolderTable kind) {
  log_research(std::string("holders ") + name_of(kind) + " " + symbol);
  return research.holders ? research.holders(symbol, kind) : Table{};
}

Json FakeClient::sec_filings(const std::string& symbol) {
  log_research("sec_filings " + symbol);
  // Here and in news the empty answer is an array, where roles such as price_targets fall back to
  // an empty object; code that iterates the result depends on the difference.
  return research.sec_filings ? research.sec_filings(symbol) : Json::array();
}

FundData FakeClient::fund_data(const std::string& symbol) {
  log_research("fund_data " + symbol);
  if (research.fund_data) return research.fund_data(symbol);
  // FundData holds callables, not values, so the default fills these parts with functions that
  // return empty answers, ready to be invoked. Only the fund_data call itself is logged; invoking
  // a default part later leaves no entry.
  FundData f;
  f.description = [] { return Json(nullptr); };
  f.overview = f.asset_classes = f.sector_weightings = [] { return Json::object(); };
  f.top_holdings = f.fund_operations = [] { return Table{}; };
  return f;
}

Json FakeClient::news(const std::string& symbol, int count) {
  log_research("news " + symbol + " " + std::to_string(count));
  return research.news ? research.news(symbol, count) : Json::array();
}

Json FakeClient::search(const std::string& query, int max_results) {
  // The query may contain spaces, so the count is what follows the last one: "search apple inc 5".
  log_research("search " + query + " " + std::to_string(max_results));
  return research.search ? research.search(query, max_results) : Json::object();
}

Json FakeClient::market_summary(const std::string& market) {
  log_research("market_summary " + market);
  return research.market_summary ? research.market_summary(market) : Json::object();
}

Json FakeClient::predefined_screen(const std::string& id, int count) {
  log_research("predefined_screen " + id + " " + std::to_string(count));
  return research.predefined_screen ? research.predefined_screen(id, count) : Json::object();
}

Json FakeClient::screen(const ScreenRequest& request) {
  // For quote_type "EQUITY", offset 0, size 25 and a descending sort on "ticker" this logs "screen
  // EQUITY 0 25 ticker desc". The handler gets the whole request.
  log_research("screen " + request.quote_type + " " + std::to_string(request.offset) + " " +
               std::to_string(request.size) + " " + request.sort_field + (request.ascending ? " asc" : " desc"));
  return research.screen ? research.screen(request) : Json::object();
}

SectorData FakeClient::sector(const std::string& key) {
  log_research("sector " + key);
  return research.sector ? research.sector(key) : SectorData{};
}

}  // namespace priceloom::yahoo
