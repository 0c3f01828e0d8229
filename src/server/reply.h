#pragma once
// The one way a tool hands back its result: every result carries the meta envelope, so no
// tool builds the envelope by hand.
//
//   ReplyMeta meta;                                  // what the tool knows about its data
//   meta.data_basis = std::string(surface::BASIS_LAST_CLOSE);
//   meta.data_as_of = rows.back()["date"];           // from the data itself wherever it can
//   meta.price_session = std::string(surface::PRICE_SESSION_REGULAR);
//   meta.entity = {.stock_code = code, .name = name};
//   return json_reply(std::move(record), meta);      // JSON: the envelope under "_meta"
//   return text_reply(korean_report, meta);          // text: the envelope after the marker lines
//
// A result served by a data provider sets `meta.provider` (its fields are merged into the
// envelope); fields of one tool alone (for instance an event window) go into `meta.extra`.
// Wrong values (an unknown data basis, a coverage cut short but called complete, ...) throw
// InvalidValueError: a fault of the tool, reported as a failed call rather than a wrong envelope.
// Refusals and failures are not results: throw mcp::ToolError (or a typed error) instead.
//
// Both helpers also carry the new-version notices when there are any: the suite's one-line
// notice under "_meta" (JSON) or as closing lines (text), and the product's notice with its
// release notes as a second text item (JSON) or at the end of the text.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/server.h"
#include "platform/json.h"
#include "surface/reply_envelope.h"

namespace priceloom::server {

// The product label every envelope of this server carries.
inline constexpr std::string_view LOOM = "PriceLoom";

struct ReplyMeta {
  std::string data_basis = std::string(surface::BASIS_LAST_CLOSE);
  Json data_as_of = nullptr;  // any date notation; null when the data states none
  std::optional<std::string> data_period{};
  std::string market = "KR";
  std::optional<std::string> session{};        // market state when asked
  std::optional<std::string> price_session{};  // session the numbers were traded in
  bool is_delayed = false;
  std::string data_completeness = std::string(surface::COMPLETE);
  std::optional<Json> coverage{};
  surface::EntityArgs entity{};
  std::vector<std::string> warnings{};
  std::optional<surface::ProviderArgs> provider{};
  Json extra = Json::object();  // the tool's own envelope fields; may not replace a standard one
};

// The finished envelope: build_meta, then the provider fields, then `extra`.
Json reply_envelope(const ReplyMeta& meta);

// A JSON result with the envelope under "_meta" (merged into an "_meta" object the result
// already has). A value that is not an object is wrapped as {"data": value, "_meta": ...}.
// The value is taken, never copied (`json_reply(std::move(out), meta)`): a result may be large.
mcp::ToolResult json_reply(Json&& data, const ReplyMeta& meta);

// A text result ending with the envelope between RESULT_META_JSON_START and RESULT_META_JSON_END.
mcp::ToolResult text_reply(std::string_view text, const ReplyMeta& meta);

// Starts the background new-version check (the server does so once initialized, so that an
// early result can carry what it found).
void start_notice_checks();

namespace testing {
// Waits until the background new-version check that a reply started has finished; the next
// reply carries what it found.
void wait_for_notice_checks();
// Waits for a check still running and drops what it found.
void forget_notice_checks();
}  // namespace testing

}  // namespace priceloom::server
