// An answer too large to read is told as such, by its own size: never as memory running out (a
// markup text past the parser's own limit) nor by the bound of the tree built from it.
#include <gtest/gtest.h>

#include <libxml/HTMLparser.h>
#include <libxml/parser.h>

#include <functional>
#include <new>
#include <string>

#include "platform/http.h"
#include "platform/libxml_init.h"
#include "platform/pyjson.h"
#include "surface/fault_kinds.h"

namespace priceloom {
namespace {

constexpr int kTooLargeHtmlOptions = HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET;

std::string too_large_text(std::string head, std::string_view unit, std::size_t bytes, std::string_view tail) {
  while (head.size() < bytes) head += unit;
  return head += tail;
}

TEST(TooLarge, AnAnswerTooLargeToReadSaysSoByItsOwnSize) {
  // over ten million characters in one text node: libxml's own limit, whatever memory is free
  const std::string text_node = too_large_text("<html><body><p>", "abcdefghij", 10'000'100, "</p></body></html>");
  const std::string feed_node =
      too_large_text("<rss><channel><item><title>", "abcdefghij", 10'000'100, "</title></item></channel></rss>");
  // a page many times its size as a tree: its bound is some 96MB, the page 4MB
  const std::string paragraphs = too_large_text("<html><body>", "<p>", std::size_t{4} << 20, "</body></html>");
  const std::string nested = too_large_text("[", "[[]],", std::size_t{4} << 20, "[]]");
  struct Case {
    const char* name;
    std::function<void()> read;
    const char* said;
  } cases[] = {
      {"a page of one text node", [&] { read_html(text_node, "UTF-8", kTooLargeHtmlOptions); }, "받은 응답이 너무 커서 읽지 못했어요(9.5MB)."},
      {"a feed of one text node", [&] { read_xml(feed_node, "UTF-8", XML_PARSE_NONET); },
       "받은 응답이 너무 커서 읽지 못했어요(9.5MB)."},
      {"a page whose tree passes its bound", [&] { read_html(paragraphs, "UTF-8", kTooLargeHtmlOptions); },
       "받은 응답이 너무 커서 읽지 못했어요(4MB)."},
      {"JSON whose tree passes its bound", [&] { pyjson::loads(nested); }, "받은 응답이 너무 커서 읽지 못했어요(4MB)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = http::body_bytes_in_memory();
    try {
      c.read();
      ADD_FAILURE() << "read";
    } catch (const http::ResponseTooLargeError& e) {
      EXPECT_EQ(e.message(), c.said);
      EXPECT_EQ(surface::korean_failure_text(e), c.said);
      EXPECT_EQ(surface::classify_exception(e), "other");
    } catch (const std::bad_alloc&) {
      ADD_FAILURE() << "told as memory running out";
    }
    EXPECT_EQ(http::body_bytes_in_memory(), before);
  }
  // a page of the same size in many text nodes reads
  const std::string words = too_large_text("<html><body>", "<p>abcdefghij</p>", 10'000'100, "</body></html>");
  EXPECT_NE(read_html(words, "UTF-8", kTooLargeHtmlOptions).root(), nullptr);
}

}  // namespace
}  // namespace priceloom
