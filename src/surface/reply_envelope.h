#pragma once
// The result meta envelope every tool result carries (shared convention of the suite's
// products, versioned by META_VERSION), its text form, and the provider fields merged into
// it when a data provider served the result.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <date/tz.h>

#include "platform/clock.h"
#include "platform/json.h"

namespace priceloom::surface {

inline constexpr int META_VERSION = 4;
inline constexpr std::string_view MARKER_START = "RESULT_META_JSON_START";
inline constexpr std::string_view MARKER_END = "RESULT_META_JSON_END";

inline constexpr std::string_view BASIS_REALTIME = "realtime";
inline constexpr std::string_view BASIS_LAST_CLOSE = "last_close";
inline constexpr std::string_view BASIS_IN_PROGRESS_BAR = "in_progress_bar";
inline constexpr std::string_view BASIS_FILING = "filing";
inline constexpr std::string_view BASIS_AGGREGATE = "aggregate";

inline constexpr std::string_view PRICE_SESSION_REGULAR = "regular";
inline constexpr std::string_view PRICE_SESSION_PRE_MARKET = "pre_market";
inline constexpr std::string_view PRICE_SESSION_AFTER_MARKET = "after_market";
inline constexpr std::string_view PRICE_SESSION_REGULAR_AND_AFTER = "regular_and_after";
inline constexpr std::string_view PRICE_SESSION_UNKNOWN = "unknown";

inline constexpr std::string_view COMPLETE = "complete";
inline constexpr std::string_view PARTIAL = "partial";
inline constexpr std::string_view NONE = "none";

inline constexpr std::string_view EXTENDED_SESSION_WARNING =
    "정규장 밖(애프터마켓·프리마켓) 체결이 들어간 값입니다. 정규장 종가·정규장 등락률과 섞어 말하지 마세요.";
inline constexpr std::string_view IN_PROGRESS_WARNING =
    "장중 조회 — 마지막 봉이 아직 마감되지 않았어요. 이 봉으로 계산한 지표·크로스·신고가 판정은 장 마감 후 달라질 수 있어요.";

inline const std::set<std::string, std::less<>> VALID_BASIS{"realtime", "last_close", "in_progress_bar", "filing",
                                                            "aggregate"};
inline const std::set<std::string, std::less<>> VALID_PRICE_SESSIONS{"regular", "pre_market", "after_market",
                                                                     "regular_and_after", "unknown"};
inline const std::set<std::string, std::less<>> VALID_COMPLETENESS{"complete", "partial", "none"};
inline const std::set<std::string, std::less<>> VALID_COVERAGE_REASONS{
    "server_cap", "pagination",      "source_limit",
    "incomplete_tail", "mixed_periods", "indicator_error",
    "insufficient_post_event_history", "unknown"};

// The market time zone of the envelope (Asia/Seoul).
const date::time_zone* KST();

// A date-time with its zone, or a wall-clock one without zone.
using MetaMoment = std::variant<date::zoned_time<Micros>, LocalTime>;

struct MetaArgs {
  std::string loom{};        // product label, e.g. "PriceLoom"
  std::string data_basis{};  // one of VALID_BASIS
  Json data_as_of = nullptr;  // any date notation (20260813, "2026.08.14", ISO...); null: unknown
  std::optional<std::string> data_period{};
  std::string market = "KR";
  std::optional<std::string> session{};        // market state at the moment of the query
  std::optional<std::string> price_session{};  // one of VALID_PRICE_SESSIONS
  bool is_delayed = false;
  std::string data_completeness = std::string(COMPLETE);
  std::optional<Json> coverage{};  // free-form block; "reason" and "coverage_complete" are checked
  Json entity_info = nullptr;    // from entity()
  std::vector<std::string> warnings{};
  std::optional<MetaMoment> now{};  // the moment of the query; absent: the clock, in KST
};

// Builds the envelope; throws InvalidValueError naming the field on a value outside the convention.
Json build_meta(const MetaArgs& args);

// text, a blank line, MARKER_START, the envelope as one line of sorted JSON, MARKER_END (no final LF).
std::string append_meta(std::string_view text, const Json& meta);

// A validated shallow copy of the coverage block, or nullopt when none was given.
std::optional<Json> validate_coverage(const std::optional<Json>& coverage, std::string_view data_completeness);

// Any date notation to YYYY-MM-DD from its first eight digits; null when unreadable. Never throws.
Json normalize_day(const Json& value);

// The viewer block ({"tz", "utc_offset", "local_date"}) when the viewer's UTC offset differs
// from KST's; absent `local` means the clock's present time in the viewer's zone.
std::optional<Json> viewer_tz(const std::optional<MetaMoment>& local = std::nullopt);

struct EntityArgs {
  std::optional<std::string> stock_code{};
  std::optional<std::string> corp_code{};
  std::optional<std::string> name{};
};
// {"stock_code", "corp_code", "name"} with the given non-empty ones, trimmed; null when none.
Json entity(const EntityArgs& args);

// Provider fields
inline const std::vector<std::string> PROVIDER_STATUSES{
    "ok",           "not_configured",       "credential_invalid", "authentication_failed",
    "permission_denied", "rate_limited",    "provider_unavailable", "source_parse_error",
    "entity_not_found",  "no_session",      "partial",            "unsupported"};
inline const std::vector<std::string> PROVIDER_EXTENSION_FIELDS{
    "provider",          "provider_status",    "provider_profile", "requested_source",   "selection_reason",
    "fallback_used",     "fallback_from",      "venue",            "timezone",           "requested_interval",
    "source_interval",   "aggregation_method", "adjustment_basis", "data_as_of_timestamp", "primary_provider"};

struct ProviderArgs {
  std::string provider{};
  std::string provider_status{};  // one of PROVIDER_STATUSES
  std::optional<std::string> provider_profile{};
  std::optional<std::string> requested_source{};
  std::optional<std::string> selection_reason{};
  bool fallback_used = false;
  std::optional<std::string> fallback_from{};
  std::optional<std::string> venue{};
  std::optional<std::string> timezone{};
  std::optional<std::string> requested_interval{};
  std::optional<std::string> source_interval{};
  std::optional<std::string> aggregation_method{};
  std::optional<std::string> adjustment_basis{};
  std::optional<std::string> data_as_of_timestamp{};  // ISO 8601 with a UTC offset
  std::optional<std::string> primary_provider{};
};

// The provider fields to merge into an envelope; throws InvalidValueError on an unknown status
// or a timestamp that is unreadable or has no offset.
Json provider_extension(const ProviderArgs& args);

// How an ISO 8601 date-time text reads.
enum class IsoRead { Unreadable, WithoutOffset, WithOffset };
IsoRead read_iso_datetime(std::string_view text);

}  // namespace priceloom::surface
