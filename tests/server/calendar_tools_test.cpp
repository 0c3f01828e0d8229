/*
 * Calls the get_bourse_hours tool on a complete in-process server and checks its text answer. The
 * fixture pins the global clock, and `call` hands back the raw result. The expected report is
 * rendered by the calendar library itself, which ties the tool to that formatter and to the
 * metadata envelope appended after it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "calendar/bourse_hours.h"
#include "platform/clock.h"
#include "platform/pyjson.h"
#include "server/tool_server.h"

namespace priceloom::server {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

class BourseHoursTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // the call itself happens on 2026-08-14 16:00 in Seoul; the report is about `now`
    set_clock(std::make_shared<FixedClock>(date::sys_days{date::year{2026} / 8 / 14} + 7h, zone("Asia/Seoul")));
  }
  // The clock is process-wide, so the pinned one must not outlive the test.
  void TearDown() override { set_clock(nullptr); }

  mcp::ToolResult call(Json arguments) { return server_->call_tool("get_bourse_hours", arguments); }

  // Built before SetUp pins the clock; as_of can match only because the tool reads the clock when
  // called.
  std::unique_ptr<surface::LoomFastMCP> server_ = make_tool_server();
};

TEST_F(BourseHoursTool, ReportTextThenEnvelope) {
  const mcp::ToolResult result = call({{"now", "2026-10-30T10:00:00+09:00"}});
  ASSERT_FALSE(result.is_error) << result.first_text();
  const std::string text = result.first_text();
  const calendar::Moment moment = calendar::parse_iso_datetime("2026-10-30T10:00:00+09:00")->moment();
  const std::string report_text = calendar::format_bourse_hours(calendar::get_bourse_hours(moment));
  // Fatal, because the substr below relies on this prefix and throws when the text is shorter.
  ASSERT_THAT(text, StartsWith(report_text + "\n\nRESULT_META_JSON_START\n"));
  EXPECT_THAT(text, StartsWith("시장 캘린더\n- 기준: 2026-10-30T10:00:00+09:00 KST / 2026-10-29T21:00:00-04:00 ET\n"));
  const std::string tail = text.substr(report_text.size() + std::string("\n\nRESULT_META_JSON_START\n").size());
  ASSERT_THAT(tail, ::testing::EndsWith("\nRESULT_META_JSON_END"));
  // The JSON must sit on one line, as it is cut at the first newline, before the end marker.
  const Json meta = pyjson::loads(tail.substr(0, tail.find('\n')));
  EXPECT_EQ(meta.at("as_of"), "2026-08-14T16:00:00+09:00");
  EXPECT_EQ(meta.at("data_as_of"), "2026-10-30");
  EXPECT_EQ(meta.at("data_basis"), "realtime");
  EXPECT_EQ(meta.at("session"), "regular");
  EXPECT_EQ(meta.at("loom"), "PriceLoom");
}

TEST_F(BourseHoursTool, ZoneLessNowIsSeoulTimeAndNullIsTheClock) {
  // All three name one instant: 09:00 in Seoul is 00:00 UTC, which is 20:00 at -04:00 the evening
  // before.
  const std::string with_offset = call({{"now", "2026-08-18T09:00:00+09:00"}}).first_text();
  const std::string zone_less = call({{"now", "2026-08-18T09:00"}}).first_text();
  const std::string new_york = call({{"now", "2026-08-17T20:00:00-04:00"}}).first_text();
  EXPECT_EQ(zone_less, with_offset);
  EXPECT_EQ(new_york, with_offset);
  EXPECT_THAT(call(Json::object()).first_text(), HasSubstr("- 기준: 2026-08-14T16:00:00+09:00 KST"));
  EXPECT_THAT(call({{"now", nullptr}}).first_text(), HasSubstr("- 한국장: 장마감 (Regular session ended)"));
}

TEST_F(BourseHoursTool, UnreadableNowIsAKoreanToolError) {
  for (const char* bad : {"tomorrow", "2026-13-01", "2026-08-18T25:00"}) {
    try {
      // A refusal is thrown as ToolError, not returned with is_error, so reaching the next line is
      // the failure.
      call({{"now", bad}});
      ADD_FAILURE() << bad << " was accepted";
    } catch (const mcp::ToolError& e) {
      EXPECT_THAT(e.message(), StartsWith("⚠️ `get_bourse_hours` 도구의 `now` 값을"));
      EXPECT_THAT(e.message(), HasSubstr(std::string("'") + bad + "'"));
      EXPECT_THAT(e.message(), HasSubstr("ISO 8601"));
    }
  }
}

}  // namespace
}  // namespace priceloom::server
