// Memory over a long day: freed memory handed back, JSON trees dropped without allocating, and
// what a parse (of JSON or markup) may build bounded and counted against the budget of answers
// in memory.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <libxml/HTMLparser.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlmemory.h>

#include "platform/http.h"
#include "platform/libxml_init.h"
#include "platform/memory.h"
#include "platform/pyjson.h"
#include "support/allocator_measured.h"

namespace priceloom {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// resident and mapped bytes of this process
std::pair<std::size_t, std::size_t> resident_and_mapped() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  unsigned long size = 0, resident = 0;
  if (!f) return {0, 0};
  if (std::fscanf(f, "%lu %lu", &size, &resident) != 2) size = resident = 0;
  std::fclose(f);
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return {resident * page, size * page};
}

// `bytes` in blocks of 4000 written to (resident). A block kept after them holds the heap's top,
// so once they are freed only a trim can return the room.
std::vector<char*> hold(std::size_t bytes) {
  std::vector<char*> blocks;
  for (std::size_t i = 0; i < bytes / 4096; ++i) {
    auto* block = static_cast<char*>(std::malloc(4000));
    for (std::size_t at = 0; at < 4000; at += 512) block[at] = 1;
    blocks.push_back(block);
  }
  static void* pin = nullptr;
  if (!pin) pin = std::malloc(4000);
  return blocks;
}
void drop(const std::vector<char*>& blocks) {
  for (char* block : blocks) std::free(block);
}

// What is freed goes back at once, and only once; so does the returned room once a call took it
// back and freed it again (resident memory grew, which the cheap look sees).
TEST(Memory, FreedMemoryGoesBackOnceResidentMemoryGrew) {
  SKIP_WHERE_THE_ALLOCATOR_IS_REPLACED();
  memory::release_free_memory();  // the level before
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    drop(hold(160 * kMiB));
    const std::size_t held = resident_and_mapped().first;
    EXPECT_TRUE(memory::release_free_memory());
    EXPECT_LT(resident_and_mapped().first + 100 * kMiB, held);
    // nothing more was freed: no second trim
    EXPECT_FALSE(memory::release_free_memory());
  }
}

// Memory in use when the look walked the heap raises the level: it is not walked again while
// it stays (nor when it is freed, which resident memory does not show). What was freed goes
// back once calls have been quiet for a moment, once for that quiet spell.
TEST(Memory, MemoryInUseIsWalkedOnceAndFreedGoesBackWhenCallsAreQuiet) {
  SKIP_WHERE_THE_ALLOCATOR_IS_REPLACED();
  memory::release_free_memory();
  const std::vector<char*> blocks = hold(160 * kMiB);
  EXPECT_TRUE(memory::release_free_memory());  // grown: one walk, which finds little to return
  EXPECT_FALSE(memory::release_free_memory());
  drop(blocks);
  const std::size_t freed = resident_and_mapped().first;
  EXPECT_FALSE(memory::release_free_memory());  // resident memory did not grow
  memory::note_call_ended();
  const auto ended = std::chrono::steady_clock::now();
  EXPECT_FALSE(memory::release_when_quiet(ended + memory::kQuietSpell / 2));  // a call just ended
  EXPECT_GT(resident_and_mapped().first + 50 * kMiB, freed);
  EXPECT_TRUE(memory::release_when_quiet(ended + memory::kQuietSpell + std::chrono::milliseconds(1)));
  EXPECT_LT(resident_and_mapped().first + 100 * kMiB, freed);
  // one trim a quiet spell: without another call, nothing to do
  EXPECT_FALSE(memory::release_when_quiet(ended + 10 * memory::kQuietSpell));
}

Json rows(std::size_t n) {
  Json out = Json::array();
  for (std::size_t i = 0; i < n; ++i) out.push_back(Json::array({"2024-01-02", 1.5, 2.5, 0.5, 2.0, static_cast<int>(i)}));
  return out;
}

// Under an address-space limit with no room left, the library's own destructor of a large
// tree would need a heap stack as long as the tree's widest list and end the process.
TEST(Memory, DiscardDropsALargeTreeWithNoMemoryToSpare) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Json tree = Json::object();
    tree["rows"] = rows(300000);
    tree["more"]["nested"] = rows(1000);
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = resident_and_mapped().second;
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(90);
    memory::discard(tree);
    _exit(tree.is_null() ? 0 : 91);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A list of rows whose build ran out of memory, left while the failure unwinds: its own
// destructor would want a heap stack as long as the list, and more than the reserve holds.
TEST(Memory, ATreeLeftByAFailedBuildGoesWithoutAllocating) {
  SKIP_WHERE_THE_ALLOCATOR_IS_REPLACED();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    memory::install_reserve();
    try {
      Json rows = Json::array();
      // slots for every row beforehand: what fails is a row's own small allocation, not the list's
      rows.get_ref<Json::array_t&>().reserve(4'000'000);
      memory::DiscardOnThrow discard(rows);
      rlimit limit{};
      limit.rlim_cur = limit.rlim_max = resident_and_mapped().second + 400 * kMiB;
      if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(90);
      for (std::int64_t i = 0;; ++i) {
        Json row = Json::object();
        for (const char* key : {"date", "open", "high", "low", "close", "volume"}) row[key] = i;
        rows.push_back(std::move(row));
      }
    } catch (const std::bad_alloc&) {
      _exit(0);
    }
    _exit(91);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The reserve is room the system gives back when a failed allocation releases it, for any
// thread: one taken from an arena's spare heap while address space was short would be room for
// that arena's threads alone, and a failure on another thread would unwind with none.
TEST(Memory, TheReleasedReserveIsRoomForEveryThread) {
  SKIP_WHERE_THE_ALLOCATOR_IS_REPLACED();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit unlimited{};
    if (getrlimit(RLIMIT_AS, &unlimited) != 0) _exit(90);
    const auto limit_to = [&](std::size_t room) {
      rlimit limit = unlimited;
      limit.rlim_cur = resident_and_mapped().second + room;
      if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(90);
    };
    const auto on_a_thread = [](auto&& step) {
      int code = 0;
      std::thread([&] { code = step(); }).join();  // a thread of its own, with an arena of its own
      return code;
    };
    // address space short: no reserve taken, though this thread's arena has heap to spare
    int code = on_a_thread([&] {
      limit_to(0);
      memory::install_reserve(32 * kMiB);
      return memory::reserve_held() ? 1 : 0;
    });
    if (code != 0) _exit(code);
    // taken once there is room; a failure on another thread releases it as room for that thread
    if (setrlimit(RLIMIT_AS, &unlimited) != 0) _exit(90);
    code = on_a_thread([&] {
      memory::rearm_reserve();
      return memory::reserve_held() ? 0 : 2;
    });
    if (code != 0) _exit(code);
    limit_to(0);
    _exit(on_a_thread([] {
      try {
        // more than all the address space: fails whatever the arenas hold free (called, not a new
        // expression, so not elided)
        ::operator delete(::operator new(std::size_t{1} << 44));
        return 3;
      } catch (const std::bad_alloc&) {
      }
      void* room = mmap(nullptr, 24 * kMiB, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (room == MAP_FAILED) return 4;
      munmap(room, 24 * kMiB);
      return memory::reserve_held() ? 5 : 0;
    }));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1 taken while short, 2 not taken with room, 3 no failure, 4 no room, 5 kept";
}

// `item` repeated until the text holds at least `bytes`, as a JSON list
std::string list_of(std::string_view item, std::size_t bytes) {
  std::string out = "[";
  while (out.size() < bytes) out.append(item).push_back(',');
  out.back() = ']';
  return out;
}

TEST(Memory, AParseBuildsWithinItsBoundAndTheBudget) {
  struct Restore {
    ~Restore() { http::testing::set_body_budget(std::nullopt); }
  } restore;
  const std::string bars = list_of("[20240102, 1.5, 2.5, 0.5, 2.0, 123456]", 8 * kMiB);
  const std::string empties = list_of("{}", 8 * kMiB);
  const std::string nested = list_of("[[]]", 4 * kMiB);
  struct Case {
    const char* name;
    const std::string* text;
    std::size_t budget;
    const char* refusal;  // nullptr: parsed
  } cases[] = {
      {"bars within the default budget", &bars, 256 * kMiB, nullptr},
      {"a tree many times its text, past the budget", &empties, 16 * kMiB, "budget"},
      {"bars past a small budget", &bars, 16 * kMiB, "budget"},
      {"a tree past its bound with budget to spare", &nested, std::size_t{1} << 40, "너무 커서"},
  };
  for (const auto& c : cases) {
    http::testing::set_body_budget(c.budget);
    const std::size_t before = http::body_bytes_in_memory();
    try {
      const Json tree = pyjson::loads(*c.text);
      EXPECT_EQ(c.refusal, nullptr) << c.name;
      EXPECT_GT(tree.size(), 1000u) << c.name;
    } catch (const http::ResponseTooLargeError& e) {
      ASSERT_NE(c.refusal, nullptr) << c.name << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << c.name << ": " << e.what();
    }
    EXPECT_EQ(http::body_bytes_in_memory(), before) << c.name;
  }
  // a list handed on element by element is not held, so it is not counted
  http::testing::set_body_budget(16 * kMiB);
  std::size_t seen = 0;
  pyjson::loads("{\"rows\": " + bars + "}", {"rows"}, [&](Json&&) { ++seen; });
  EXPECT_GT(seen, 100000u);
}

// A markup tree is bounded as a JSON tree is: everything the parser takes for it is counted
// while it is built and while the document lives, and past the bound or the budget the read
// fails at once (the parser stops building) with nothing left counted.
TEST(Memory, AMarkupTreeBuildsWithinItsBoundAndTheBudget) {
  struct Restore {
    ~Restore() { http::testing::set_body_budget(std::nullopt); }
  } restore;
  const auto page = [](std::string_view unit) {
    std::string out = "<html><body>";
    while (out.size() < 4 * kMiB) out += unit;
    return out + "</body></html>";
  };
  const std::string words = page("<p>revenue rose ten percent on strong demand for its newest phones</p>\n");
  const std::string paragraphs = page("<p>");  // three bytes of markup, a node of over a hundred
  std::string feed = "<rss><channel>";
  while (feed.size() < 4 * kMiB) feed += "<item/>";
  feed += "</channel></rss>";
  struct Case {
    const char* name;
    const std::string* text;
    bool xml;
    std::size_t budget;
    const char* refusal;  // nullptr: parsed
  } cases[] = {
      {"a page of words within the default budget", &words, false, 256 * kMiB, nullptr},
      {"a feed within the default budget", &feed, true, 256 * kMiB, nullptr},
      {"a page of words past a small budget", &words, false, 12 * kMiB, "budget"},
      {"a feed of items past a small budget", &feed, true, 16 * kMiB, "budget"},
      {"a page of empty paragraphs past its bound with budget to spare", &paragraphs, false, std::size_t{1} << 40,
       "너무 커서"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::testing::set_body_budget(c.budget);
    const std::size_t before = http::body_bytes_in_memory();
    try {
      const XmlDocument doc = c.xml ? read_xml(*c.text, "UTF-8", XML_PARSE_NONET)
                                    : read_html(*c.text, "UTF-8", HTML_PARSE_RECOVER | HTML_PARSE_NOERROR |
                                                                      HTML_PARSE_NOWARNING | HTML_PARSE_NONET);
      EXPECT_EQ(c.refusal, nullptr);
      ASSERT_NE(doc.root(), nullptr);
      EXPECT_TRUE(doc.well_formed());
      EXPECT_GT(xmlChildElementCount(c.xml ? doc.root()->children : xmlFirstElementChild(doc.root())), 10000u);
      EXPECT_GT(http::body_bytes_in_memory(), before + kMiB);  // held while the document lives
    } catch (const http::ResponseTooLargeError& e) {
      ASSERT_NE(c.refusal, nullptr) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
    }
    EXPECT_EQ(http::body_bytes_in_memory(), before);
  }
  // a text that is no XML is no document, and says why
  const XmlDocument broken = read_xml("<rss><item></rss>", "UTF-8", XML_PARSE_NONET);
  EXPECT_EQ(broken.doc(), nullptr);
  EXPECT_FALSE(broken.well_formed());
  EXPECT_NE(broken.error(), "");
  EXPECT_EQ(broken.error_line(), 1);
}

// libxml's allocator running out on this thread: every allocation fails from the `after`th from
// now on (counting from 0), or from the first of at least `bytes`; until then they go to the
// allocator libxml had.
struct RunningOut {
  static inline thread_local long left = -1;  // allocations before the first failing one; -1: by size
  static inline thread_local std::size_t bytes = 0;
  static inline thread_local bool only_one = false;  // only that one fails, the ones after it succeed
  static inline thread_local bool failed = false;

  static bool fails_now(std::size_t n) {
    if (failed && only_one) return false;
    if (!failed && left < 0 && n >= bytes) failed = true;
    if (!failed && left >= 0 && left-- == 0) return failed = true;
    return failed;
  }

  RunningOut(long after, std::size_t at_least, bool just_one = false) {
    init_libxml();
    left = after;
    bytes = at_least;
    only_one = just_one;
    failed = false;
    testing::fail_libxml_allocations(&fails_now);
  }
  ~RunningOut() { testing::fail_libxml_allocations(nullptr); }
  RunningOut(const RunningOut&) = delete;
  RunningOut& operator=(const RunningOut&) = delete;
};

// However far libxml got when memory ran out inside it, the parse fails with std::bad_alloc
// (which every tool says as its memory failure), never giving a part of the page, or none, as the
// page. Every place of the XML parser (the HTML parser's have a test of their own).
TEST(Memory, AMarkupParseTheParserGaveUpOnFailsAndNeverGivesAPartOfThePage) {
  std::string page = "<html><body>";
  std::string feed = "<rss><channel>";
  while (page.size() < 64 * 1024) page += "<p class=\"row\">삼성전자 매출 10% 증가 &amp; 영업이익</p>";
  for (int i = 0; i < 40; ++i) feed += "<item><title>Apple beats " + std::to_string(i) + "</title></item>";
  page += "</body></html>";
  feed += "</channel></rss>";
  const auto html = [&] {
    return read_html(page, "UTF-8", HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET);
  };
  const auto xml = [&] { return read_xml(feed, "UTF-8", XML_PARSE_NONET); };
  {
    RunningOut out(-1, page.size());
    EXPECT_THROW(html(), std::bad_alloc);
    EXPECT_TRUE(RunningOut::failed);
  }
  {
    RunningOut out(-1, feed.size());
    EXPECT_THROW(xml(), std::bad_alloc);
    EXPECT_TRUE(RunningOut::failed);
  }
  int failures = 0;
  for (long after = 0;; ++after) {
    SCOPED_TRACE(after);
    ASSERT_LT(after, 100000) << "the parse never got through";
    try {
      RunningOut out(after, 0);
      const XmlDocument doc = xml();
      if (!RunningOut::failed) {
        EXPECT_EQ(xmlChildElementCount(doc.root()->children), 40u);
        break;  // no allocation was left to fail: every place was tried
      }
      ADD_FAILURE() << "a parse that ran out of memory was taken: "
                    << (doc.root() ? xmlChildElementCount(doc.root()->children) : 0) << " items";
    } catch (const std::bad_alloc&) {
      ++failures;
    }
  }
  EXPECT_GT(failures, 20);
}

// This libxml's HTML parser, handed no memory deep inside, may never come back. Wherever memory
// runs out in it (every allocation from the kth on, or the kth alone), the parse comes back, each
// in a child of its own with an alarm so that a hang fails here: the whole page, or the memory
// failure, never a part of the page.
TEST(Memory, AnHtmlParseComesBackWhereverMemoryRunsOut) {
  // a comment and a value long enough that the parser grows a buffer for them
  const std::string page =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>리포트</title>"
      "<script>var a = '<p>' + 1;</script><style>td{color:red}</style></head><body>"
      "<!-- 목록 " + std::string(2000, 'c') + " --><table class=list><tr><th>종목<th>의견</tr>"
      "<tr><td><a href='/r?id=1&amp;p=2' title=\"" + std::string(3000, 't') + "\">삼성전자</a><td>매수 &lt;유지&gt; &nbsp;</tr>"
      "<tr><td><a href=/r?id=2>SK하이닉스</a><td>중립<br/><img src=x.png alt=차트></tr>"
      "</table><p>영업이익 10% 증가 &#49;&#x32; <b>강조<i>기울임</b> 끝</i><div id=last>마지막</div>"
      "</body></html>";
  const auto whole = [](const XmlDocument& doc) {
    const xmlNode* root = doc.root();
    if (!root) return false;
    xmlChar* text = xmlNodeGetContent(root);
    const std::string content = text ? reinterpret_cast<const char*>(text) : "";
    xmlFree(text);
    return content.find("SK하이닉스") != std::string::npos && content.find("마지막") != std::string::npos;
  };
  {
    const XmlDocument doc = read_html(page, "UTF-8", HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING);
    ASSERT_TRUE(whole(doc));
  }
  enum Outcome { kMemoryFailure = 0, kWholePage = 1, kNothingFailed = 2, kPartTaken = 3, kOther = 4 };
  for (const bool only_one : {false, true}) {
    int failures = 0;
    for (long k = 0;; ++k) {
      SCOPED_TRACE(::testing::Message() << (only_one ? "only allocation " : "every allocation from ") << k);
      ASSERT_LT(k, 100000) << "the parse never got through";
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        alarm(20);
        try {
          std::optional<RunningOut> out(std::in_place, k, 0, only_one);
          const XmlDocument doc =
              read_html(page, "UTF-8", HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING);
          out.reset();  // the look at the page has memory
          _exit(!whole(doc) ? kPartTaken : RunningOut::failed ? kWholePage : kNothingFailed);
        } catch (const std::bad_alloc&) {
          _exit(kMemoryFailure);
        } catch (...) {
          _exit(kOther);
        }
      }
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0)
                                     << (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM ? ": it hung" : "");
      const int outcome = WEXITSTATUS(status);
      ASSERT_LE(outcome, kNothingFailed) << (outcome == kPartTaken ? "a part of the page was taken" : "another error");
      if (outcome == kNothingFailed) break;  // no allocation was left to fail: every place was tried
      failures += outcome == kMemoryFailure;
    }
    EXPECT_GT(failures, 100);
  }
}

// Memory running out inside the parser for real, under an address-space limit: the text, its
// copies and the parse's spare room fit, the tree does not.
TEST(Memory, AMarkupParseOutOfMemoryInsideTheParserFails) {
  SKIP_WHERE_THE_ALLOCATOR_IS_REPLACED();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // the budget of answers out of the way, so that the allocator is what says no
    http::testing::set_body_budget(std::size_t{1} << 40);
    init_libxml();
    std::string page = "<html><body>";
    while (page.size() < 8 * kMiB) page += "<p>revenue rose ten percent on strong demand for its newest phones</p>\n";
    page += "</body></html>";
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = resident_and_mapped().second + 64 * kMiB;
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(90);
    // whatever room the process held before is taken; then as much is let go as the parse needs
    // for the text, its copies and its spare room
    std::vector<void*> taken;
    taken.reserve(4096);
    while (taken.size() < taken.capacity()) {
      void* block = std::malloc(kMiB);
      if (!block) break;
      taken.push_back(block);
    }
    for (std::size_t freed = 0; freed < 8 * page.size() / kMiB && !taken.empty(); ++freed) {
      std::free(taken.back());
      taken.pop_back();
    }
    try {
      const XmlDocument doc =
          read_html(page, "UTF-8", HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET);
      _exit(doc.root() ? 91 : 92);  // a part of the page, or none, taken as the page
    } catch (const std::bad_alloc&) {
      _exit(0);
    } catch (const http::ResponseTooLargeError&) {
      _exit(93);  // the meter stopped it first: nothing ran out inside the parser
    } catch (...) {
      _exit(94);
    }
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace priceloom
