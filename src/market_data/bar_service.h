#pragma once
// The bar path the get_bars tool calls: which source serves a request (chosen once, before
// anything is fetched, never retried elsewhere), the pinned broker's one-minute session in the
// memory and disk caches, the generation re-check, session-safe resampling and the newest
// `row_limit` bars.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bars/cache.h"
#include "bars/records.h"
#include "market_data/runtime.h"
#include "connections/registry.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/json.h"

namespace priceloom::market_data {

using bars::BarDataset;
using bars::BarProvider;
using bars::DEFAULT_MAX_TOTAL_BYTES;
using bars::MemoryBarCache;
using bars::ProviderCache;
using calendar::Moment;
using connections::Home;
using connections::ProviderRegistry;
using connections::registry;

// "1m" … "60m", then "1d", "1wk", "1mo"
const std::vector<std::string>& bar_intervals();
// "auto", "kis", "kiwoom", "toss", "hanweb", "yahoo"
const std::vector<std::string>& bar_sources();
bool is_intraday_interval(std::string_view interval);

// A request the bar path refuses, or a fetch that failed before the first bar. The message is
// Korean and holds no secret.
class BarServiceError : public Error {
 public:
  BarServiceError(std::string provider_status, std::string message, std::optional<std::string> provider = std::nullopt,
                  std::optional<std::string> error_code = std::nullopt);
  std::string_view type_name() const noexcept override { return "BarServiceError"; }
  const std::string& provider_status() const noexcept { return provider_status_; }
  const std::optional<std::string>& provider() const noexcept { return provider_; }
  const std::optional<std::string>& error_code() const noexcept { return error_code_; }

 private:
  std::string provider_status_;
  std::optional<std::string> provider_;
  std::optional<std::string> error_code_;
};

struct BarQuery {
  std::string symbol;
  std::string market;    // "KR" or "US"
  std::string interval;  // one of bar_intervals()
  std::optional<Day> trading_date;
  std::optional<std::string> venue;  // "NYS", "NAS", "AMS"
  std::string source = "auto";
  std::int64_t row_limit = 120;
};

// The source a request goes to and why.
struct BarChoice {
  std::string source;  // a provider id: "kis", "kiwoom", "toss", "hanweb" or "yahoo"
  std::string selection_reason;
  bool operator==(const BarChoice&) const = default;
};

// The choice table of the data-source modes: a pure function of the request and one snapshot.
// Throws BarServiceError with the refusal. Credentials are not looked at here (pinning does).
BarChoice choose_bar_source(const BarQuery& query, const ProviderSnapshot& snapshot,
                            const ProviderRegistry& reg = registry());

// A symbol some source could know: 1 to MAX_SYMBOL_LENGTH printable ASCII characters (inner
// spaces allowed). Throws InvalidValueError with a Korean text about the symbol otherwise.
inline constexpr std::size_t MAX_SYMBOL_LENGTH = 20;
void check_bar_symbol(const std::string& symbol);

// A US request served by KIS or Kiwoom must name its exchange (it is never guessed); throws
// InvalidValueError with that broker's own refusal text. Other providers need none.
void check_us_venue(const std::string& provider, const std::string& symbol, const std::optional<std::string>& venue);

struct BarResult {
  BarDataset dataset;  // at most row_limit bars, oldest first
  BarChoice choice;
  std::string requested_source;
  std::optional<std::string> primary_provider;
  std::optional<Day> trading_date;  // the session fetched (minute bars), or the request's
  bool last_bar_in_progress = false;
  bool complete = true;  // coverage says paging ended normally
  bool from_cache = false;
};

struct BarServiceOptions {
  Home home;                                    // nullopt: the product home (disk cache)
  const ProviderRegistry* registry = nullptr;   // nullptr: the product catalogue
  std::shared_ptr<const Clock> clock;           // nullptr: the process clock
  std::shared_ptr<const BarProvider> hanweb;    // nullptr: the portal adapter
  std::shared_ptr<const BarProvider> yahoo;     // nullptr: the Yahoo adapter
  std::int64_t cache_max_bytes = DEFAULT_MAX_TOTAL_BYTES;
};

// rows asked of a broker for a day without a session window: more than any session holds
inline constexpr std::int64_t SESSION_ROW_LIMIT = 2000;

class BarService {
 public:
  explicit BarService(std::shared_ptr<ProviderRuntimeInterface> runtime, BarServiceOptions options = {});

  // Blocking. Refusals and failures before the first bar throw (BarServiceError, the
  // adapters' InvalidValueError, a source's own error); a partial dataset is a result.
  BarResult get_bars(const BarQuery& query);

  // the market's latest day whose regular session has opened by `now`
  static Day default_trading_date(std::string_view market, const Moment& now);

 private:
  BarResult from_broker(const BarQuery& query, const BarChoice& choice, const ProviderSnapshot& snapshot,
                        const ClientSet& set, Day day);
  BarResult from_web(const BarQuery& query, const BarChoice& choice, std::optional<Day> day);
  // the whole session the disk cache keeps under `key`, read row by row; nullopt for none
  std::optional<BarDataset> stored_session(const Json& key, const std::string& market);
  Moment now() const;

  std::shared_ptr<ProviderRuntimeInterface> runtime_;
  const ProviderRegistry* reg_;
  std::shared_ptr<const Clock> clock_;
  std::shared_ptr<const BarProvider> hanweb_;
  std::shared_ptr<const BarProvider> yahoo_;

  std::mutex memory_mu_;
  MemoryBarCache<std::shared_ptr<const BarDataset>, std::uint64_t> memory_;
  std::mutex disk_mu_;
  ProviderCache disk_;
};

// A dataset as the disk cache keeps it (prices as exact texts), and back; nullopt for a
// payload that is not one.
Json dataset_to_payload(const BarDataset& dataset);
std::optional<BarDataset> dataset_from_payload(const Json& payload);

}  // namespace priceloom::market_data
