/*
 * Small building blocks for the research operations: null-tolerant reads of JSON mappings, sorting
 * of caught failures, and conversions of lists and table labels. Failures travel as exception_ptr:
 * rethrow_unless_ordinary decides what may escape a step, asking is_source_failure when the caller
 * wants source failures out, and failure_text puts what stayed inside into words.
 */
#include <algorithm>
#include <new>

#include "platform/http.h"
#include "platform/lazy_library.h"
#include "platform/pyjson.h"
#include "platform/pytext.h"
#include "surface/fault_kinds.h"
#include "us/wallst_feed.h"
#include "us/wallst_feed_research_internal.h"

namespace priceloom::us::research {

// The result refers into obj or to one static null, so obj must outlive it; a temporary passed
// here would leave it dangling.
const Json& field(const Json& obj, std::string_view key) {
  static const Json null_value = nullptr;
  if (!obj.is_object()) return null_value;
  auto it = obj.find(std::string(key));
  return it == obj.end() ? null_value : *it;
}

const Json& either(const Json& obj, std::string_view a, std::string_view b) {
  const Json& first = field(obj, a);
  return pytext::truthy(first) ? first : field(obj, b);
}

Json quote_of(const std::string& symbol) {
  Json info = yahoo::client()->quote(symbol);
  return info.is_object() ? info : Json::object();
}

bool known(const Json& info) { return pytext::truthy(field(info, "symbol")); }

bool is_source_failure(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const yahoo::NotFoundError&) {
    // Handlers are tried in order: standing ahead of YahooError, this one settles a not-found
    // answer first.
    return false;
  } catch (const yahoo::YahooError&) {
    return true;
  } catch (const http::TransportError&) {
    return true;
  } catch (...) {
    return false;
  }
}

void rethrow_unless_ordinary(const std::exception_ptr& e, bool sources) {
  try {
    std::rethrow_exception(e);
  } catch (const CancelledError&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw;  // memory running out is no step's own failure: the call fails, nothing is left out quietly
  } catch (const std::exception& caught) {
    // a missing library is no step's own failure either: without it every step needing it fails
    // alike, and the answer left would say "none" where nothing could be read
    if (lazy::library_missing(caught)) throw;
    if (sources && is_source_failure(e)) throw;
  } catch (...) {
    throw;  // not an ordinary failure
  }
}

std::string failure_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& err) {
    return surface::korean_failure_text(err);
  } catch (...) {
    return "unknown error";
  }
}

std::string label_text(const yahoo::Cell& c) {
  if (const auto* s = std::get_if<std::string>(&c)) return *s;
  if (const auto* t = std::get_if<yahoo::Timestamp>(&c)) return t->str();
  return pytext::py_str(yahoo::cell_to_json(c));
}

yahoo::Table keyed(const yahoo::Table& t) {
  return t.rename_columns([](const std::string& l) { return column_key(l); });
}

Json head(const Json& list, std::int64_t n) {
  Json out = Json::array();
  if (!list.is_array()) return out;
  auto total = static_cast<std::int64_t>(list.size());
  // A negative n drops items from the end: of 5 items, n = -2 keeps the first 3, and n = -7 is
  // held at 0 instead of going below it.
  std::int64_t count = n >= 0 ? std::min(n, total) : std::max<std::int64_t>(0, total + n);
  for (std::int64_t i = 0; i < count; ++i) out.push_back(list[static_cast<std::size_t>(i)]);
  return out;
}

Json tail(const Json& list, std::int64_t n) {
  Json out = Json::array();
  if (!list.is_array()) return out;
  auto total = static_cast<std::int64_t>(list.size());
  // Of 5 items, n = 2 starts the copy at index 3; n = -2 gives a count of 3 and starts at index 2,
  // so the first two are dropped.
  std::int64_t count = n >= 0 ? std::min(n, total) : std::max<std::int64_t>(0, total + n);
  for (std::int64_t i = total - count; i < total; ++i) out.push_back(list[static_cast<std::size_t>(i)]);
  return out;
}

}  // namespace priceloom::us::research
