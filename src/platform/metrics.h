#pragma once
// Source-health events: a process-wide sink that never throws into the caller.
#include <functional>
#include <string_view>
#include <vector>

#include "platform/json.h"

namespace priceloom::metrics {

// Records one event: {"source", "kind", then the given fields in order, "at" (UTC ISO)}.
// Never throws.
void record_source_event(std::string_view source, std::string_view kind, const Json& fields = Json::object()) noexcept;

// The most recent events (bounded ring, oldest first).
std::vector<Json> recent_events();
// Tests: replace the sink (nullptr restores the default ring) and clear the ring.
void set_sink(std::function<void(const Json&)> sink);
void clear();

}  // namespace priceloom::metrics
