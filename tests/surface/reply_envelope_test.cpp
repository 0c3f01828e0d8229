/*
 * Checks the metadata block attached to replies: how it is assembled and validated, how dates and
 * timestamps are read, and how the block is written behind the reply text. The fixture sets a
 * fixed clock that supplies both the current instant and the viewer's time zone, and tests switch
 * zones by replacing it. Most expectations compare dumped JSON or whole error messages, so key
 * order and wording are part of what is pinned. The clock is global and is reset after each
 * fixture test; the plain tests at the end set no clock.
 */
#include "surface/reply_envelope.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/pyjson.h"

namespace priceloom::surface {
namespace {

using namespace std::chrono_literals;

// 2026-08-15 14:03:05.7 in Seoul
Instant saturday() { return date::sys_days{date::year{2026} / 8 / 15} + 5h + 3min + 5s + 700ms; }

class Envelope : public ::testing::Test {
 protected:
  // The zone is the viewer's, not the market's. Calling this again within a test replaces the
  // clock set up earlier, and with no second argument it goes back to the Saturday instant.
  void use_viewer(const char* zone_name, Instant now = saturday()) {
    set_clock(std::make_shared<FixedClock>(now, zone(zone_name)));
  }
  void SetUp() override { use_viewer("Asia/Seoul"); }
  void TearDown() override { set_clock(nullptr); }
};

// Returns the message of the refusal so that tests can compare it. Another exception type is not
// caught and fails the test, and "<accepted>" marks a call that raised nothing.
std::string invalid_value(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const InvalidValueError& e) {
    return e.message();
  }
  return "<accepted>";
}

// Unset values are not all handled alike: data_as_of stays as null and warnings as an empty list,
// while optional keys are left out. The 0.7 seconds of the clock are dropped from as_of. No viewer
// block appears because the viewer is in Seoul too.
TEST_F(Envelope, MinimalCallHasTheNineKeys) {
  const Json meta = build_meta({.loom = "PriceLoom", .data_basis = "last_close"});
  EXPECT_EQ(meta.dump(),
            R"({"meta_v":4,"loom":"PriceLoom","as_of":"2026-08-15T14:03:05+09:00","data_as_of":null,)"
            R"("data_basis":"last_close","market":"KR","is_delayed":false,"data_completeness":"complete","warnings":[]})");
}

// The designated initialisers follow the declaration order of the struct, not the order of the
// output keys, which is what this test pins. An integer date is normalised to ISO form, the stock
// code is trimmed, and an empty coverage object is kept because it was given.
TEST_F(Envelope, OptionalKeysInOrder) {
  const Json meta = build_meta({.loom = "PriceLoom",
                                .data_basis = "realtime",
                                .data_as_of = 20260814,
                                .data_period = "1d",
                                .session = "closed_weekend",
                                .price_session = "regular",
                                .coverage = Json::object(),
                                .entity_info = entity({.stock_code = " 005930 ", .name = "삼성전자"})});
  std::vector<std::string> keys;
  for (auto it = meta.begin(); it != meta.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ::testing::ElementsAre("meta_v", "loom", "as_of", "data_as_of", "data_basis", "market",
                                           "is_delayed", "data_completeness", "warnings", "data_period", "coverage",
                                           "session", "price_session", "entity"));
  EXPECT_EQ(meta["data_as_of"], "2026-08-14");
  EXPECT_EQ(meta["coverage"], Json::object());
  EXPECT_EQ(meta["entity"].dump(), R"({"stock_code":"005930","name":"삼성전자"})");
  EXPECT_EQ(meta["warnings"], Json::array());
}

// Generated warnings go first, the extended-session one ahead of the in-progress one, followed by
// the caller's. If the caller already supplies a generated warning it keeps the caller's position
// and is not repeated, so {"x", prog} becomes ext, "x", prog.
TEST_F(Envelope, WarningsOrder) {
  auto warnings = [](std::vector<std::string> given, std::optional<std::string> session) {
    return build_meta({.loom = "PriceLoom", .data_basis = "in_progress_bar", .price_session = session,
                       .warnings = std::move(given)})["warnings"];
  };
  const std::string ext(EXTENDED_SESSION_WARNING), prog(IN_PROGRESS_WARNING);
  EXPECT_EQ(warnings({"x"}, "after_market"), Json({ext, prog, "x"}));
  EXPECT_EQ(warnings({"x", prog}, "after_market"), Json({ext, "x", prog}));
  EXPECT_EQ(warnings({}, "regular"), Json({prog}));
  EXPECT_EQ(warnings({}, std::nullopt), Json({prog}));
  // An unknown price session adds no warning, whereas one that includes after-hours trades does,
  // even in combination with the regular session.
  EXPECT_EQ(build_meta({.loom = "L", .data_basis = "last_close", .price_session = "unknown"})["warnings"],
            Json::array());
  EXPECT_EQ(build_meta({.loom = "L", .data_basis = "last_close", .price_session = "regular_and_after"})["warnings"],
            Json({ext}));
}

TEST_F(Envelope, RefusesValuesOutsideTheConvention) {
  EXPECT_EQ(invalid_value([] { build_meta({.loom = "L", .data_basis = "live"}); }),
            "data_basis 미정의 값: 'live' (허용: ['aggregate', 'filing', 'in_progress_bar', 'last_close', 'realtime'])");
  EXPECT_EQ(invalid_value([] { build_meta({.loom = "L", .data_basis = "realtime", .data_completeness = "full"}); }),
            "data_completeness 미정의 값: 'full'");
  // An empty string counts as a given value and is checked; leaving the session out is the way to
  // say nothing.
  EXPECT_EQ(invalid_value([] { build_meta({.loom = "L", .data_basis = "realtime", .price_session = ""}); }),
            "price_session 미정의 값: '' (허용: ['after_market', 'pre_market', 'regular', 'regular_and_after', "
            "'unknown'])");
  EXPECT_EQ(invalid_value([] {
              build_meta({.loom = "L", .data_basis = "realtime", .coverage = Json{{"reason", "timeout"}}});
            }),
            "coverage reason 미정의 값: 'timeout' (허용: ['incomplete_tail', 'indicator_error', "
            "'insufficient_post_event_history', 'mixed_periods', 'pagination', 'server_cap', 'source_limit', "
            "'unknown'])");
  // The completeness is left at its default of "complete" here, so stating incomplete coverage
  // without also lowering it is a contradiction and is refused.
  EXPECT_EQ(invalid_value([] {
              build_meta({.loom = "L", .data_basis = "realtime", .coverage = Json{{"coverage_complete", false}}});
            }),
            "coverage_complete=false이면 data_completeness=complete일 수 없습니다.");
  // the first fault in step order is the one reported
  EXPECT_THAT(invalid_value([] { build_meta({.loom = "L", .data_basis = "x", .data_completeness = "y"}); }),
              ::testing::StartsWith("data_basis"));
}

// Incomplete coverage passes once the completeness is "partial", and the nested request data comes
// through unchanged.
TEST_F(Envelope, CoverageChecks) {
  const Json partial = build_meta({.loom = "L",
                                   .data_basis = "last_close",
                                   .data_completeness = "partial",
                                   .coverage = Json{{"requested", {{"unit", "day"}, {"value", 60}}},
                                                    {"coverage_complete", false},
                                                    {"reason", "unknown"}}});
  EXPECT_EQ(partial["coverage"]["requested"]["value"], 60);
  // Just a literal boolean false contradicts "complete". Null, 0 and the text "false" are not
  // converted to booleans, so they pass.
  for (const Json& flag : {Json(true), Json(nullptr), Json(0), Json("false")})
    EXPECT_NO_THROW(validate_coverage(Json{{"coverage_complete", flag}}, "complete")) << flag.dump();
  EXPECT_FALSE(validate_coverage(std::nullopt, "complete").has_value());
  // A null reason is treated as no reason and is not looked up among the allowed values.
  EXPECT_NO_THROW(validate_coverage(Json{{"reason", nullptr}}, "complete"));
}

TEST(NormalizeDay, Table) {
  // The rows fit one reading: keep the digits, take the first eight and require a real calendar
  // day. So "2026081412" and a full timestamp both give 2026-08-14, while "2026-8-14" leaves just
  // seven digits and gives null. February 29 passes in 2028, a leap year. Bad input gives null,
  // not an exception.
  const std::pair<Json, Json> cases[] = {
      {20260813, "2026-08-13"},
      {"20260813", "2026-08-13"},
      {"2026.08.14", "2026-08-14"},
      {"2026-08-14T09:00:00+09:00", "2026-08-14"},
      {"2026-8-14", nullptr},
      {"20261301", nullptr},
      {"2026-02-30", nullptr},
      {"2028-02-29", "2028-02-29"},
      {"00000101", nullptr},
      {"", nullptr},
      {"   ", nullptr},
      {nullptr, nullptr},
      {0, nullptr},
      {false, nullptr},
      {"2026081412", "2026-08-14"},
      {" 2026년 08월 14일 ", "2026-08-14"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_day(in), out) << in.dump();
}

TEST_F(Envelope, ViewerBlock) {
  // an evening in Los Angeles is already the next day in Seoul
  use_viewer("America/Los_Angeles", date::sys_days{date::year{2026} / 8 / 15} + 2h);
  const Json meta = build_meta({.loom = "PriceLoom", .data_basis = "last_close"});
  EXPECT_EQ(meta["as_of"], "2026-08-15T11:00:00+09:00");
  EXPECT_EQ(meta["viewer_tz"].dump(), R"({"tz":"PDT","utc_offset":"-0700","local_date":"2026-08-14"})");

  // Tokyo shares Seoul's +09:00 offset, so no viewer block is made even though the zone name
  // differs.
  use_viewer("Asia/Tokyo");
  EXPECT_FALSE(viewer_tz().has_value());
  EXPECT_FALSE(build_meta({.loom = "L", .data_basis = "last_close"}).contains("viewer_tz"));

  use_viewer("Asia/Kolkata");
  EXPECT_EQ((*viewer_tz())["utc_offset"], "+0530");

  // A moment without a zone still yields a block: its zone and offset are empty text and its local
  // date is used as it stands.
  const auto naive = viewer_tz(MetaMoment{LocalTime{date::local_days{date::year{2026} / 8 / 14} + 20h}});
  ASSERT_TRUE(naive.has_value());
  EXPECT_EQ(naive->dump(), R"({"tz":"","utc_offset":"","local_date":"2026-08-14"})");
}

TEST_F(Envelope, GivenNowSetsAsOfOnly) {
  use_viewer("America/New_York");
  const auto ny = date::zoned_time<Micros>(zone("America/New_York"), saturday());
  // A zoned moment keeps its own offset in as_of instead of being converted to Seoul: 05:03:05 UTC
  // is 01:03:05 at -04:00.
  Json meta = build_meta({.loom = "L", .data_basis = "last_close", .now = MetaMoment{ny}});
  EXPECT_EQ(meta["as_of"], "2026-08-15T01:03:05-04:00");
  EXPECT_EQ(meta["viewer_tz"]["utc_offset"], "-0400");
  // Without a zone, as_of carries no offset. The 999 ms are cut off, not rounded up to the next
  // second.
  meta = build_meta({.loom = "L",
                     .data_basis = "last_close",
                     .now = MetaMoment{LocalTime{date::local_days{date::year{2026} / 1 / 2} + 3h + 4min + 5s + 999ms}}});
  EXPECT_EQ(meta["as_of"], "2026-01-02T03:04:05");
}

TEST(Entity, Forms) {
  EXPECT_TRUE(entity({}).is_null());
  EXPECT_TRUE(entity({.stock_code = "", .corp_code = "", .name = ""}).is_null());
  // Emptiness is decided before trimming: a name of spaces is not empty, so its key is kept and
  // its value then becomes "". An empty string, by contrast, leaves its key out.
  EXPECT_EQ(entity({.corp_code = "00126380", .name = "   "}).dump(), R"({"corp_code":"00126380","name":""})");
}

// Written into text, the block has its keys sorted at both levels, so entity lists name before
// stock_code, unlike the insertion order that dump shows elsewhere. It also puts a space after
// colons and commas and keeps Korean unescaped. A blank line and the start and end markers set it
// apart from the reply, so a change to any of these alters what a reader of the markers gets.
TEST_F(Envelope, AppendMetaGolden) {
  const Json meta = build_meta({.loom = "PriceLoom",
                                .data_basis = "in_progress_bar",
                                .data_as_of = "20260814",
                                .price_session = "after_market",
                                .entity_info = entity({.stock_code = "005930", .name = "삼성전자"})});
  const std::string text = append_meta("삼성전자 현재가 70,000원", meta);
  EXPECT_EQ(text,
            "삼성전자 현재가 70,000원\n\nRESULT_META_JSON_START\n"
            R"({"as_of": "2026-08-15T14:03:05+09:00", "data_as_of": "2026-08-14", "data_basis": "in_progress_bar", )"
            R"("data_completeness": "complete", "entity": {"name": "삼성전자", "stock_code": "005930"}, )"
            R"("is_delayed": false, "loom": "PriceLoom", "market": "KR", "meta_v": 4, "price_session": "after_market", )"
            R"("warnings": ["정규장 밖(애프터마켓·프리마켓) 체결이 들어간 값입니다. 정규장 종가·정규장 등락률과 섞어 말하지 마세요.", )"
            R"("장중 조회 — 마지막 봉이 아직 마감되지 않았어요. 이 봉으로 계산한 지표·크로스·신고가 판정은 장 마감 후 달라질 수 있어요."]})"
            "\nRESULT_META_JSON_END");
}

// The base keys are written even when unset, as null or false.
TEST(ProviderExtension, MinimalHasTwelveKeys) {
  const Json out = provider_extension({.provider = "kis", .provider_status = "ok"});
  EXPECT_EQ(out.dump(),
            R"({"provider":"kis","provider_status":"ok","requested_source":null,"selection_reason":null,)"
            R"("fallback_used":false,"fallback_from":null,"venue":null,"timezone":null,"requested_interval":null,)"
            R"("source_interval":null,"aggregation_method":null,"adjustment_basis":null})");
  const Json full = provider_extension({.provider = "kiwoom",
                                        .provider_status = "partial",
                                        .provider_profile = "",
                                        .fallback_used = true,
                                        .data_as_of_timestamp = "2026-08-14T15:29:00+09:00",
                                        .primary_provider = "kis"});
  EXPECT_EQ(full["provider_profile"], "");
  EXPECT_EQ(full["data_as_of_timestamp"], "2026-08-14T15:29:00+09:00");
  // Twelve base keys plus the three optional ones set here. An empty profile still counts as set,
  // so its key appears.
  EXPECT_EQ(full.size(), 15u);
  for (const auto& status : PROVIDER_STATUSES)
    EXPECT_NO_THROW(provider_extension({.provider = "p", .provider_status = status}));
}

TEST(ProviderExtension, Refusals) {
  // The allowed statuses are listed in a fixed, unsorted order within parentheses, unlike the
  // sorted, bracketed lists in the metadata errors. Matching is case-sensitive, so "OK" is
  // refused.
  const std::string allowed =
      " (허용: ('ok', 'not_configured', 'credential_invalid', 'authentication_failed', 'permission_denied', "
      "'rate_limited', 'provider_unavailable', 'source_parse_error', 'entity_not_found', 'no_session', 'partial', "
      "'unsupported'))";
  EXPECT_EQ(invalid_value([] { provider_extension({.provider = "p", .provider_status = "OK"}); }),
            "provider_status 미정의 값: 'OK'" + allowed);
  // Both values are bad; the status is checked first, so its message is the one reported.
  EXPECT_EQ(invalid_value([] {
              provider_extension({.provider = "p", .provider_status = "error", .data_as_of_timestamp = "x"});
            }),
            "provider_status 미정의 값: 'error'" + allowed);
  // A bare date can be read but has no offset, so it gets a different message from text that
  // cannot be read at all.
  EXPECT_EQ(invalid_value([] {
              provider_extension({.provider = "p", .provider_status = "ok", .data_as_of_timestamp = "2026-08-14"});
            }),
            "data_as_of_timestamp 는 offset 포함 ISO 여야 합니다: '2026-08-14'");
  EXPECT_EQ(invalid_value([] {
              provider_extension({.provider = "p", .provider_status = "ok", .data_as_of_timestamp = "yesterday"});
            }),
            "data_as_of_timestamp 해석 불가: 'yesterday'");
}

// Date and time may each use the separated or the compact form, joined by T or a space, and the
// time may stop at the hour or the minute. An offset may be Z, +09:00, +0900 or -05, but a single
// digit such as +9 is unreadable. So are an impossible hour or day, a T with no time after it, and
// a trailing space. A date alone is readable and counts as having no offset.
TEST(ReadIsoDatetime, Table) {
  const std::pair<const char*, IsoRead> cases[] = {
      {"2026-08-14T15:29:00+09:00", IsoRead::WithOffset},
      {"2026-08-14T15:29:00Z", IsoRead::WithOffset},
      {"2026-08-14 15:29+0900", IsoRead::WithOffset},
      {"20260814T152900.123456-05", IsoRead::WithOffset},
      {"2026-08-14T15:29:00.5+00:00", IsoRead::WithOffset},
      {"2026-08-14T15+09:00", IsoRead::WithOffset},
      {"2026-08-14T15:29:00", IsoRead::WithoutOffset},
      {"2026-08-14", IsoRead::WithoutOffset},
      {"20260814", IsoRead::WithoutOffset},
      {"2026-08-14T25:00:00+09:00", IsoRead::Unreadable},
      {"2026-02-30T10:00:00+09:00", IsoRead::Unreadable},
      {"2026-08-14T15:29:00+9", IsoRead::Unreadable},
      {"2026-08-14T", IsoRead::Unreadable},
      {"2026-08-14T15:29:00+09:00 ", IsoRead::Unreadable},
      {"", IsoRead::Unreadable},
      {"yesterday", IsoRead::Unreadable},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(read_iso_datetime(text), expected) << text;
}

}  // namespace
}  // namespace priceloom::surface
