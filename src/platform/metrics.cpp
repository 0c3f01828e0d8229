/*
 * Builds one JSON event per report and hands it to the installed sink or, without one, to a ring
 * in memory. One mutex guards both the sink and the ring. Events given to a sink do not enter the
 * ring, so recent_events, which copies the ring under the lock, does not show them.
 */
#include "platform/metrics.h"

#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "platform/clock.h"
#include "platform/log.h"

namespace priceloom::metrics {

namespace {

constexpr std::size_t kCapacity = 256;

std::mutex g_mutex;
std::deque<Json> g_ring;
std::function<void(const Json&)> g_sink;

// datetime.isoformat() of an aware UTC moment: microseconds only when not zero
std::string utc_iso(Instant t) {
  const auto day = date::floor<date::days>(t);
  const date::year_month_day ymd(day);
  const date::hh_mm_ss<Micros> tod(t - day);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                tod.hours().count(), tod.minutes().count(), tod.seconds().count());
  // 5000 microseconds past the second gives .005000; a whole second gives no fraction.
  if (tod.subseconds().count() != 0) out += fmt::format(".{:06}", tod.subseconds().count());
  return out + "+00:00";
}

}  // namespace

void record_source_event(std::string_view source, std::string_view kind, const Json& fields) noexcept {
  try {
    Json event = Json::object();
    event["source"] = std::string(source);
    event["kind"] = std::string(kind);
    if (fields.is_object()) {
      for (const auto& [key, value] : fields.items()) {
        // These three keys are set here, so a caller's field of the same name is dropped.
        if (key == "source" || key == "kind" || key == "at") continue;
        event[key] = value;
      }
    }
    event["at"] = utc_iso(clock().now());

    std::function<void(const Json&)> sink;
    {
      std::lock_guard lock(g_mutex);
      if (g_sink) {
        sink = g_sink;
      } else {
        // Added first, then trimmed: the 257th event pushes out the oldest.
        g_ring.push_back(event);
        while (g_ring.size() > kCapacity) g_ring.pop_front();
      }
    }
    // Called on a copy with the lock released, so a sink may call recent_events or set_sink
    // without deadlock.
    if (sink) sink(event);
    log::debug(fmt::format("source event {} {}", source, kind));
  } catch (...) {
    // a health event must never break the operation that reports it
  }
}

std::vector<Json> recent_events() {
  std::lock_guard lock(g_mutex);
  return {g_ring.begin(), g_ring.end()};
}

void set_sink(std::function<void(const Json&)> sink) {
  std::lock_guard lock(g_mutex);
  g_sink = std::move(sink);
}

void clear() {
  std::lock_guard lock(g_mutex);
  g_ring.clear();
}

}  // namespace priceloom::metrics
