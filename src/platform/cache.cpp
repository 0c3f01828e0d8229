#include "platform/cache.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/call_context.h"
#include "platform/clock.h"
#include "platform/http.h"
#include "platform/log.h"
#include "platform/settings.h"

namespace priceloom::cache {
namespace {

// A copy of the value with object keys sorted at every level, so argument order does not
// change the key.
Json sorted_copy(const Json& v) {
  if (v.is_object()) {
    std::vector<std::pair<std::string, const Json*>> members;
    members.reserve(v.size());
    for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(it.key(), &it.value());
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Json out = Json::object();
    for (const auto& [k, p] : members) out[k] = sorted_copy(*p);
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(sorted_copy(e));
    return out;
  }
  return v;
}

std::string make_key(std::string_view operation, const Json& arguments) {
  std::string key(operation);
  key += '\x1f';
  // ints and floats stay apart in this text (1 and 1.0 are different arguments)
  key += sorted_copy(arguments).dump(-1, ' ', false, Json::error_handler_t::replace);
  return key;
}

// the one value the cache and the callers share
using Shared = std::shared_ptr<const std::any>;

struct Flight {
  bool done = false;
  Shared value;
  std::exception_ptr error;
  std::thread::id leader;
  std::uint64_t generation = 0;
  bool cut_short = false;  // the leader's call stopped half-way
  bool met_missing_library = false;  // the leader's call met a missing library while computing it
  std::condition_variable cv;
};

struct Entry {
  Shared value;
  MonoTime stored_at;
  std::size_t bytes = 0;
  std::list<std::string>::iterator lru_pos;
  std::multimap<MonoTime, std::string>::iterator expiry_pos;
};

// what one heap block costs beyond its payload (allocator header and rounding)
constexpr std::size_t kBlockOverhead = 8;

std::size_t text_heap_bytes(const std::string& text) {
  // short texts live inside the string object itself
  return text.capacity() > 15 ? text.capacity() + 1 + kBlockOverhead : 0;
}

std::size_t node_heap_bytes(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      // the map object, then per member a tree node holding the key and the value
      std::size_t total = sizeof(Json::object_t) + kBlockOverhead;
      for (const auto& [key, member] : v.get_ref<const Json::object_t&>())
        total += 32 + sizeof(std::string) + sizeof(Json) + kBlockOverhead + text_heap_bytes(key) +
                 node_heap_bytes(member);
      return total;
    }
    case Json::value_t::array: {
      const auto& items = v.get_ref<const Json::array_t&>();
      std::size_t total = sizeof(Json::array_t) + kBlockOverhead + items.capacity() * sizeof(Json) + kBlockOverhead;
      for (const auto& item : items) total += node_heap_bytes(item);
      return total;
    }
    case Json::value_t::string:
      return sizeof(std::string) + kBlockOverhead + text_heap_bytes(v.get_ref<const std::string&>());
    case Json::value_t::binary:
      return sizeof(Json::binary_t) + kBlockOverhead + v.get_binary().capacity();
    default:
      return 0;
  }
}

struct State {
  std::mutex mu;
  std::unordered_map<std::string, Entry> entries;
  std::list<std::string> lru;  // most recently used first
  // keys by the time past which they can never be served again, soonest first: a store removes
  // only what has expired instead of walking every entry
  std::multimap<MonoTime, std::string> expiry;
  std::unordered_map<std::string, std::shared_ptr<Flight>> in_flight;
  std::size_t capacity = 2048;
  std::size_t byte_capacity = static_cast<std::size_t>(settings::result_cache_mb()) << 20;
  std::size_t bytes = 0;
  std::uint64_t generation = 0;  // moves on clear(): results computed before it are not stored
  std::size_t waiting = 0;       // callers inside a wait for another's computation
  std::function<bool()> krx_open;
  std::function<bool()> us_open;

  // Values leave through `dropped`, which the caller lets go of after unlocking: the last
  // holder of a large value frees it without keeping every other caller waiting.
  void erase(std::unordered_map<std::string, Entry>::iterator it, std::vector<Shared>& dropped) {
    dropped.push_back(std::move(it->second.value));
    bytes -= it->second.bytes;
    lru.erase(it->second.lru_pos);
    expiry.erase(it->second.expiry_pos);
    entries.erase(it);
  }
  void trim(std::vector<Shared>& dropped) {
    while ((entries.size() > capacity || bytes > byte_capacity) && !lru.empty())
      erase(entries.find(lru.back()), dropped);
  }
  // entries past their longest lifetime can never be served again
  void sweep(MonoTime now, std::vector<Shared>& dropped) {
    while (!expiry.empty() && expiry.begin()->first <= now) erase(entries.find(expiry.begin()->second), dropped);
  }
};

State& state() {
  static State s;
  return s;
}

}  // namespace

void set_market_open_predicate(Market market, std::function<bool()> is_open) {
  State& s = state();
  std::lock_guard lock(s.mu);
  (market == Market::Krx ? s.krx_open : s.us_open) = std::move(is_open);
}

bool market_open(Market market) {
  State& s = state();
  std::function<bool()> predicate;
  {
    std::lock_guard lock(s.mu);
    predicate = market == Market::Krx ? s.krx_open : s.us_open;
  }
  if (!predicate) return false;
  return predicate();  // called unlocked: the calendar may take its own locks
}

Shared cached_any(std::string_view operation, const Json& arguments, Lifetimes lifetimes, Market market,
                  const std::function<std::any()>& compute, const std::function<bool(const std::any&)>& skip_if,
                  const std::function<std::size_t(const std::any&)>& bytes) {
  State& s = state();
  const std::string key = make_key(operation, arguments);
  int ttl_seconds;
  try {
    ttl_seconds = market_open(market) ? lifetimes.ttl_market : lifetimes.ttl_closed;
  } catch (const std::exception& e) {
    // an unknown market state must not fail the call: take the shorter, open-market lifetime
    log::warning(std::string("market state unknown for the cache: ") + e.what());
    ttl_seconds = lifetimes.ttl_market;
  }
  const auto ttl = std::chrono::seconds(std::max(0, ttl_seconds));

  std::vector<Shared> dropped;  // declared before each lock: let go of after it
  std::shared_ptr<Flight> flight;
  {
    std::unique_lock lock(s.mu);
    if (auto it = s.entries.find(key); it != s.entries.end()) {
      if (clock().monotonic() - it->second.stored_at < ttl) {
        s.lru.splice(s.lru.begin(), s.lru, it->second.lru_pos);
        return it->second.value;
      }
      s.erase(it, dropped);
    }
    if (auto f = s.in_flight.find(key); f != s.in_flight.end()) {
      std::shared_ptr<Flight> shared = f->second;
      if (shared->leader != std::this_thread::get_id()) {
        // the same call is being computed: wait for its outcome instead of computing again
        ++s.waiting;
        shared->cv.wait(lock, [&] { return shared->done; });
        --s.waiting;
        if (shared->cut_short || shared->met_missing_library) {
          // the other call was stopped half-way, or met a missing library (which its value may
          // lack, as only its own answer says): its outcome is not this call's answer
          lock.unlock();
          return cached_any(operation, arguments, lifetimes, market, compute, skip_if, bytes);
        }
        if (shared->error) std::rethrow_exception(shared->error);
        return shared->value;
      }
      // the computation calls itself with the same arguments: waiting would never end
      lock.unlock();
      return std::make_shared<std::any>(compute());
    }
    flight = std::make_shared<Flight>();
    flight->leader = std::this_thread::get_id();
    flight->generation = s.generation;
    s.in_flight.emplace(key, flight);
  }
  dropped.clear();  // an expired value goes before the new one is computed

  Shared value;
  std::exception_ptr error;
  bool store = false;
  std::size_t value_bytes = 0;
  const std::size_t missing_before = current_call_missing_library_notes();
  try {
    value = std::make_shared<std::any>(compute());
    store = ttl.count() > 0 && !(skip_if && skip_if(*value));
    if (store) value_bytes = key.size() + sizeof(Entry) + 2 * kBlockOverhead + (bytes ? bytes(*value) : 1024);
  } catch (...) {
    error = std::current_exception();
  }

  // a call stopped half-way (cancel or deadline) may hold a partial value: never keep it
  const bool cut_short = current_call_cut_short();
  // nor one built while a library was missing: a step may have gone without it, and a later
  // call served from here would never say so
  const bool met_missing_library = current_call_missing_library_notes() != missing_before;
  std::lock_guard lock(s.mu);
  if (!error && store && !cut_short && !met_missing_library && s.capacity > 0 && value_bytes <= s.byte_capacity &&
      flight->generation == s.generation) {
    const MonoTime now = clock().monotonic();
    if (auto it = s.entries.find(key); it != s.entries.end()) s.erase(it, dropped);
    s.sweep(now, dropped);
    s.lru.push_front(key);
    // past its longest lifetime an entry is expired whatever the market does
    const auto longest = std::chrono::seconds(std::max({0, lifetimes.ttl_market, lifetimes.ttl_closed}));
    const auto expires = s.expiry.emplace(now + longest, key);
    s.entries.emplace(key, Entry{value, now, value_bytes, s.lru.begin(), expires});
    s.bytes += value_bytes;
    s.trim(dropped);
  }
  flight->done = true;
  flight->value = value;
  flight->error = error;
  flight->cut_short = cut_short;
  flight->met_missing_library = met_missing_library;
  s.in_flight.erase(key);
  flight->cv.notify_all();
  if (error) std::rethrow_exception(error);
  return value;
}

void set_capacity(std::size_t entries) {
  State& s = state();
  std::vector<Shared> dropped;
  std::lock_guard lock(s.mu);
  s.capacity = entries;
  s.trim(dropped);
}

void set_byte_capacity(std::size_t bytes) {
  State& s = state();
  std::vector<Shared> dropped;
  std::lock_guard lock(s.mu);
  s.byte_capacity = bytes;
  s.trim(dropped);
}

std::size_t bytes() {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.bytes;
}

std::size_t json_heap_bytes(const Json& value) { return sizeof(Json) + node_heap_bytes(value); }

void count_copy_for_call(std::size_t bytes) {
  if (!current_call()) return;  // counted for no one: nothing to keep it for
  http::BudgetClaim copy(bytes, "a copy of a kept result");
  copy.keep_for_call();
}

std::size_t held_bytes(const std::string& text) { return text_heap_bytes(text); }

void clear() {
  State& s = state();
  std::unordered_map<std::string, Entry> dropped;
  std::lock_guard lock(s.mu);
  dropped.swap(s.entries);
  s.lru.clear();
  s.expiry.clear();
  s.bytes = 0;
  ++s.generation;
}

std::size_t size() {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.entries.size();
}

std::size_t waiting_callers() {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.waiting;
}

}  // namespace priceloom::cache
