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
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <libxml/HTMLparser.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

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
      {"a tree past its bound with budget to spare", &nested, std::size_t{1} << 40, "parsed answer over"},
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
       "parsed answer over"},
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

}  // namespace
}  // namespace priceloom
