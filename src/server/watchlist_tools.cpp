/*
 * Exposes the shared watch list to MCP clients and gives other result builders a star look-up. A
 * change checks its arguments first, then runs the list operation inside a wrapper that turns
 * folder errors into tool errors, confirms that the change was saved, and only then builds the
 * JSON reply. Nothing is cached here, so the count reported after an add or a remove comes from a
 * fresh load. The star look-up treats errors the other way: it logs them and carries on with no
 * codes, because a missing mark must not spoil another tool's result.
 */
#include "server/watchlist_tools.h"

#include <filesystem>

#include "hanweb/search.h"
#include "housekeeping/watchlist.h"
#include "platform/log.h"
#include "platform/particle.h"
#include "platform/pytext.h"
#include "server/reply.h"
#include "us/wallst_feed.h"

namespace priceloom::server {

namespace watchlist = housekeeping::watchlist;

namespace {

ReplyMeta list_meta() {
  ReplyMeta meta;
  // the list as it stands now: a snapshot of the user's own data
  meta.data_basis = std::string(surface::BASIS_REALTIME);
  return meta;
}

// The list operations raise file-system errors when the suite folder cannot be made.
template <class Fn>
auto guarded(Fn fn) -> decltype(fn()) {
  // Only file-system errors are translated; any other exception, including the ToolError thrown by
  // check_saved inside the callback, passes through with its own text.
  try {
    return fn();
  } catch (const std::filesystem::filesystem_error& e) {
    throw mcp::ToolError("관심종목 폴더를 열 수 없어요(" + e.path1().string() +
                         "). HARBORLINE_HOME 설정과 폴더 권한을 확인해 주세요.");
  }
}

// Must run before a reply claims success: the operation reports a failed write through the
// outcome, not by throwing.
void check_saved(const watchlist::Outcome& outcome) {
  if (!outcome.saved) {
    throw mcp::ToolError("관심종목 파일을 저장하지 못했어요. 목록은 바뀌지 않았어요(" + watchlist::watchlist_path().string() +
                         "). 디스크 공간과 폴더 권한을 확인해 주세요.");
  }
}

Json list_json(const watchlist::Reading& reading) {
  Json out = Json::object();
  out["stocks"] = Json::array();
  for (const auto& s : reading.stocks) out["stocks"].push_back(s);
  out["count"] = reading.stocks.size();
  out["max_stocks"] = watchlist::MAX_STOCKS;
  // An unreadable file is still a successful reply with an empty list; the warning is what tells
  // it apart from a list that is really empty.
  if (reading.unreadable)
    out["warning"] = "관심종목 파일(" + watchlist::watchlist_path().string() +
                     ")을 읽을 수 없어 빈 목록으로 보여요. 목록을 바꾸면 원래 파일은 백업으로 보관돼요.";
  return out;
}

// Says where the bytes of an unreadable list went before it was replaced.
void note_backup(Json& out, const watchlist::Outcome& outcome) {
  // No backup means that no unreadable file was replaced, so the reply stays without a warning.
  if (!outcome.backup) return;
  out["backup_path"] = outcome.backup->string();
  out["warning"] = "관심종목 파일을 읽을 수 없어 원래 내용을 " + outcome.backup->string() + "에 보관하고 새 목록을 만들었어요.";
}

// Names and look-up texts longer than this are refused before the file is touched, so a reply
// that echoes them always fits and a change never goes with a failure.
constexpr std::int64_t kMaxTextChars = 100;

std::string code_arg(const Json& args) {
  // Stripping comes before both checks, so a code of blanks counts as empty and padding around a
  // good code does not make it fail.
  std::string code = pytext::strip(args.at("code").get<std::string>());
  if (code.empty()) throw mcp::ToolError("종목 코드를 입력해 주세요(예: 005930).");
  // KRX codes or US tickers only: anything else would sit in the list shared with the other products
  if (!hanweb::is_krx_code(code) && !us::is_us_ticker(code))
    throw mcp::ToolError("관심종목에는 종목 코드만 넣을 수 있어요. 한국 종목은 6자리 코드(예: 005930), 미국 종목은 "
                         "티커(예: AAPL, BRK.B)로 입력해 주세요.");
  return code;
}

// Reads an optional text, giving an empty string when the key is absent. The limit is inclusive: a
// length of 100 passes and 101 is refused. `what` is the Korean noun the error starts with, and
// its particle is chosen to fit.
std::string short_text_arg(const Json& args, const char* key, std::string_view what) {
  std::string text = pytext::strip(args.value(key, std::string()));
  if (static_cast<std::int64_t>(pytext::length(text)) > kMaxTextChars)
    throw mcp::ToolError(with_particle(what, "이/가") + " 너무 길어요(최대 " + std::to_string(kMaxTextChars) + "자).");
  return text;
}

// A removed entry as the reply shows it: written by any product, so its texts are kept short.
Json shown_entry(const Json& entry) {
  // A list entry that is not an object has no fields to shorten and is shown as it stands.
  if (!entry.is_object()) return entry;
  Json out = Json::object();
  for (auto it = entry.begin(); it != entry.end(); ++it) {
    // A text of 130 characters becomes its first 100 plus the ellipsis. Nested arrays and objects
    // are measured by their serialized size instead, and above 400 bytes they are replaced whole,
    // since cutting them would break the JSON.
    if (it->is_string() && static_cast<std::int64_t>(pytext::length(it->get_ref<const std::string&>())) > kMaxTextChars) {
      out[it.key()] = pytext::slice(it->get_ref<const std::string&>(), 0, kMaxTextChars) + "…";
    } else if (it->is_structured() && it->dump().size() > static_cast<std::size_t>(kMaxTextChars) * 4) {
      out[it.key()] = "(생략)";
    } else {
      out[it.key()] = *it;
    }
  }
  return out;
}

mcp::ToolResult list_tool(const Json&) {
  return json_reply(list_json(guarded([] { return watchlist::read(); })), list_meta());
}

mcp::ToolResult add_tool(const Json& args) {
  const std::string code = code_arg(args);
  const std::string name = short_text_arg(args, "name", "종목 이름");
  return guarded([&] {
    watchlist::Outcome outcome;
    const auto [added, reason] = watchlist::add(code, name, &outcome);
    // A refused add is an answer, not a failure: the saved flag is consulted only for a real add,
    // and otherwise the reply carries the reason.
    if (added) check_saved(outcome);
    Json out = Json::object();
    out["added"] = added;
    out["code"] = code;
    out["name"] = name;
    if (!added) out["reason"] = reason;
    out["count"] = watchlist::load().size();
    note_backup(out, outcome);
    return json_reply(std::move(out), list_meta());
  });
}

mcp::ToolResult remove_tool(const Json& args) {
  const std::string key = short_text_arg(args, "code_or_name", "지울 종목의 코드나 이름");
  // Matching also works by a part of the name, and an empty text is a part of every name, so it
  // must not reach the removal.
  if (key.empty()) throw mcp::ToolError("지울 종목의 코드나 이름을 입력해 주세요.");
  return guarded([&] {
    watchlist::Outcome outcome;
    const auto removed = watchlist::remove(key, &outcome);
    if (removed) check_saved(outcome);
    Json out = Json::object();
    out["removed"] = removed ? shown_entry(*removed) : Json();
    if (!removed) out["reason"] = "관심종목에 " + with_particle("'" + key + "'", "과/와") + " 일치하는 종목이 없어요.";
    out["count"] = watchlist::load().size();
    return json_reply(std::move(out), list_meta());
  });
}

mcp::ToolResult clear_tool(const Json&) {
  return guarded([&] {
    watchlist::Outcome outcome;
    const std::size_t cleared = watchlist::clear(&outcome);
    // Checked even when nothing was cleared, so a count of 0 is reported only after a successful
    // save.
    check_saved(outcome);
    Json out = Json::object();
    out["cleared"] = cleared;
    note_backup(out, outcome);
    return json_reply(std::move(out), list_meta());
  });
}

}  // namespace

std::set<std::string> watched_codes() {
  try {
    return watchlist::codes();
  } catch (const std::exception& e) {
    log::warning(std::string("watch list unreadable: ") + e.what());
    return {};
  }
}

// Takes the set from the caller so that a result with many rows reads the list once. The returned
// view points at static text or is empty, so it never dangles.
std::string_view watch_mark(std::string_view code, const std::set<std::string>& watched) {
  return watched.count(std::string(code)) ? WATCH_STAR : std::string_view();
}

void register_watchlist_tools(mcp::Server& server) {
  server.add_tool(mcp::Tool{"watchlist_list",
                            "관심종목 목록(Harborline 제품들이 함께 쓰는 목록)을 보여줘요. / Show the watch list shared by "
                            "the Harborline products.",
                            mcp::SchemaBuilder("watchlist_list").build(), std::nullopt, list_tool});
  {
    mcp::SchemaBuilder b("watchlist_add");
    // The keys declared here must match the ones the handlers read, and the empty default for the
    // name is what short_text_arg also assumes when it is absent.
    b.required("code", "string", "stock code, e.g. 005930").optional("name", "string", "", "stock name, e.g. 삼성전자");
    server.add_tool(mcp::Tool{"watchlist_add",
                              "관심종목에 종목을 추가해요(최대 50개). / Add a stock to the watch list (at most 50).",
                              b.build(), std::nullopt, add_tool});
  }
  {
    mcp::SchemaBuilder b("watchlist_remove");
    b.required("code_or_name", "string", "stock code, or a part of the name");
    server.add_tool(mcp::Tool{"watchlist_remove",
                              "관심종목에서 종목 하나를 지워요(코드가 같은 종목, 없으면 이름에 그 글자가 든 첫 종목). / Remove "
                              "one stock from the watch list by code or by a part of its name.",
                              b.build(), std::nullopt, remove_tool});
  }
  server.add_tool(mcp::Tool{"watchlist_clear",
                            "관심종목을 모두 지워요. / Empty the watch list.",
                            mcp::SchemaBuilder("watchlist_clear").build(), std::nullopt, clear_tool});
}

}  // namespace priceloom::server
