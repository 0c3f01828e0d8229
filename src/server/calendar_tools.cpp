/*
 * Answers a market-clock question by turning `now` into a moment, having the calendar compute a
 * report for it, and replying with that report as text. The reply's metadata is read from the same
 * report, so text and metadata describe the same instant.
 */
#include "server/calendar_tools.h"

#include "calendar/bourse_hours.h"
#include "platform/pytext.h"
#include "server/reply.h"

namespace priceloom::server {

namespace {

constexpr const char* kDescription =
    "한국(KRX)·미국(NYSE/NASDAQ) 시장이 지금 열려 있는지, 어떤 세션인지, 휴장 사유, 최근 거래일과 다음 개장 "
    "시각, 서머타임 변경을 알려줘요. `now`(ISO 8601, 시간대가 없으면 서울 시각)로 다른 시각을 물을 수 있어요. "
    "/ Market clock of KRX and the US market: session state, holidays, latest trading day, next opening "
    "and daylight-saving notices.";

calendar::Moment read_now(const Json& value) {
  // Null skips parsing and hands nullopt to the calendar code, which the message below describes
  // as the present time.
  if (value.is_null()) return calendar::coerce_datetime(std::nullopt);
  std::optional<calendar::IsoDateTime> parsed;
  if (value.is_string()) parsed = calendar::parse_iso_datetime(value.get<std::string>());
  // A value that is not text and text that does not parse both end here, so a bad `now` is refused
  // instead of being answered for another moment.
  if (!parsed) {
    throw mcp::ToolError("⚠️ `get_bourse_hours` 도구의 `now` 값을 날짜·시각으로 읽을 수 없어요: " +
                         pytext::py_repr(value) +
                         ". ISO 8601 형식(예: 2026-08-18T09:00:00+09:00, 시간대 없이 2026-08-18T09:00 이면 서울 "
                         "시각)으로 입력하거나 비워 두면 지금 시각으로 알려드려요.");
  }
  return parsed->moment();
}

}  // namespace

mcp::ToolResult bourse_hours_tool(const Json& arguments) {
  // A missing key is read as null, so leaving `now` out and sending null take the same path.
  const calendar::Moment now = read_now(arguments.value("now", Json(nullptr)));
  const Json report = calendar::get_bourse_hours(now);
  ReplyMeta meta;
  // a state computed for the moment asked about, not a confirmed close
  meta.data_basis = std::string(surface::BASIS_REALTIME);
  meta.data_as_of = report.at("now_kst");
  meta.session = report.at("krx").at("status").get<std::string>();
  return text_reply(calendar::format_bourse_hours(report), meta);
}

void register_calendar_tools(mcp::Server& server) {
  mcp::Tool tool;
  tool.name = "get_bourse_hours";
  tool.description = kDescription;
  tool.parameters = mcp::SchemaBuilder("get_bourse_hours")
                        .nullable("now", "string", nullptr,
                                  "기준 시각, ISO 8601 (예: 2026-08-18T09:00:00+09:00). 비우면 지금 / moment to report "
                                  "on; empty = now")
                        .build();
  tool.fn = bourse_hours_tool;
  server.add_tool(std::move(tool));
}

}  // namespace priceloom::server
