// A call that met a missing library (one loaded at first use) never answers a clean success:
// whichever step caught the failure as an ordinary one, the framework names the library in the
// result and marks it partial, unless the result says so already or is an error.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "mcp/server.h"
#include "platform/call_context.h"
#include "platform/lazy_library.h"
#include "platform/parallel.h"

namespace priceloom::mcp {
namespace missing_library_test {

const lazy::Library& absent() {
  static const lazy::Library library("libpriceloom-gone", "libpriceloom-gone.so.3", "libpriceloom-gone3", "시험 읽기");
  return library;
}

const std::string& said() {
  static const std::string text = absent().missing_message();
  return text;
}

// A step that needs the library, caught as any failure of an optional step: it found nothing.
bool optional_step() {
  try {
    (void)absent().function("priceloom_gone_read");
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

Json envelope(std::string completeness, std::vector<std::string> warnings = {}) {
  return Json{{"rows", Json::array()},
              {"_meta", Json{{"data_completeness", std::move(completeness)}, {"warnings", std::move(warnings)}}}};
}

// Calls a tool with `handler` inside a call, as the server runs one.
ToolResult call_with(const std::function<ToolResult()>& handler) {
  Server server(ServerOptions{});
  server.add_tool(Tool{"t", "", SchemaBuilder("t").build(), std::nullopt, [&](const Json&) { return handler(); }});
  CallContext call;
  CallScope scope(&call);
  return server.call_tool("t", Json::object());
}

Json meta_of(const ToolResult& result) { return Json::parse(result.first_text())["_meta"]; }

TEST(MissingLibrary, ASwallowedMissingLibraryMarksTheResultPartialWithItsText) {
  // "none" would say the source had nothing, "complete" that it was whole
  for (const char* completeness : {"complete", "none", "partial"}) {
    const ToolResult result = call_with([&] {
      (void)optional_step();
      return ToolResult::json(envelope(completeness, {"앞선 경고"}));
    });
    ASSERT_FALSE(result.is_error) << completeness;
    const Json meta = meta_of(result);
    EXPECT_EQ(meta["data_completeness"], "partial") << completeness;
    EXPECT_EQ(meta["warnings"], Json::array({"앞선 경고", said()})) << completeness;
  }
  // the library met twice, and by two steps: said once
  const ToolResult twice = call_with([] {
    (void)optional_step();
    (void)optional_step();
    return ToolResult::json(envelope("complete"));
  });
  EXPECT_EQ(meta_of(twice)["warnings"], Json::array({said()}));
  // an envelope the result did not have is made for it
  const ToolResult bare = call_with([] {
    (void)optional_step();
    return ToolResult::json(Json{{"rows", Json::array()}});
  });
  const Json made = meta_of(bare);
  EXPECT_EQ(made["data_completeness"], "partial");
  EXPECT_EQ(made["warnings"], Json::array({said()}));
}

TEST(MissingLibrary, ResultsThatSayItAlreadyAndErrorsStayAsTheyAre) {
  const std::string without_stop = said().substr(0, said().size() - 1);
  const std::vector<std::pair<std::string, ToolResult>> cases = {
      {"a warning of its own", ToolResult::json(envelope("partial", {said()}))},
      // a failure reason quotes the text with its kind before the last full stop
      {"a row's failure reason", ToolResult::json(Json{{"rows", Json::array({Json{{"error", without_stop + "(LibraryMissing)."}}})},
                                                      {"_meta", Json{{"data_completeness", "partial"}}}})},
      {"an error", ToolResult::error(said())},
      {"an error of another kind", ToolResult::error("다른 오류예요.")},
  };
  for (const auto& [name, made] : cases) {
    const ToolResult result = call_with([&] {
      (void)optional_step();
      return made;
    });
    EXPECT_EQ(result.to_json(), made.to_json()) << name;
  }
}

TEST(MissingLibrary, TextResultsSayItInTheirEnvelopeOrBelowTheirText) {
  const ToolResult plain = call_with([] {
    (void)optional_step();
    return ToolResult::text("본문");
  });
  ASSERT_EQ(plain.content.size(), 2u);
  EXPECT_EQ(plain.content[0]["text"], "본문");
  EXPECT_EQ(plain.content[1]["text"], "⚠️ " + said());

  const std::string block = "\n\nRESULT_META_JSON_START\n{\"data_completeness\": \"complete\", \"warnings\": []}\nRESULT_META_JSON_END";
  const ToolResult enveloped = call_with([&] {
    (void)optional_step();
    return ToolResult::text("본문" + block);
  });
  ASSERT_EQ(enveloped.content.size(), 1u);
  const std::string text = enveloped.first_text();
  ASSERT_EQ(text.rfind("본문\n\nRESULT_META_JSON_START\n", 0), 0u) << text;
  const std::size_t at = text.find('{');
  const Json meta = Json::parse(text.substr(at, text.rfind("\nRESULT_META_JSON_END") - at));
  EXPECT_EQ(meta["data_completeness"], "partial");
  EXPECT_EQ(meta["warnings"], Json::array({said()}));
}

TEST(MissingLibrary, ANoteFromAFanOutWorkerReachesTheCall) {
  const ToolResult result = call_with([] {
    const std::vector<int> items{1, 2, 3, 4};
    // each piece makes do without the library; the fan-out itself succeeds
    auto outcomes = parallel_map(items, [](const int& item) { return optional_step() ? item : 0; }, 4);
    int sum = 0;
    for (const auto& o : outcomes) sum += o.get();
    return ToolResult::json(Json{{"sum", sum}, {"_meta", Json{{"data_completeness", "complete"}}}});
  });
  const Json meta = meta_of(result);
  EXPECT_EQ(meta["data_completeness"], "partial");
  EXPECT_EQ(meta["warnings"], Json::array({said()}));
}

TEST(MissingLibrary, CallsThatNeverNeededItAnswerAsTheyAre) {
  // loading it (as the start does in the background) is no call's failure
  EXPECT_FALSE(absent().load());
  const ToolResult made = ToolResult::json(envelope("complete"));
  EXPECT_EQ(call_with([&] { return made; }).to_json(), made.to_json());
  // a step met it outside any call: no call is marked
  EXPECT_FALSE(optional_step());
  EXPECT_EQ(call_with([&] { return made; }).to_json(), made.to_json());
  // the calls before and after are apart
  (void)call_with([] {
    (void)optional_step();
    return ToolResult::json(envelope("complete"));
  });
  EXPECT_EQ(call_with([&] { return made; }).to_json(), made.to_json());
}

}  // namespace missing_library_test
}  // namespace priceloom::mcp
