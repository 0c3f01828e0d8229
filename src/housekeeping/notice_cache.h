#pragma once
// Pieces shared by the two new-version notices: the local time stamp of their cache files,
// the freshness rule, in-place cache writes and the look-up request.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/http.h"

namespace priceloom::housekeeping::notice_cache {

// A cached look-up is used for 24 hours.
inline constexpr std::chrono::hours kTtl{24};
// Time-out of each look-up request.
inline constexpr std::chrono::milliseconds kTimeout{3000};

// The local date and time as ISO text without a zone: 2026-12-16T22:45:57.123456
// (the fraction left out when it is zero).
std::string local_stamp(const Clock& clock);
// Reads such a text back (date only, minutes, seconds and up to six fraction digits accepted);
// nullopt for anything else, a zone offset included.
std::optional<LocalTime> parse_local_stamp(std::string_view text);
// Whether a look-up made at `checked_at` is still usable now: at most kTtl old, or in the future.
bool fresh(LocalTime checked_at, const Clock& clock);

// Creates the folder with its parents and replaces the file through a temporary (a link at
// its name is replaced, not followed). Errors are swallowed:
// a cache that cannot be written only means a look-up next time.
void write_quietly(const std::filesystem::path& file, std::string_view text);

// One GET of a JSON document with the look-up time-out, no redirects.
http::Request lookup_request(std::string url);

}  // namespace priceloom::housekeeping::notice_cache
