#pragma once
// The result cache of the web sources' data operations (cached / cached_us).
//  - key: operation name plus its arguments with defaults filled in (a JSON array/object)
//  - lifetime chosen at read time: ttl_market while the market is open, ttl_closed otherwise
//  - errors are never stored; a result for which skip_if answers true is returned, not stored;
//    nor is one built while its call was cut short or met a missing library
//  - concurrent identical calls share one computation
//  - bounded in bytes (each entry's estimated heap footprint; least recently used entries
//    leave first) and in entries; expired entries are swept as new ones come in
#include <any>
#include <atomic>
#include <concepts>
#include <cstddef>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/json.h"

namespace priceloom::cache {

enum class Market { Krx, Us };

struct Lifetimes {
  int ttl_market;  // seconds, while the market is open
  int ttl_closed;  // seconds, otherwise
};

// "Is the market open now?" (the calendar plugs in; until then: closed).
void set_market_open_predicate(Market market, std::function<bool()> is_open);
bool market_open(Market market);

// Estimated heap bytes of a JSON value: its nodes, object members, array slots and text
// storage (the value's own text is several times smaller).
std::size_t json_heap_bytes(const Json& value);

// Heap bytes a value holds beyond its own object. A type of this program kept in the cache adds
// `std::size_t held_bytes(const T&)` beside itself (found by argument lookup): what it holds is
// counted, never guessed.
inline std::size_t held_bytes(const Json& value) { return json_heap_bytes(value) - sizeof(Json); }
std::size_t held_bytes(const std::string& text);
template <class T>
  requires std::is_arithmetic_v<T> || std::is_enum_v<T>
std::size_t held_bytes(const T&) {
  return 0;
}
template <class T>
std::size_t held_bytes(const std::vector<T>& items);
template <class T, class C>
std::size_t held_bytes(const std::set<T, C>& items);
template <class T>
std::size_t held_bytes(const std::optional<T>& value);

template <class T>
std::size_t held_bytes(const std::vector<T>& items) {
  std::size_t total = items.capacity() ? items.capacity() * sizeof(T) + 8 : 0;
  for (const T& item : items) total += held_bytes(item);
  return total;
}
template <class T, class C>
std::size_t held_bytes(const std::set<T, C>& items) {
  // one tree node (three links and a colour) per item
  std::size_t total = 0;
  for (const T& item : items) total += 32 + sizeof(T) + 8 + held_bytes(item);
  return total;
}
template <class T>
std::size_t held_bytes(const std::optional<T>& value) {
  return value ? held_bytes(*value) : 0;
}

// Estimated bytes a cached value holds.
template <class T>
std::size_t footprint(const T& value) {
  return sizeof(T) + held_bytes(value);
}

// Untyped core; use cached_shared<T>() or cached<T>() below. `bytes` estimates a value's
// footprint. The value is built once and never changed after: the cache and every caller
// waiting for the same computation hold that one value.
std::shared_ptr<const std::any> cached_any(std::string_view operation, const Json& arguments, Lifetimes lifetimes,
                                           Market market, const std::function<std::any()>& compute,
                                           const std::function<bool(const std::any&)>& skip_if,
                                           const std::function<std::size_t(const std::any&)>& bytes = {});

// Runs `compute` or answers from the cache, handing out the one shared value (no copy).
template <class T>
std::shared_ptr<const T> cached_shared(std::string_view operation, const Json& arguments, Lifetimes lifetimes,
                                       Market market, const std::function<T()>& compute,
                                       const std::function<bool(const T&)>& skip_if = {}) {
  std::function<bool(const std::any&)> skip;
  if (skip_if) skip = [&skip_if](const std::any& v) { return skip_if(std::any_cast<const T&>(v)); };
  const std::function<std::size_t(const std::any&)> bytes = [](const std::any& v) {
    return footprint(std::any_cast<const T&>(v));
  };
  std::shared_ptr<const std::any> v =
      cached_any(operation, arguments, lifetimes, market, [&compute]() { return std::any(compute()); }, skip, bytes);
  const T* value = std::any_cast<T>(v.get());
  if (!value) throw std::bad_any_cast();  // one operation name used with two value types
  return std::shared_ptr<const T>(std::move(v), value);
}

// Room in the budget of answers in memory for a caller's own copy of `bytes` of a kept value,
// counted until its call is answered (a large copy waits for room as a read does)
void count_copy_for_call(std::size_t bytes);

// Runs `compute` or answers from the cache: the caller's own copy of the value (none when no one
// else holds it: a value not kept that no other caller waited for is handed over). T must be copyable.
template <class T>
T cached(std::string_view operation, const Json& arguments, Lifetimes lifetimes, Market market,
         const std::function<T()>& compute, const std::function<bool(const T&)>& skip_if = {}) {
  std::shared_ptr<const T> shared = cached_shared<T>(operation, arguments, lifetimes, market, compute, skip_if);
  // the cache built the value as a changeable object: its only holder may take it
  if (shared.use_count() == 1) {
    // what a holder that let go read of it comes before this change
    std::atomic_thread_fence(std::memory_order_acquire);
    return std::move(const_cast<T&>(*shared));
  }
  count_copy_for_call(footprint(*shared));
  return *shared;
}

// cached: the KRX market decides the lifetime; cached_us: the US market.
template <class T>
T cached_krx(std::string_view operation, const Json& arguments, Lifetimes lifetimes, const std::function<T()>& compute) {
  return cached<T>(operation, arguments, lifetimes, Market::Krx, compute);
}
template <class T>
T cached_us(std::string_view operation, const Json& arguments, Lifetimes lifetimes, const std::function<T()>& compute,
            const std::function<bool(const T&)>& skip_if = {}) {
  return cached<T>(operation, arguments, lifetimes, Market::Us, compute, skip_if);
}

// Maximum number of entries (default 2048).
void set_capacity(std::size_t entries);
// Maximum estimated bytes of all entries (default: settings::result_cache_mb()). A value
// larger than this alone is handed out and not kept.
void set_byte_capacity(std::size_t bytes);
// Estimated bytes held now.
std::size_t bytes();
// Drops every entry (tests, and a connection change).
void clear();
std::size_t size();
// Callers now waiting for another caller's computation of the same call (tests wait on it).
std::size_t waiting_callers();

}  // namespace priceloom::cache
