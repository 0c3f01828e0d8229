#include "platform/cache.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>
#include <thread>

#include "platform/clock.h"
#include "platform/error.h"
#include "support/allocator_measured.h"
#include "support/waiting.h"

namespace priceloom::cache {
namespace {

using namespace std::chrono_literals;

class CacheTest : public ::testing::Test {
 protected:
  std::shared_ptr<FixedClock> clk = std::make_shared<FixedClock>(Instant(Micros(1'760'000'000'000'000)));
  std::atomic<bool> krx_open{false};
  std::atomic<bool> us_open{false};
  std::atomic<int> calls{0};

  void SetUp() override {
    set_clock(clk);
    clear();
    set_capacity(2048);
    set_market_open_predicate(Market::Krx, [this] { return krx_open.load(); });
    set_market_open_predicate(Market::Us, [this] { return us_open.load(); });
  }
  void TearDown() override {
    set_market_open_predicate(Market::Krx, {});
    set_market_open_predicate(Market::Us, {});
    clear();
    set_capacity(2048);
    set_byte_capacity(std::size_t{48} << 20);
    set_clock(nullptr);
  }

  // a cached operation that counts its runs and returns the run number
  int quote(const Json& args, Lifetimes life = {30, 3600}, Market m = Market::Krx) {
    return cached<int>("get_current_price", args, life, m, [this] { return ++calls; });
  }
};

TEST_F(CacheTest, SameArgumentsWithinTheLifetimeAreAnsweredFromTheCache) {
  EXPECT_EQ(quote({{"code", "005930"}}), 1);
  clk->advance(3599s);
  EXPECT_EQ(quote({{"code", "005930"}}), 1);  // market closed: 3600 s
  EXPECT_EQ(quote({{"code", "000660"}}), 2);  // other arguments, other entry
  clk->advance(1s);
  EXPECT_EQ(quote({{"code", "005930"}}), 3);  // expired
  EXPECT_EQ(quote({{"code", "005930"}}), 3);
}

TEST_F(CacheTest, LifetimeIsChosenAtReadTimeByTheRightMarket) {
  krx_open = true;
  EXPECT_EQ(quote({{"code", "A"}}), 1);
  clk->advance(29s);
  EXPECT_EQ(quote({{"code", "A"}}), 1);
  clk->advance(1s);
  EXPECT_EQ(quote({{"code", "A"}}), 2);  // open: 30 s

  // stored while closed, read once the market opened: the open lifetime applies
  krx_open = false;
  EXPECT_EQ(quote({{"code", "B"}}), 3);
  clk->advance(100s);
  EXPECT_EQ(quote({{"code", "B"}}), 3);
  krx_open = true;
  EXPECT_EQ(quote({{"code", "B"}}), 4);

  // the US market decides for the US operations
  krx_open = true;
  us_open = false;
  EXPECT_EQ(quote({{"code", "C"}}, {30, 3600}, Market::Us), 5);
  clk->advance(60s);
  EXPECT_EQ(quote({{"code", "C"}}, {30, 3600}, Market::Us), 5);
  EXPECT_TRUE(market_open(Market::Krx));
  EXPECT_FALSE(market_open(Market::Us));
}

TEST_F(CacheTest, UnknownMarketStateTakesTheOpenLifetime) {
  set_market_open_predicate(Market::Krx, []() -> bool { throw RuntimeError("calendar down"); });
  EXPECT_EQ(quote({{"code", "A"}}), 1);
  clk->advance(31s);
  EXPECT_EQ(quote({{"code", "A"}}), 2);
}

TEST_F(CacheTest, ClosedByDefault) {
  set_market_open_predicate(Market::Krx, {});
  EXPECT_FALSE(market_open(Market::Krx));
}

TEST_F(CacheTest, KeyIsOperationAndCanonicalArguments) {
  auto op = [this](std::string_view name, const Json& args) {
    return cached<int>(name, args, {300, 3600}, Market::Krx, [this] { return ++calls; });
  };
  EXPECT_EQ(op("get_ohlcv", Json::parse(R"({"code": "A", "count": 120, "opt": {"x": 1, "y": 2}})")), 1);
  EXPECT_EQ(op("get_ohlcv", Json::parse(R"({"opt": {"y": 2, "x": 1}, "count": 120, "code": "A"})")), 1);
  EXPECT_EQ(op("get_ohlcv", Json::parse(R"({"code": "A", "count": 120.0, "opt": {"x": 1, "y": 2}})")), 2);
  EXPECT_EQ(op("get_ohlcv", Json::parse(R"({"code": "A", "count": "120", "opt": {"x": 1, "y": 2}})")), 3);
  EXPECT_EQ(op("get_financials", Json::parse(R"({"code": "A", "count": 120, "opt": {"x": 1, "y": 2}})")), 4);
  EXPECT_EQ(op("get_ohlcv", Json::parse(R"(["A", 120])")), 5);
  EXPECT_EQ(op("get_ohlcv", Json::parse(R"([120, "A"])")), 6);
}

TEST_F(CacheTest, StoredResultComesBackAsStored) {
  auto run = [this] {
    return cached<Json>("snapshot", Json::object(), {300, 3600}, Market::Krx, [this] {
      ++calls;
      return Json{{"fetched_at", clk->now().time_since_epoch().count()}, {"rows", Json::array({1, 2})}};
    });
  };
  Json first = run();
  clk->advance(60s);
  EXPECT_EQ(run(), first);
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(CacheTest, ErrorsReachTheCallerAndAreNotStored) {
  auto op = [this](bool fail) {
    return cached<int>("op", {{"x", 1}}, {300, 3600}, Market::Krx, [this, fail]() -> int {
      ++calls;
      if (fail) throw InvalidValueError("잘못된 값이에요.");
      return calls;
    });
  };
  EXPECT_THROW(op(true), InvalidValueError);
  EXPECT_EQ(size(), 0u);
  EXPECT_EQ(op(false), 2);
  EXPECT_EQ(op(true), 2);  // now stored: the failing run is not reached
}

TEST_F(CacheTest, SkipIfResultsAreReturnedButNotStored) {
  auto op = [this] {
    return cached_us<Json>("us_get_price", {{"symbol", "AAPL"}}, {60, 3600}, [this] {
      ++calls;
      return calls < 3 ? Json::array() : Json::array({1});
    }, [](const Json& v) { return v.empty(); });
  };
  EXPECT_EQ(op(), Json::array());
  EXPECT_EQ(op(), Json::array());
  EXPECT_EQ(op(), Json::array({1}));
  EXPECT_EQ(op(), Json::array({1}));
  EXPECT_EQ(calls.load(), 3);
}

// Starts `n` identical calls while the first one's computation is held, then lets it finish.
template <class Compute>
std::vector<std::exception_ptr> run_together(int n, std::atomic<int>& calls, Compute finish) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::exception_ptr> errors(n);
  std::vector<int> values(n);
  auto call = [&](int i) {
    try {
      values[i] = cached<int>("shared", {{"k", 1}}, {300, 3600}, Market::Krx, [&]() -> int {
        std::unique_lock lock(mu);
        ++calls;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        return finish();
      });
    } catch (...) {
      errors[i] = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  threads.emplace_back(call, 0);
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return calls.load() > 0; });
  }
  for (int i = 1; i < n; ++i) threads.emplace_back(call, i);
  // every other caller waits inside the cache for the first one's computation
  EXPECT_TRUE(fixture::wait_until([&] { return waiting_callers() == static_cast<std::size_t>(n - 1); }));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& t : threads) t.join();
  for (int i = 0; i < n; ++i) {
    if (!errors[i]) {
      EXPECT_EQ(values[i], 42);
    }
  }
  return errors;
}

TEST_F(CacheTest, ConcurrentIdenticalCallsComputeOnce) {
  auto errors = run_together(8, calls, [] { return 42; });
  EXPECT_EQ(calls.load(), 1);
  for (auto& e : errors) EXPECT_FALSE(e);
}

TEST_F(CacheTest, ConcurrentIdenticalCallsAllGetTheFailure) {
  auto errors = run_together(6, calls, []() -> int { throw RuntimeError("원천 오류"); });
  EXPECT_EQ(calls.load(), 1);
  for (auto& e : errors) {
    ASSERT_TRUE(e);
    EXPECT_THROW(std::rethrow_exception(e), RuntimeError);
  }
  EXPECT_EQ(size(), 0u);
}

TEST_F(CacheTest, AComputationCallingItselfDoesNotWait) {
  std::function<int(int)> op = [&](int depth) {
    return cached<int>("self", {{"k", 1}}, {300, 3600}, Market::Krx, [&, depth] {
      ++calls;
      return depth == 0 ? op(1) + 1 : 10;
    });
  };
  EXPECT_EQ(op(0), 11);
}

// A value that counts how often it was copied.
struct Counted {
  static inline std::atomic<int> copies{0};
  int v = 0;
  explicit Counted(int value) : v(value) {}
  Counted(const Counted& o) : v(o.v) { ++copies; }
  Counted(Counted&&) noexcept = default;
  Counted& operator=(const Counted& o) {
    v = o.v;
    ++copies;
    return *this;
  }
  Counted& operator=(Counted&&) noexcept = default;
};
std::size_t held_bytes(const Counted&) { return 0; }

TEST_F(CacheTest, TheCacheAndItsCallersShareOneValue) {
  Counted::copies = 0;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  const auto held = [&] {
    return cached_shared<Counted>("shared_value", {{"k", 1}}, {300, 3600}, Market::Krx, [&] {
      std::unique_lock lock(mu);
      ++calls;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      return Counted(7);
    });
  };
  // one computing, the others waiting for it, then one answered from the cache
  std::vector<std::shared_ptr<const Counted>> got(4);
  std::vector<std::thread> threads;
  threads.emplace_back([&] { got[0] = held(); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return calls.load() > 0; });
  }
  for (int i = 1; i < 3; ++i) threads.emplace_back([&, i] { got[i] = held(); });
  ASSERT_TRUE(fixture::wait_until([] { return waiting_callers() == 2; }));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& t : threads) t.join();
  got[3] = held();
  EXPECT_EQ(calls.load(), 1);
  for (const auto& g : got) {
    ASSERT_TRUE(g);
    EXPECT_EQ(g.get(), got[0].get());
    EXPECT_EQ(g->v, 7);
  }
  EXPECT_EQ(Counted::copies.load(), 0);

  // a caller wanting its own value: a copy of what the cache keeps, and none of what it does not
  const auto own = [&](Lifetimes life) {
    return cached<Counted>("own_value", {{"ttl", life.ttl_closed}}, life, Market::Krx, [] { return Counted(8); });
  };
  struct Case {
    const char* name;
    Lifetimes life;
    int copies;
  } cases[] = {{"kept: the caller's copy", {300, 3600}, 1},
               {"answered from the cache: a copy again", {300, 3600}, 1},
               {"not kept (no lifetime): handed over", {0, 0}, 0}};
  for (const Case& c : cases) {
    Counted::copies = 0;
    EXPECT_EQ(own(c.life).v, 8) << c.name;
    EXPECT_EQ(Counted::copies.load(), c.copies) << c.name;
  }
}

TEST_F(CacheTest, LeastRecentlyUsedEntriesLeaveFirst) {
  set_capacity(2);
  EXPECT_EQ(quote({{"c", "a"}}), 1);
  EXPECT_EQ(quote({{"c", "b"}}), 2);
  EXPECT_EQ(quote({{"c", "a"}}), 1);  // a is now the most recent
  EXPECT_EQ(quote({{"c", "c"}}), 3);  // b leaves
  EXPECT_EQ(size(), 2u);
  EXPECT_EQ(quote({{"c", "a"}}), 1);
  EXPECT_EQ(quote({{"c", "b"}}), 4);
  set_capacity(1);
  EXPECT_EQ(size(), 1u);
  clear();
  EXPECT_EQ(size(), 0u);
}

TEST_F(CacheTest, ResultsComputedAcrossAClearAreNotStored) {
  cached<int>("op", Json::object(), {300, 3600}, Market::Krx, [this] {
    clear();  // a connection change while the call runs
    return ++calls;
  });
  EXPECT_EQ(size(), 0u);
}

// Daily bars the way a long price history comes back: one object a day.
Json bars(int days, int seed) {
  Json rows = Json::array();
  for (int i = 0; i < days; ++i)
    rows.push_back(Json{{"date", "2024-01-" + std::to_string(i % 28 + 10)}, {"open", 70000 + seed + i},
                        {"high", 71000.5 + i}, {"low", 69000 + i}, {"close", 70500 + i}, {"volume", 1234567 + i}});
  return Json{{"code", std::to_string(seed)}, {"rows", std::move(rows)}};
}

// Bytes the allocator has handed out, from its heaps and as mapped blocks of their own (a large
// array is one or the other, depending on what the process did before).
std::size_t heap_in_use() {
  const auto info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

TEST_F(CacheTest, EntrySizeIsTheValuesHeapFootprint) {
  SKIP_WHERE_THE_ALLOCATOR_IS_REPLACED();
  // the estimate against what the allocator really handed out for the value, measured on a new
  // thread: its cache of freed blocks starts empty, so blocks other tests freed on this thread
  // are not handed out again unseen (the count takes cached blocks for blocks in use)
  std::thread([] {
    std::free(std::malloc(1));  // the thread's arena and block cache made before the first count
    for (int days : {10, 1000, 20000}) {
      const std::size_t before = heap_in_use();
      auto value = std::make_unique<Json>(bars(days, 1));
      const std::size_t real = heap_in_use() - before;
      const std::size_t estimate = json_heap_bytes(*value);
      EXPECT_GE(estimate, real * 7 / 10) << days << " days: " << estimate << " estimated, " << real << " real";
      EXPECT_LE(estimate, real * 14 / 10) << days << " days: " << estimate << " estimated, " << real << " real";
      // far more than the text: counting the text alone would let the cache grow several-fold
      if (days > 100) {
        EXPECT_GT(estimate, 3 * value->dump().size()) << days;
      }
    }
  }).join();
}

TEST_F(CacheTest, BytesAreBoundedLeastRecentlyUsedFirst) {
  const std::size_t one = footprint(bars(1000, 0));
  set_byte_capacity(one * 3 + one / 2);
  auto history = [this](int seed) {
    return cached<Json>("get_ohlcv", Json{{"code", seed}}, {300, 3600}, Market::Krx, [&] {
      ++calls;
      return bars(1000, seed);
    });
  };
  for (int seed : {1, 2, 3}) history(seed);
  EXPECT_EQ(size(), 3u);
  history(1);  // 1 is now the most recent
  history(4);  // 2 leaves
  EXPECT_EQ(size(), 3u);
  EXPECT_LE(bytes(), one * 3 + one / 2);
  EXPECT_EQ(calls, 4);
  history(1);
  history(3);
  EXPECT_EQ(calls, 4);
  history(2);
  EXPECT_EQ(calls, 5);

  // a value larger than the whole budget is handed out, not kept (and keeps the others)
  const Json big = cached<Json>("get_ohlcv", Json{{"code", 99}}, {300, 3600}, Market::Krx, [] { return bars(5000, 9); });
  EXPECT_EQ(big["rows"].size(), 5000u);
  EXPECT_EQ(size(), 3u);
  set_byte_capacity(0);
  EXPECT_EQ(size(), 0u);
  EXPECT_EQ(bytes(), 0u);
}

TEST_F(CacheTest, ExpiredEntriesAreSweptWhenOthersComeIn) {
  cached<Json>("a", Json::object(), {30, 60}, Market::Krx, [] { return bars(100, 1); });
  cached<Json>("b", Json::object(), {30, 600}, Market::Krx, [] { return bars(100, 2); });
  const std::size_t two = bytes();
  clk->advance(61s);  // a can no longer be served, whatever the market does
  cached<int>("c", Json::object(), {30, 3600}, Market::Krx, [] { return 1; });
  EXPECT_EQ(size(), 2u);
  EXPECT_LT(bytes(), two);
}

// A record of this program's own kept in the cache: counted by what it holds.
struct Screened {
  Json rows;
  std::vector<std::string> codes;
  std::set<std::string> flags;
  bool from_failure = false;
};
std::size_t held_bytes(const Screened& s) {
  return cache::held_bytes(s.rows) + cache::held_bytes(s.codes) + cache::held_bytes(s.flags);
}

TEST_F(CacheTest, RecordsThatAreNotJsonAreCountedByWhatTheyHold) {
  for (int days : {10, 1000}) {
    clear();
    Screened value{bars(days, 3)["rows"], {}, {}};
    for (int i = 0; i < days; ++i) value.codes.push_back("A-LONG-CODE-NAME-" + std::to_string(i));
    for (int i = 0; i < days; ++i) value.flags.insert("FLAG-TEXT-LONGER-THAN-SSO-" + std::to_string(i));
    const std::size_t rows = json_heap_bytes(value.rows);
    cached<Screened>("us_screen", Json{{"days", days}}, {300, 3600}, Market::Us, [&] { return value; });
    EXPECT_EQ(size(), 1u);
    // the rows, every code and flag text with its slot or node
    EXPECT_GE(bytes(), rows + days * (2 * 32 + 32)) << days;
    EXPECT_LE(bytes(), 2 * (rows + days * (4 * 32 + 64)) + 1024) << days;
  }
  // plain values hold nothing beyond themselves; texts their storage
  EXPECT_EQ(footprint(42), sizeof(int));
  EXPECT_EQ(footprint(std::string(1000, 'x')), sizeof(std::string) + 1000 + 1 + 8);
}

TEST_F(CacheTest, EntriesLeaveByTheirOwnLifetimeWhateverTheOrderTheyCameIn) {
  // stored longest-lived first: each leaves when its own lifetime ends, and only then
  for (int life : {600, 60, 300, 120}) cached<int>("op", Json{{"life", life}}, {30, life}, Market::Krx, [&] { return life; });
  EXPECT_EQ(size(), 4u);
  const std::vector<std::pair<std::chrono::seconds, std::size_t>> steps = {{61s, 3u}, {60s, 2u}, {180s, 1u}, {300s, 0u}};
  std::size_t ticks = 0;
  for (const auto& [step, left] : steps) {
    clk->advance(step);
    // a store sweeps; the long-lived ticks themselves stay
    cached<int>("tick", Json{{"n", ++ticks}}, {30, 100000}, Market::Krx, [] { return 0; });
    EXPECT_EQ(size(), left + ticks) << step.count();
  }
}

std::size_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

TEST_F(CacheTest, ManyLargeResultsKeepResidentMemoryBounded) {
  SKIP_WHERE_THE_ALLOCATOR_IS_REPLACED();
  // 40 price histories of 20,000 days each: about 9 MB apiece on the heap, 360 MB if all were kept
  const std::size_t budget = std::size_t{48} << 20;
  set_byte_capacity(budget);
  malloc_trim(0);
  const std::size_t start = resident_bytes();
  ASSERT_GT(start, 0u);
  for (int seed = 0; seed < 40; ++seed) {
    cached<Json>("get_ohlcv", Json{{"code", seed}}, {300, 3600}, Market::Krx, [&] { return bars(20000, seed); });
    ASSERT_LE(bytes(), budget);
  }
  malloc_trim(0);
  const std::size_t grown = resident_bytes() > start ? resident_bytes() - start : 0;
  // the budget, the value being built and the allocator's slack
  EXPECT_LT(grown, budget + (std::size_t{80} << 20)) << "resident memory grew by " << (grown >> 20) << " MB";
}

}  // namespace
}  // namespace priceloom::cache
