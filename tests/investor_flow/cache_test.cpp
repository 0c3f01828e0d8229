#include "investor_flow/cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <set>

#include "connections/test_util.h"
#include <fmt/format.h>

#include "calendar/bourse_hours.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/pyjson.h"

namespace priceloom::investor_flow {
namespace {

using connections::test::read_bytes;
using connections::test::TempDir;
using connections::test::write_bytes;

Json row(const std::string& date, std::int64_t individual, const std::string& state = "final") {
  return Json{{"date", date}, {"data_state", state}, {"values", Json{{"individual", individual}}}};
}

Json payload_of_rows(std::vector<Json> rows) {
  Json p = Json::object();
  p["rows"] = Json(std::move(rows));
  p["coverage"] = Json{{"requested", 30}};
  p["measure"] = "net_quantity";
  p["warnings"] = Json::array({"기존 경고"});
  return p;
}

// rows for the given number of consecutive December/November days, newest first
std::vector<Json> days(int count, int first_day = 30) {
  std::vector<Json> out;
  for (int i = 0; i < count; ++i) {
    const int d = first_day - i;
    out.push_back(row(fmt::format("2026-{:02}-{:02}", d > 0 ? 12 : 11, d > 0 ? d : 30 + d), i));
  }
  return out;
}

std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.message();
  }
  return "(no error)";
}

// the "key" member of the fixture key's file
constexpr const char* kKeyMember =
    R"("key": {"provider": "kiwoom", "profile": "real", "symbol": "005930", "capability": "kr.investor_flow.daily", )"
    R"("file": "005930__505150fe437e5899__v1.json"})";

class FlowCache : public ::testing::Test {
 protected:
  TempDir home;
  EvidenceCache cache{home.path()};
  EvidenceCacheKey k = cache.key({.provider = "kiwoom", .profile = "real", .schema_version = 1,
                                  .capability = "kr.investor_flow.daily", .symbol = "005930",
                                  .variant = "net_quantity"});
  fs::path file() const { return cache.path_for(k); }
  std::optional<Json> read(std::int64_t generation = 7, std::optional<std::string> base = std::nullopt,
                           std::optional<std::int64_t> limit = std::nullopt) {
    return cache.get(k, {.connected = true, .generation = generation, .base_date = base, .row_limit = limit});
  }
  void store(const Json& payload, std::int64_t generation = 7, std::optional<std::string> final_through = std::nullopt,
             std::optional<std::string> fetched_for = std::nullopt) {
    cache.put(k, payload, {.generation = generation, .final_through = final_through, .fetched_for = fetched_for});
  }
};

TEST_F(FlowCache, KeysAndFileNames) {
  EXPECT_EQ(k.parts[0], "kiwoom");
  EXPECT_EQ(k.parts[1], "real");
  EXPECT_EQ(k.parts[2], "005930__505150fe437e5899__v1.json");
  EXPECT_EQ(file(), fs::weakly_canonical(home.path()) / "cache/market_evidence/kiwoom/real" / k.parts[2]);

  auto with = [&](std::string capability, std::string variant, std::int64_t version = 1) {
    return cache.key({.provider = "kiwoom", .profile = "real", .schema_version = version,
                      .capability = std::move(capability), .symbol = "005930", .variant = std::move(variant)});
  };
  EXPECT_EQ(with("kr.investor_flow.daily", "").parts[2], "005930__e420a67da0a7cda6__v1.json");
  EXPECT_NE(with("kr.investor_flow.daily", "net_amount").parts[2], k.parts[2]);
  EXPECT_NE(with("kr.investor_flow.other", "net_quantity").parts[2], k.parts[2]);
  const auto odd = with("../../etc/passwd", "a/b");
  EXPECT_EQ(odd.parts[0], "kiwoom");
  EXPECT_EQ(odd.parts[1], "real");
  EXPECT_TRUE(odd.parts[2].starts_with("005930__"));
  EXPECT_EQ(odd.capability, "../../etc/passwd");
  EXPECT_EQ(cache.path_for(odd).parent_path(), file().parent_path());
  auto v2 = with("kr.investor_flow.daily", "net_quantity", 2).parts[2];
  EXPECT_EQ(v2, "005930__505150fe437e5899__v2.json");
}

TEST(FlowCacheHome, RootUnderTheGivenHomeElsePriceloomHome) {
  TempDir env_home;
  connections::test::EnvGuard env("PRICELOOM_HOME", env_home.path().c_str());
  EXPECT_EQ(EvidenceCache().root(), env_home.path() / "cache" / "market_evidence");
  EXPECT_EQ(EvidenceCache(fs::path("rel/home")).root(), fs::path("rel/home/cache/market_evidence"));
  EXPECT_EQ(EvidenceCache().max_total_bytes(), 52428800);
  EXPECT_FALSE(fs::exists(env_home.path() / "cache"));  // building touches nothing
  connections::test::EnvGuard empty("PRICELOOM_HOME", "");
  EXPECT_EQ(_home(std::nullopt), files::user_home() / ".priceloom");
}

TEST_F(FlowCache, PathPartRefusalsNameTheFirstFailingField) {
  const std::string tail = " 에 허용되지 않는 문자: 경로 요소가 될 수 없습니다";
  struct Case {
    std::string provider, profile, symbol, field;
  };
  const std::vector<Case> cases = {
      {"kis", "real", "00/5930", "symbol"},  {"kis", "real", "005 930", "symbol"},
      {"kis", "real", "..", "symbol"},       {"kis", "real", "a..b", "symbol"},
      {"kis", "real", "삼성", "symbol"},      {"kis", "real", "", "symbol"},
      {"kis", "re al", "005930", "profile"}, {"../kis", "real", "../x", "provider"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_of([&] {
                cache.key({.provider = c.provider, .profile = c.profile, .schema_version = 1, .capability = "c",
                           .symbol = c.symbol});
              }),
              "캐시 key 필드 " + c.field + tail)
        << c.symbol;
  }
  EXPECT_EQ(cache.key({.provider = "kis", .profile = ".", .schema_version = 1, .capability = "c", .symbol = "a.b"})
                .parts[1],
            ".");
  EXPECT_EQ(message_of([&] { cache.remove_provider("../kis", connections::test::test_registry()); }),
            "캐시 key 필드 provider" + tail);
}

TEST_F(FlowCache, SymlinkedProviderFolderOutsideTheRootIsRefused) {
  TempDir outside;
  fs::create_directories(cache.root());
  fs::create_directory_symlink(outside.path(), cache.root() / "kiwoom");
  const std::string msg = "캐시 경로가 market_evidence 루트를 벗어납니다";
  EXPECT_EQ(message_of([&] { cache.path_for(k); }), msg);
  EXPECT_EQ(message_of([&] { read(); }), msg);
  EXPECT_EQ(message_of([&] { store(payload_of_rows({row("2026-12-15", 1)})); }), msg);
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

// A file that cannot be read or that another version wrote is a miss and stays until a write
// replaces it; one read whole but written for an earlier connection is no longer used and goes.
TEST_F(FlowCache, ReadsThatMissKeepWhatTheyCouldNotRead) {
  EXPECT_EQ(read(), std::nullopt);  // no file: nothing is created
  EXPECT_FALSE(fs::exists(cache.root()));

  const std::vector<std::pair<const char*, std::string>> bad = {
      {"json array", "[1, 2]"},
      {"invalid json", "{\"schema_version\": 1,"},
      {"invalid utf-8", "{\"schema_version\": 1, \"generation\": 7, \"x\": \"\xff\"}"},
      {"other schema version", R"({"schema_version": 2, "generation": 7, "fetched_for": "2026-12-30", "payload": {"rows": [{"date": "2026-12-30"}]}})"},
      {"no generation", R"({"schema_version": 1, "fetched_for": "2026-12-30", "payload": {"rows": [{"date": "2026-12-30"}]}})"},
  };
  for (const auto& [name, text] : bad) {
    write_bytes(file(), text);
    EXPECT_EQ(read(), std::nullopt) << name;
    EXPECT_EQ(read_bytes(file()), text) << name;
  }
  store(payload_of_rows(days(3)));
  ASSERT_TRUE(read());  // the write replaced the last of them
  EXPECT_EQ(read(8), std::nullopt);  // another generation
  EXPECT_FALSE(fs::exists(file()));
}

// Another symbol's (or another capability's) file put at this key's place is never served
// as this key's, nor merged into its next write.
TEST_F(FlowCache, AFileIsServedAndMergedOnlyForTheKeyItWasWrittenFor) {
  const EvidenceCacheKey other = cache.key({.provider = "kiwoom", .profile = "real", .schema_version = 1,
                                            .capability = "kr.investor_flow.daily", .symbol = "000660",
                                            .variant = "net_quantity"});
  cache.put(other, payload_of_rows({row("2026-12-15", 660)}), {.generation = 7, .fetched_for = "2026-12-16"});
  const fs::path theirs = cache.path_for(other);
  const std::function<void()> plants[] = {
      [&] { fs::copy_file(theirs, file()); },
      [&] { fs::create_hard_link(theirs, file()); },
  };
  for (const auto& plant : plants) {
    fs::create_directories(file().parent_path());
    plant();
    EXPECT_EQ(read(), std::nullopt);
    EXPECT_TRUE(fs::exists(file()));  // not this key's: not served, and kept
    ASSERT_TRUE(cache.get(other, {.connected = true, .generation = 7}));
    fs::remove(file());
  }
  fs::copy_file(theirs, file());
  store(payload_of_rows({row("2026-12-14", 1)}));
  auto hit = read();
  ASSERT_TRUE(hit);
  EXPECT_EQ((*hit)["payload"]["rows"], Json::array({row("2026-12-14", 1)}));  // nothing of 000660 merged in
}

// A file written before files recorded their key is served from its own place (its folders
// and name are the key) unless its payload names another symbol, and its next write merges
// its rows and adds the key; one naming another symbol is a miss and stays.
TEST_F(FlowCache, OlderFilesWithoutTheirKeyAreServedFromTheirOwnPlace) {
  const auto older = [](const std::string& payload_extra) {
    return R"({"schema_version": 1, "generation": 7, "final_through": "2026-12-15", "fetched_for": "2026-12-16", )"
           R"("payload": {)" + payload_extra + R"("rows": [{"date": "2026-12-15", "data_state": "final"}]}})";
  };
  write_bytes(file(), older(R"("symbol": "000660", )"));
  EXPECT_EQ(read(), std::nullopt);
  EXPECT_TRUE(fs::exists(file()));
  for (const std::string extra : {"", R"("symbol": "005930", )"}) {
    write_bytes(file(), older(extra));
    const auto hit = read();
    ASSERT_TRUE(hit) << extra;
    EXPECT_EQ((*hit)["payload"]["rows"].size(), 1u) << extra;
  }
  store(payload_of_rows({row("2026-12-16", 2)}), 7, std::nullopt, "2026-12-17");
  const std::string text = read_bytes(file());
  EXPECT_NE(text.find(kKeyMember), std::string::npos);
  const auto merged = read();
  ASSERT_TRUE(merged);
  EXPECT_EQ((*merged)["payload"]["rows"].size(), 2u);
}

// A FIFO, a device or an oversized file at a key's place: a miss at once, left as it is.
TEST_F(FlowCache, AFileThatIsNoRegularFileIsAMissAtOnce) {
  const std::function<void(const fs::path&)> plants[] = {
      [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
      [](const fs::path& p) { write_bytes(p, std::string(files::kDefaultReadCap + 1, ' ')); },
  };
  for (const auto& plant : plants) {
    fs::create_directories(file().parent_path());
    plant(file());
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::alarm(10);
      const bool miss = !read() && fs::exists(fs::symlink_status(file()));
      ::_exit(miss ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    fs::remove(file());
  }
  // the folders a write makes are the owner's alone
  TempDir fresh;
  EvidenceCache other(fresh.path());
  other.put(k, payload_of_rows({row("2026-12-15", 1)}), {.generation = 7});
  for (const fs::path& d : {fresh.path() / "cache", other.root(), other.root() / "kiwoom", other.path_for(k).parent_path()})
    EXPECT_EQ(fs::status(d).permissions() & fs::perms::all, fs::perms::owner_all) << d;
}

TEST_F(FlowCache, DisconnectedReadLooksAtNothing) {
  store(payload_of_rows(days(3)));
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24);
  fs::last_write_time(file(), old);
  EXPECT_EQ(cache.get(k, {.connected = false, .generation = 7}), std::nullopt);
  EXPECT_EQ(fs::last_write_time(file()), old);
  ASSERT_TRUE(read().has_value());  // a hit sets the time
  EXPECT_GT(fs::last_write_time(file()), old + std::chrono::hours(23));
}

// A batch's one look finds every key's file where path_for finds it (a file that is a link
// resolved, a folder leading out of the root refused), and a read through it sets the times of
// the file it read on a hit only.
TEST_F(FlowCache, OneLookForManyKeysFindsWhatPathForFindsAndTouchesOnlyHits) {
  const auto key_of = [&](const std::string& provider, const std::string& profile, const std::string& symbol) {
    return cache.key({.provider = provider, .profile = profile, .schema_version = 1,
                      .capability = "kr.investor_flow.daily", .symbol = symbol, .variant = "net_quantity"});
  };
  const EvidenceCacheKey other = key_of("kiwoom", "real", "000660");
  const EvidenceCacheKey linked = key_of("kiwoom", "real", "000270");
  const EvidenceCacheKey dotted = key_of("kiwoom", ".", "005930");
  const EvidenceCacheKey absent = key_of("kis", "demo", "005930");
  store(payload_of_rows(days(3)));
  cache.put(other, payload_of_rows(days(3)), {.generation = 7});
  fs::create_symlink(cache.path_for(other), cache.path_for(linked));
  EvidenceCache::Look look(cache);
  for (const EvidenceCacheKey& key : {k, other, linked, dotted, absent, k})
    EXPECT_EQ(look.path_for(key), cache.path_for(key)) << key.parts[0] << "/" << key.parts[1] << "/" << key.symbol;
  EXPECT_EQ(look.path_for(linked), cache.path_for(other));

  TempDir outside;
  fs::create_directory_symlink(outside.path(), cache.root() / "kis");
  EXPECT_EQ(message_of([&] { EvidenceCache::Look(cache).path_for(absent); }),
            "캐시 경로가 market_evidence 루트를 벗어납니다");

  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24);
  fs::last_write_time(file(), old);
  fs::last_write_time(cache.path_for(other), old);
  EvidenceCache::Look batch(cache);
  EXPECT_TRUE(cache.get(k, {.connected = true, .generation = 7, .row_limit = 3}, batch));
  EXPECT_FALSE(cache.get(other, {.connected = true, .generation = 7, .row_limit = 4}, batch));  // read, a miss
  EXPECT_GT(fs::last_write_time(file()), old + std::chrono::hours(23));
  EXPECT_EQ(fs::last_write_time(cache.path_for(other)), old);
}

TEST_F(FlowCache, BaseDateAndRowLimitWindows) {
  store(payload_of_rows(days(30)), 7, "2026-12-30", "2026-12-30");
  const std::string before = read_bytes(file());

  EXPECT_EQ(read(7, "2026-12-31"), std::nullopt);  // later than fetched_for: kept
  EXPECT_TRUE(fs::exists(file()));
  auto same = read(7, "2026-12-30");
  ASSERT_TRUE(same);
  EXPECT_EQ((*same)["payload"]["rows"].size(), 30u);

  auto earlier = read(7, "2026-12-20");
  ASSERT_TRUE(earlier);
  EXPECT_EQ((*earlier)["final_through"], "2026-12-20");
  EXPECT_EQ((*earlier)["payload"]["rows"].size(), 20u);
  EXPECT_EQ((*earlier)["payload"]["coverage"], (Json{{"requested", 30}, {"rows", 20}}));
  EXPECT_EQ((*earlier)["generation"], 7);
  EXPECT_EQ((*earlier)["fetched_for"], "2026-12-30");
  EXPECT_EQ((*earlier)["payload"]["warnings"], Json::array({"기존 경고"}));
  EXPECT_EQ((*earlier)["payload"]["data_state"], "final");
  std::vector<std::string> keys;
  for (auto it = earlier->begin(); it != earlier->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"payload", "final_through", "generation", "fetched_for"}));

  EXPECT_EQ(read(7, "2026-12-15", 20), std::nullopt);  // 15 rows left: not a complete window
  EXPECT_TRUE(fs::exists(file()));
  auto limited = read(7, std::nullopt, 20);
  ASSERT_TRUE(limited);
  EXPECT_EQ((*limited)["payload"]["rows"].size(), 20u);
  EXPECT_EQ((*limited)["payload"]["rows"][0]["date"], "2026-12-30");
  EXPECT_EQ((*limited)["payload"]["coverage"]["rows"], 20);
  EXPECT_EQ(read(7, "2026-11-01"), std::nullopt);  // no row left
  EXPECT_EQ(read_bytes(file()), before);            // reads never rewrite
}

TEST_F(FlowCache, ReadWithoutFetchedForIsAMissForADatedRequest) {
  write_bytes(file(), R"({"schema_version": 1, "generation": 7, "final_through": null, "fetched_for": null, "payload": {"rows": [{"date": "2026-12-30"}]}, )" +
                          std::string(kKeyMember) + "}");
  EXPECT_EQ(read(7, "2026-12-30"), std::nullopt);
  EXPECT_TRUE(fs::exists(file()));
  auto undated = read(7);
  ASSERT_TRUE(undated);
  EXPECT_EQ((*undated)["fetched_for"], nullptr);
}

TEST_F(FlowCache, MisshapenPayloadFailsReadButPutReplacesIt) {
  const std::vector<std::string> misshapen = {
      R"({"schema_version": 1, "generation": 7, "fetched_for": "2026-12-30", "payload": [1], )" + std::string(kKeyMember) + "}",
      R"({"schema_version": 1, "generation": 7, "fetched_for": "2026-12-30", "payload": {"rows": 5}, )" + std::string(kKeyMember) + "}",
  };
  for (const auto& text : misshapen) {
    write_bytes(file(), text);
    EXPECT_THROW(read(), Error) << text;
    EXPECT_EQ(read_bytes(file()), text);  // the file stays
    store(payload_of_rows({row("2026-12-15", 1)}), 7, std::nullopt, "2026-12-16");
    auto hit = read();
    ASSERT_TRUE(hit) << text;
    EXPECT_EQ((*hit)["payload"]["rows"], Json::array({row("2026-12-15", 1)}));
    EXPECT_EQ((*hit)["fetched_for"], "2026-12-15");  // never past the newest stored row
  }
}

// Nothing final to store: what an earlier fetch stored stays as it was.
TEST_F(FlowCache, PutOfOnlyProvisionalRowsLeavesTheStoredFile) {
  store(payload_of_rows(days(3)));
  const std::string stored = read_bytes(file());
  Json rows = Json::array({row("2026-12-31", 1, "provisional"), Json{{"date", "2026-12-29"}}, "not a row",
                           row("", 3), Json{{"data_state", "final"}}});
  store(payload_of_rows(rows));
  EXPECT_EQ(read_bytes(file()), stored);
  store(payload_of_rows({}));
  EXPECT_EQ(read_bytes(file()), stored);
  fs::remove(file());
  store(payload_of_rows(rows));  // no file: none is made
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(FlowCache, DuplicateDates) {
  // equal duplicates, also with members (and nested members) in another order: no warning
  Json a = Json{{"date", "2026-12-15"}, {"data_state", "final"}, {"values", Json{{"individual", 1}, {"bank", 2}}}};
  Json b = Json{{"values", Json{{"bank", 2}, {"individual", 1}}}, {"data_state", "final"}, {"date", "2026-12-15"}};
  auto [rows, conflicts] = EvidenceCache::_final_rows(payload_of_rows({a, b}));
  EXPECT_EQ(rows.size(), 1u);
  EXPECT_TRUE(conflicts.empty());

  store(payload_of_rows({row("2026-12-14", 1), row("2026-12-15", 1), row("2026-12-14", 2), row("2026-12-15", 2),
                         row("2026-12-14", 3), row("2026-12-13", 1), row("2026-12-13", 1)}));
  auto hit = read();
  ASSERT_TRUE(hit);
  EXPECT_EQ((*hit)["payload"]["rows"],
            Json::array({row("2026-12-15", 2), row("2026-12-14", 3), row("2026-12-13", 1)}));  // later wins
  EXPECT_EQ((*hit)["payload"]["warnings"],
            Json::array({"기존 경고",
                         "같은 날짜에 값이 다른 행이 중복으로 왔습니다: 2026-12-14, 2026-12-15. 최신 값만 남겼습니다."}));
}

TEST_F(FlowCache, MergeUnderTheSameGenerationReplaceUnderAnother) {
  store(payload_of_rows({row("2026-12-15", 1), row("2026-12-14", 1)}), 7, "2026-12-15", "2026-12-16");
  store(payload_of_rows({row("2026-12-15", 9), row("2026-12-12", 1)}), 7, "2026-12-10", "2026-12-11");
  auto hit = read();
  ASSERT_TRUE(hit);
  EXPECT_EQ((*hit)["payload"]["rows"],
            Json::array({row("2026-12-15", 9), row("2026-12-14", 1), row("2026-12-12", 1)}));
  // the previous base date was the greatest, but no file vouches past its newest row
  EXPECT_EQ((*hit)["fetched_for"], "2026-12-15");
  auto envelope = pyjson::loads(read_bytes(file()));
  EXPECT_EQ(envelope["final_through"], "2026-12-15");  // the newest stored date beats an earlier argument

  store(payload_of_rows({row("2026-12-01", 1)}), 8, std::nullopt, std::nullopt);
  envelope = pyjson::loads(read_bytes(file()));
  EXPECT_EQ(envelope["payload"]["rows"], Json::array({row("2026-12-01", 1)}));
  EXPECT_EQ(envelope["final_through"], "2026-12-01");
  EXPECT_EQ(envelope["fetched_for"], "2026-12-01");  // the final date, with no base date given

  store(payload_of_rows({row("2026-12-01", 1)}), 8, "2026-12-03", "2026-12-02");
  envelope = pyjson::loads(read_bytes(file()));
  EXPECT_EQ(envelope["final_through"], "2026-12-03");
  EXPECT_EQ(envelope["fetched_for"], "2026-12-01");
}

TEST_F(FlowCache, AWindowHitsOnlyWhenEveryDayOfItIsStored) {
  // two earlier answers merged into one file: 12-17..12-15 and 12-10..12-08, so 12-14 and
  // 12-11 were never stored
  store(payload_of_rows({row("2026-12-10", 1), row("2026-12-09", 1), row("2026-12-08", 1)}), 7, "2026-12-10",
        "2026-12-10");
  store(payload_of_rows({row("2026-12-17", 1), row("2026-12-16", 1), row("2026-12-15", 1)}), 7, "2026-12-17",
        "2026-12-17");
  const auto window = [&](std::vector<std::string> dates, std::string base = "2026-12-17") {
    return cache.get(k, {.connected = true,
                         .generation = 7,
                         .base_date = base,
                         .row_limit = static_cast<std::int64_t>(dates.size()),
                         .window = std::move(dates)});
  };
  const auto dates_of = [](const Json& hit) {
    std::vector<std::string> out;
    for (const auto& r : hit["payload"]["rows"]) out.push_back(r["date"]);
    return out;
  };
  struct Case {
    std::vector<std::string> window;
    std::string base;
    bool hit;
  };
  const std::vector<Case> cases = {
      {{"2026-12-17", "2026-12-16", "2026-12-15"}, "2026-12-17", true},
      {{"2026-12-16", "2026-12-15"}, "2026-12-16", true},
      {{"2026-12-10", "2026-12-09", "2026-12-08"}, "2026-12-10", true},
      // the gap: six rows are stored on or before the base date, the window needs 12-14 and 12-11
      {{"2026-12-17", "2026-12-16", "2026-12-15", "2026-12-14", "2026-12-11", "2026-12-10"}, "2026-12-17", false},
      {{"2026-12-15", "2026-12-14", "2026-12-11"}, "2026-12-15", false},
      // a weekend base date: the window ends on the Thursday the file vouches for
      {{"2026-12-17", "2026-12-16"}, "2026-12-19", true},
      // a trading day the file was never fetched for
      {{"2026-12-18", "2026-12-17"}, "2026-12-18", false},
  };
  for (const auto& c : cases) {
    const auto got = window(c.window, c.base);
    ASSERT_EQ(got.has_value(), c.hit) << c.window.front() << " x" << c.window.size();
    if (!got) continue;
    EXPECT_EQ(dates_of(*got), c.window);
    EXPECT_EQ((*got)["payload"]["coverage"]["rows"], c.window.size());
    EXPECT_EQ((*got)["final_through"], c.window.front());
  }
  EXPECT_TRUE(fs::exists(file()));  // a miss for a gap keeps the file
}

// the dates of a hit's rows, newest first
std::vector<std::string> dates_of(const Json& hit) {
  std::vector<std::string> out;
  for (const auto& r : hit["payload"]["rows"]) out.push_back(r["date"]);
  return out;
}

std::vector<Json> rows_on(std::initializer_list<const char*> dates) {
  std::vector<Json> out;
  for (const char* d : dates) out.push_back(row(d, 1));
  return out;
}

TEST_F(FlowCache, HitsByTheSpansTheStoredFetchesReceivedWhole) {
  const auto put_spans = [&](std::vector<Json> rows, std::vector<EvidenceSpan> spans) {
    cache.put(k, payload_of_rows(std::move(rows)), {.generation = 7, .spans = std::move(spans)});
  };
  const auto by_spans = [&](const std::string& base, std::int64_t limit) {
    return cache.get(k, {.connected = true, .generation = 7, .base_date = base, .row_limit = limit, .by_spans = true});
  };
  // the broker had no row on Wednesday 12-16 (a halt), and one on Saturday 12-12
  put_spans(rows_on({"2026-12-18", "2026-12-17", "2026-12-15", "2026-12-14"}), {{"2026-12-14", "2026-12-18"}});
  put_spans(rows_on({"2026-12-11", "2026-12-12", "2026-12-10"}), {{"2026-12-10", "2026-12-12"}});
  // a write of another stretch, not yet joined to the rest: 12-13 is vouched for by none
  struct Case {
    std::string base;
    std::int64_t limit;
    std::vector<std::string> dates;  // empty: a miss
  };
  const std::vector<Case> cases = {
      {"2026-12-18", 4, {"2026-12-18", "2026-12-17", "2026-12-15", "2026-12-14"}},
      {"2026-12-16", 2, {"2026-12-15", "2026-12-14"}},  // the halted day: the broker had none
      {"2026-12-16", 3, {}},                            // 12-13 was never walked
      {"2026-12-12", 3, {"2026-12-12", "2026-12-11", "2026-12-10"}},
      {"2026-12-19", 1, {}},  // after the span: the broker may have a row there
      {"2026-12-09", 1, {}},
      {"2026-12-18", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " x" + std::to_string(c.limit));
    const auto got = by_spans(c.base, c.limit);
    ASSERT_EQ(got.has_value(), !c.dates.empty());
    if (!got) continue;
    EXPECT_EQ(dates_of(*got), c.dates);
    EXPECT_EQ((*got)["payload"]["coverage"]["rows"], c.dates.size());
    EXPECT_EQ((*got)["final_through"], c.dates.front());
  }
  // a fetch over 12-13 (the broker had no row) joins the spans into one
  put_spans(rows_on({"2026-12-14", "2026-12-12"}), {{"2026-12-12", "2026-12-14"}});
  auto joined = by_spans("2026-12-16", 4);
  ASSERT_TRUE(joined);
  EXPECT_EQ(dates_of(*joined), (std::vector<std::string>{"2026-12-15", "2026-12-14", "2026-12-12", "2026-12-11"}));
  EXPECT_EQ(pyjson::loads(read_bytes(file()))["spans"], pyjson::loads(R"([{"from": "2026-12-10", "through": "2026-12-18"}])"));

  // a later fetch without the 17th: inside its span the stored 17th goes, so a hit gives back
  // exactly what the broker now has
  put_spans(rows_on({"2026-12-18", "2026-12-15"}), {{"2026-12-15", "2026-12-18"}});
  auto refreshed = by_spans("2026-12-18", 3);
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(dates_of(*refreshed), (std::vector<std::string>{"2026-12-18", "2026-12-15", "2026-12-14"}));
}

// ISO texts of the `count` KRX trading days ending on or before `base`, newest first: the
// window an older build asked its cache for
std::vector<std::string> krx_window(const std::string& base, std::int64_t count) {
  const auto trading = [](Day d) { return calendar::weekday_index(d) < 5 && !calendar::krx_holiday_name(d); };
  Day day = *parse_iso_day(base);
  if (!trading(day)) day = calendar::shift_trading_day(day, -1, calendar::krx_holiday_name);
  std::vector<std::string> out;
  for (std::int64_t i = 0; i < count; ++i, day = calendar::shift_trading_day(day, -1, calendar::krx_holiday_name))
    out.push_back(format_iso_day(day));
  return out;
}

TEST_F(FlowCache, AnOlderBuildsFileIsServedWhereThatBuildServedItAndStaysCoveredAfterAWrite) {
  // as the build before spans wrote it: 12-09 (a trading day) missing, and fetched for 12-11,
  // so the stored 12-14 was never vouched for
  const auto older_file = [&](std::optional<std::string> fetched_for) {
    Json envelope{{"schema_version", 1}, {"generation", 7}, {"final_through", "2026-12-14"}};
    envelope["fetched_for"] = fetched_for ? Json(*fetched_for) : Json(nullptr);
    envelope["payload"] = payload_of_rows(rows_on({"2026-12-14", "2026-12-11", "2026-12-10", "2026-12-08", "2026-12-07",
                                                   "2026-12-04", "2026-12-03", "2026-12-02", "2026-12-01"}));
    envelope["key"] = pyjson::loads("{" + std::string(kKeyMember) + "}")["key"];
    write_bytes(file(), pyjson::dumps(envelope));
  };
  const auto by_spans = [&](const std::string& base, std::int64_t limit) {
    return cache.get(k, {.connected = true, .generation = 7, .base_date = base, .row_limit = limit, .by_spans = true});
  };
  // the older build's own reading: the window of trading days, fetched for its newest day
  const auto by_window = [&](const std::string& base, std::int64_t limit) {
    return cache.get(k, {.connected = true, .generation = 7, .base_date = base, .row_limit = limit,
                         .window = krx_window(base, limit)});
  };
  std::vector<std::string> bases;
  for (Day d = *parse_iso_day("2026-11-28"); d <= *parse_iso_day("2026-12-16"); d = Day{date::sys_days{d} + date::days{1}})
    bases.push_back(format_iso_day(d));

  for (const auto& fetched_for : std::vector<std::optional<std::string>>{"2026-12-11", std::nullopt}) {
    SCOPED_TRACE(fetched_for.value_or("no fetched_for"));
    older_file(fetched_for);
    const std::string before = read_bytes(file());
    std::size_t hits = 0;
    for (const auto& base : bases) {
      for (std::int64_t limit = 1; limit <= 7; ++limit) {
        SCOPED_TRACE(base + " x" + std::to_string(limit));
        const auto then = by_window(base, limit);
        const auto now = by_spans(base, limit);
        ASSERT_EQ(now.has_value(), then.has_value());
        if (!now) continue;
        ++hits;
        EXPECT_EQ(dates_of(*now), dates_of(*then));
      }
    }
    EXPECT_EQ(hits, fetched_for ? 36u : 0u);
    EXPECT_EQ(read_bytes(file()), before);  // reading keeps the file as it was
  }

  // the next write keeps what the older file was whole over, and joins its own stretch
  older_file("2026-12-11");
  cache.put(k, payload_of_rows(rows_on({"2026-12-16", "2026-12-15", "2026-12-14"})),
            {.generation = 7, .spans = std::vector<EvidenceSpan>{{"2026-12-14", "2026-12-16"}}});
  const Json stored = pyjson::loads(read_bytes(file()));
  EXPECT_EQ(stored["spans"], pyjson::loads(R"([{"from": "2026-12-01", "through": "2026-12-08"}, )"
                                           R"({"from": "2026-12-10", "through": "2026-12-16"}])"));
  EXPECT_EQ(stored["payload"]["rows"].size(), 11u);
  struct Case {
    std::string base;
    std::int64_t limit;
    std::vector<std::string> dates;  // empty: a miss
  };
  for (const Case& c : std::vector<Case>{
           {"2026-12-08", 6, {"2026-12-08", "2026-12-07", "2026-12-04", "2026-12-03", "2026-12-02", "2026-12-01"}},
           {"2026-12-13", 2, {"2026-12-11", "2026-12-10"}},
           {"2026-12-16", 5, {"2026-12-16", "2026-12-15", "2026-12-14", "2026-12-11", "2026-12-10"}},
           {"2026-12-16", 6, {}},  // 12-09 was never whole
           {"2026-12-09", 1, {}},
       }) {
    SCOPED_TRACE(c.base + " x" + std::to_string(c.limit));
    const auto got = by_spans(c.base, c.limit);
    ASSERT_EQ(got.has_value(), !c.dates.empty());
    if (got) {
      EXPECT_EQ(dates_of(*got), c.dates);
    }
  }

  // spans in a shape no write makes read as none, and the file stays
  for (const char* spans : {R"("x")", R"([{"from": "2026-12-29"}])", R"([{"from": "2026-12-29", "through": 5}])",
                            R"([{"from": "29.12.2026", "through": "2026-12-30"}])"}) {
    Json odd = stored;
    odd["spans"] = pyjson::loads(spans);
    write_bytes(file(), pyjson::dumps(odd));
    EXPECT_EQ(by_spans("2026-12-08", 2), std::nullopt) << spans;
    EXPECT_TRUE(fs::exists(file())) << spans;
  }
}

TEST_F(FlowCache, AFigurePastTheRangeOfADoubleIsNeverStoredAndAStoredOneIsDamaged) {
  const auto with_close = [](const char* date, Json close) {
    Json r = row(date, 1);
    r["close"] = std::move(close);
    return r;
  };
  const std::vector<EvidenceSpan> span{{"2026-12-28", "2026-12-30"}};
  const auto by_spans = [&](std::int64_t limit) {
    return cache.get(k, {.connected = true, .generation = 7, .base_date = "2026-12-30", .row_limit = limit, .by_spans = true});
  };
  // written: the bad row is left out, and the span that would vouch for its day with it
  cache.put(k,
            payload_of_rows({with_close("2026-12-30", "71000"), with_close("2026-12-29", "1E+400"),
                             with_close("2026-12-28", "70500")}),
            {.generation = 7, .spans = span});
  Json stored = pyjson::loads(read_bytes(file()));
  EXPECT_EQ(stored["payload"]["rows"].size(), 2u);
  EXPECT_EQ(stored["spans"], Json::array());  // none, and said so: no older build's file
  EXPECT_EQ(by_spans(1), std::nullopt);
  // nothing but refused rows: the file stays as it was
  const std::string before = read_bytes(file());
  cache.put(k, payload_of_rows({with_close("2026-12-27", "-1e999")}), {.generation = 7});
  EXPECT_EQ(read_bytes(file()), before);

  // stored by an earlier build, in any spelling: read as damaged, kept until the next write
  cache.put(k, payload_of_rows({with_close("2026-12-30", "71000"), with_close("2026-12-29", "70900"),
                                with_close("2026-12-28", "70500")}),
            {.generation = 7, .spans = span});
  ASSERT_TRUE(by_spans(3));
  stored = pyjson::loads(read_bytes(file()));
  const std::string good = pyjson::dumps(stored);
  const std::string member = R"("close": "70900")";
  ASSERT_NE(good.find(member), std::string::npos);
  for (const char* replacement : {R"("close": "1E+400")", R"("close": 1e400)", R"("close": Infinity)",
                                  R"("close": "70900", "volume": -1E+999)"}) {
    SCOPED_TRACE(replacement);
    std::string text = good;
    text.replace(text.find(member), member.size(), replacement);
    write_bytes(file(), text);
    EXPECT_EQ(by_spans(3), std::nullopt);
    EXPECT_TRUE(by_spans(1).has_value());  // the newest day alone is still whole and readable
    EXPECT_EQ(read(7, "2026-12-30", 3), std::nullopt);
    EXPECT_EQ(read_bytes(file()), text);
  }
  // the next fetch writes the day again: the damaged row is replaced and the whole span holds
  cache.put(k, payload_of_rows({with_close("2026-12-30", "71000"), with_close("2026-12-29", "70900"),
                                with_close("2026-12-28", "70500")}),
            {.generation = 7, .spans = span});
  auto mended = by_spans(3);
  ASSERT_TRUE(mended);
  EXPECT_EQ((*mended)["payload"]["rows"][1]["close"], "70900");
}

TEST_F(FlowCache, ExactFileBytesAllowListsAndNoTemporaryFile) {
  const Json payload = pyjson::loads(
      R"({"symbol": "005930", "rows": [{"date": "2026-12-15", "data_state": "final", "values": {"individual": -5, "foreign_registered": 5}, "close": "71000", "token": "abc", "cursor": 3}, {"date": "2026-12-16", "data_state": "provisional", "values": {}}], "headers": {"authorization": "Bearer x"}, "warnings": ["한글 경고"], "coverage": {"requested": 2, "complete": false, "rows": 2}, "complete": false, "measure": "net_quantity", "data_state": "provisional"})");
  cache.put(k, payload, {.generation = 3, .final_through = "2026-12-15", .fetched_for = "2026-12-16"});
  EXPECT_EQ(read_bytes(file()),
            // fetched for the 16th, whose row was not settled: the file vouches for the 15th
            R"({"schema_version": 1, "generation": 3, "final_through": "2026-12-15", "fetched_for": "2026-12-15", "spans": [], )"
            R"("payload": {"symbol": "005930", "warnings": ["한글 경고"], "coverage": {"requested": 2, "complete": false, "rows": 1}, )"
            R"("measure": "net_quantity", "data_state": "final", "rows": [{"date": "2026-12-15", "data_state": "final", )"
            R"("values": {"individual": -5, "foreign_registered": 5}, "close": "71000"}]}, )" + std::string(kKeyMember) + "}");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(file().parent_path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{k.parts[2]});
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(FlowCache, FailedWriteLeavesThePreviousFileAndNoTemporary) {
  store(payload_of_rows({row("2026-12-15", 1)}));
  const std::string before = read_bytes(file());
  files::testing::set_before_rename_hook([](const fs::path&) { throw std::runtime_error("disk full"); });
  EXPECT_THROW(store(payload_of_rows({row("2026-12-16", 1)})), std::runtime_error);
  files::testing::set_before_rename_hook(nullptr);
  EXPECT_EQ(read_bytes(file()), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), fs::directory_iterator()), 1);
}

TEST_F(FlowCache, SizesSkipTemporaryFiles) {
  EXPECT_EQ(cache.total_bytes(), 0);  // no root
  store(payload_of_rows(days(3)));
  write_bytes(file().parent_path() / ".ev_abc.tmp", std::string(1000, 'x'));
  EXPECT_EQ(cache.total_bytes(), static_cast<std::int64_t>(fs::file_size(file())));
}

class FlowCacheEviction : public FlowCache {
 protected:
  // three files of equal modification time, in path order a, b, c
  std::vector<fs::path> three_equal() {
    std::vector<fs::path> out;
    for (const char* sym : {"c", "a", "b"}) {
      auto key = cache.key({.provider = "kis", .profile = "real", .schema_version = 1, .capability = "x", .symbol = sym});
      cache.put(key, payload_of_rows({row("2026-12-15", 1)}), {.generation = 1});
      out.push_back(cache.path_for(key));
    }
    std::sort(out.begin(), out.end());
    const auto t = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (const auto& p : out) fs::last_write_time(p, t);
    return out;
  }
};

TEST_F(FlowCacheEviction, EqualTimesGoInPathOrderAndTheJustWrittenLast) {
  auto files = three_equal();
  const auto one = static_cast<std::int64_t>(fs::file_size(files[0]));
  EvidenceCache tight(home.path(), {.max_total_bytes = 3 * one - 1});
  tight._evict_if_needed();
  EXPECT_FALSE(fs::exists(files[0]));
  EXPECT_TRUE(fs::exists(files[1]));
  EXPECT_TRUE(fs::exists(files[2]));

  files = three_equal();
  tight._evict_if_needed(files[0]);  // the file just written goes last among equal times
  EXPECT_TRUE(fs::exists(files[0]));
  EXPECT_FALSE(fs::exists(files[1]));
  EXPECT_TRUE(fs::exists(files[2]));

  files = three_equal();
  fs::last_write_time(files[2], fs::last_write_time(files[2]) - std::chrono::seconds(1));
  EvidenceCache two_gone(home.path(), {.max_total_bytes = one});
  two_gone._evict_if_needed();  // oldest first, then path order, stopping once it fits
  EXPECT_FALSE(fs::exists(files[2]));
  EXPECT_FALSE(fs::exists(files[0]));
  EXPECT_TRUE(fs::exists(files[1]));
}

TEST_F(FlowCacheEviction, WritesBackToBackKeepTheNewest) {
  auto put_sym = [&](EvidenceCache& c, const char* sym) {
    auto key = c.key({.provider = "kis", .profile = "real", .schema_version = 1, .capability = "x", .symbol = sym});
    c.put(key, payload_of_rows({row("2026-12-15", 1)}), {.generation = 1});
    return c.path_for(key);
  };
  // the later write sorts first by path; with coarse file times it would look as old as the other
  for (int i = 0; i < 20; ++i) {
    fs::remove_all(cache.root());
    const auto older = put_sym(cache, "b");
    EvidenceCache tight(home.path(), {.max_total_bytes = static_cast<std::int64_t>(fs::file_size(older)) + 10});
    const auto newer = put_sym(tight, "a");
    ASSERT_FALSE(fs::exists(older)) << i;
    ASSERT_TRUE(fs::exists(newer)) << i;
  }
}

TEST_F(FlowCacheEviction, LimitZeroRemovesEverythingIncludingTheNewFile) {
  auto files = three_equal();
  EvidenceCache none(home.path(), {.max_total_bytes = 0});
  none.put(k, payload_of_rows({row("2026-12-15", 1)}), {.generation = 1});
  for (const auto& p : files) EXPECT_FALSE(fs::exists(p));
  EXPECT_FALSE(fs::exists(cache.path_for(k)));
  EXPECT_EQ(none.total_bytes(), 0);
}

TEST_F(FlowCache, RemoveProvider) {
  const auto registry = connections::test::test_registry();
  EXPECT_EQ(message_of([&] { cache.remove_provider("nope", registry); }),
            "등록되지 않은 provider 의 캐시는 삭제하지 않습니다: nope");
  cache.remove_provider("kis", registry);  // no folder: quiet
  EXPECT_FALSE(fs::exists(cache.root()));

  store(payload_of_rows({row("2026-12-15", 1)}));
  auto kis = cache.key({.provider = "kis", .profile = "demo", .schema_version = 1, .capability = "x", .symbol = "1"});
  cache.put(kis, payload_of_rows({row("2026-12-15", 1)}), {.generation = 1});
  cache.remove_provider("kiwoom", registry);
  EXPECT_FALSE(fs::exists(cache.root() / "kiwoom"));
  EXPECT_TRUE(fs::exists(cache.path_for(kis)));  // another provider's folder is untouched

  TempDir outside;
  write_bytes(outside.path() / "keep.json", "{}");
  fs::create_directory_symlink(outside.path(), cache.root() / "kiwoom");
  EXPECT_EQ(message_of([&] { cache.remove_provider("kiwoom", registry); }),
            "캐시 삭제 대상이 symlink 입니다. 거부합니다");
  EXPECT_TRUE(fs::exists(outside.path() / "keep.json"));
  fs::remove(cache.root() / "kiwoom");
  fs::create_directory_symlink(outside.path() / "gone", cache.root() / "kiwoom");  // dangling
  EXPECT_EQ(message_of([&] { cache.remove_provider("kiwoom", registry); }),
            "캐시 삭제 대상이 symlink 입니다. 거부합니다");
}

TEST_F(FlowCache, RemoveProviderPassesDeletionErrorsOn) {
  int calls = 0;
  EvidenceCache failing(home.path(), {.remove_tree = [&](const fs::path& p) {
                                        ++calls;
                                        throw fs::filesystem_error("cannot remove", p,
                                                                   std::make_error_code(std::errc::permission_denied));
                                      }});
  store(payload_of_rows({row("2026-12-15", 1)}));
  EXPECT_THROW(failing.remove_provider("kiwoom", connections::test::test_registry()), fs::filesystem_error);
  EXPECT_EQ(calls, 1);
}

TEST_F(FlowCache, ConcurrentWritersNeverShowAPartialFile) {
  // two writers of the same key under different generations each replace the file whole
  const Json a = payload_of_rows(days(60));
  const Json b = payload_of_rows(days(40, 20));
  store(a, 1);
  const std::string text_a = read_bytes(file());
  store(b, 2);
  const std::string text_b = read_bytes(file());
  ASSERT_NE(text_a, text_b);

  auto spawn = [](const std::function<bool()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body() ? 0 : 1);
    return pid;
  };
  const pid_t w1 = spawn([&] {
    for (int i = 0; i < 300; ++i) store(a, 1);
    return true;
  });
  const pid_t w2 = spawn([&] {
    for (int i = 0; i < 300; ++i) store(b, 2);
    return true;
  });
  const pid_t reader = spawn([&] {
    for (int i = 0; i < 3000; ++i) {
      const auto text = files::read_file(file());
      if (!text || (*text != text_a && *text != text_b)) return false;
    }
    return true;
  });
  for (const pid_t pid : {w1, w2, reader}) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << pid;
  }
  int temporaries = 0;
  for (const auto& e : fs::directory_iterator(file().parent_path()))
    temporaries += e.path().extension() == ".tmp";
  EXPECT_EQ(temporaries, 0);
}

}  // namespace
}  // namespace priceloom::investor_flow
