#pragma once
// The result cache of the web sources' data operations (cached / cached_us).
//  - key: operation name plus its arguments with defaults filled in (a JSON array/object)
//  - lifetime chosen at read time: ttl_market while the market is open, ttl_closed otherwise
//  - errors are never stored; a result for which skip_if answers true is returned, not stored
//  - concurrent identical calls share one computation
//  - bounded size (least recently used entries leave first)
#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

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

// Untyped core; use cached<T>() below.
std::any cached_any(std::string_view operation, const Json& arguments, Lifetimes lifetimes, Market market,
                    const std::function<std::any()>& compute, const std::function<bool(const std::any&)>& skip_if);

// Runs `compute` or answers from the cache. T must be copyable.
template <class T>
T cached(std::string_view operation, const Json& arguments, Lifetimes lifetimes, Market market,
         const std::function<T()>& compute, const std::function<bool(const T&)>& skip_if = {}) {
  std::function<bool(const std::any&)> skip;
  if (skip_if) skip = [&skip_if](const std::any& v) { return skip_if(std::any_cast<const T&>(v)); };
  std::any v = cached_any(operation, arguments, lifetimes, market, [&compute]() { return std::any(compute()); }, skip);
  return std::any_cast<T>(std::move(v));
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
// Drops every entry (tests, and a connection change).
void clear();
std::size_t size();

}  // namespace priceloom::cache
