#pragma once
// Helpers shared by the research operations (not part of the module's interface).
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/json.h"
#include "yahoo/client.h"

namespace priceloom::us::research {

// A field of a mapping, null when absent or when the value is no mapping.
const Json& field(const Json& obj, std::string_view key);
// "A, else B": A when truthy, else B as it is (null when absent).
const Json& either(const Json& obj, std::string_view a, std::string_view b);
// The quote dictionary of the symbol read on the client (not the cached raw quote); {} when
// missing. Client failures propagate.
Json quote_of(const std::string& symbol);
// A quote dictionary with a non-empty symbol.
bool known(const Json& info);

// A failure of the source itself: Yahoo's rate limit, an HTTP error answer, an unreadable body or
// no answer at all. A "not found" answer is not one: it means the symbol has no such data.
bool is_source_failure(const std::exception_ptr& e);
// Cancellation, memory running out and a missing library (lazy::library_missing) always pass;
// source failures pass when `sources` is true.
void rethrow_unless_ordinary(const std::exception_ptr& e, bool sources);

// Runs a guarded step: an ordinary failure ends it quietly (returns false). `sources` true lets
// failures of the source through.
template <class Fn>
bool guarded(Fn&& fn, bool sources = false) {
  try {
    fn();
    return true;
  } catch (...) {
    rethrow_unless_ordinary(std::current_exception(), sources);
    return false;
  }
}

// Runs a step and gives its ordinary failure (null when it succeeded).
template <class Fn>
std::exception_ptr attempt(Fn&& fn) {
  try {
    fn();
    return nullptr;
  } catch (...) {
    rethrow_unless_ordinary(std::current_exception(), false);
    return std::current_exception();
  }
}

// The failure's own text (the Korean message of the project's errors).
std::string failure_text(const std::exception_ptr& e);

// Python's str() of a table label.
std::string label_text(const yahoo::Cell& c);
// Column labels through the column-key rule.
yahoo::Table keyed(const yahoo::Table& t);
// list[:n] and pandas tail(n) of a JSON array.
Json head(const Json& list, std::int64_t n);
Json tail(const Json& list, std::int64_t n);

}  // namespace priceloom::us::research
