#pragma once
// Independent requests of one operation run side by side: order kept, one value or one
// captured exception per item, short-lived threads of its own (no shared pool, so nested
// calls cannot deadlock). The workers carry the tool call's context: once the call is
// cancelled or past its deadline no further item starts (each gets CallStoppedError and is
// noted in the call as skipped, so what was done can go back as a partial result), and the
// outermost fan-out of a call reports its items as the call's progress.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/call_context.h"
#include "platform/lazy_library.h"

namespace priceloom {

namespace detail {
// fan-outs this thread runs inside (only the outermost one reports progress)
inline thread_local int fanout_depth = 0;
// the piece of an outer fan-out this thread works for: set when a nested piece saw the call stop
inline thread_local std::atomic<int>* piece_stopped = nullptr;
}  // namespace detail

template <class T>
struct Outcome {
  std::optional<T> value;
  std::exception_ptr error;
  bool ok() const { return !error; }
  // the value, or the captured exception rethrown
  const T& get() const {
    if (error) std::rethrow_exception(error);
    return *value;
  }
};

// Calls fn(item) for every item with at most `limit` running at once (limit 0 = one thread
// per item). Results in the order of `items`. `fn` is called from several threads at once.
// An item that failed because a library is missing (lazy::library_missing) fails the whole
// call with its error, once every item is done.
template <class Item, class Fn>
auto parallel_map(const std::vector<Item>& items, Fn fn, std::size_t limit = 8)
    -> std::vector<Outcome<std::decay_t<std::invoke_result_t<Fn&, const Item&>>>> {
  using R = std::decay_t<std::invoke_result_t<Fn&, const Item&>>;
  std::vector<Outcome<R>> out(items.size());
  if (items.empty()) return out;
  std::size_t workers = limit == 0 ? items.size() : std::min(limit, items.size());
  std::atomic<std::size_t> next{0};
  CallContext* const call = current_call();
  const bool reports = call && detail::fanout_depth == 0;
  if (reports) call->add_work(items.size());
  std::atomic<int>* const parent_piece = detail::piece_stopped;
  auto work = [&]() {
    CallScope scope(call);
    ++detail::fanout_depth;
    std::atomic<int>* const saved_piece = detail::piece_stopped;
    for (;;) {
      std::size_t i = next.fetch_add(1);
      if (i >= items.size()) break;
      const std::size_t stops_before = stops_seen_on_this_thread();
      std::atomic<int> nested_stops{0};
      detail::piece_stopped = &nested_stops;
      bool stopped = false;
      try {
        if (call) call->check();
        out[i].value.emplace(fn(items[i]));
      } catch (const CallStoppedError&) {
        out[i].error = std::current_exception();
        stopped = true;
      } catch (...) {
        out[i].error = std::current_exception();
      }
      detail::piece_stopped = saved_piece;
      // a piece that saw its call stop (here or in a nested fan-out) is not whole, whatever it
      // returned: the outermost fan-out names it so the framework can say what is missing
      const bool skipped = stopped || nested_stops.load() > 0 || stops_seen_on_this_thread() > stops_before;
      if (skipped) {
        if (reports) {
          if constexpr (std::is_convertible_v<const Item&, const std::string&>)
            call->note_skipped(&static_cast<const std::string&>(items[i]));
          else
            call->note_skipped(nullptr);
        } else if (parent_piece) {
          ++*parent_piece;
        }
      }
      if (reports) call->work_done(1, skipped);
    }
    --detail::fanout_depth;
  };
  // a missing library is no item's own failure: every item needing it fails alike, so the whole
  // fan-out fails with it (its message names the library) rather than answering without them
  auto finish = [&out]() {
    for (const auto& o : out)
      if (lazy::library_missing(o.error)) std::rethrow_exception(o.error);
    return std::move(out);
  };
  if (workers == 1) {
    work();
    return finish();
  }
  std::vector<std::thread> threads;
  threads.reserve(workers - 1);
  for (std::size_t w = 1; w < workers; ++w) {
    // Out of threads: carry on with those already running (and this one); every item is
    // still taken from the shared counter, and no running thread is left unjoined.
    try {
      threads.emplace_back(work);
    } catch (...) {
      break;
    }
  }
  work();
  for (auto& t : threads) t.join();
  return finish();
}

}  // namespace priceloom
