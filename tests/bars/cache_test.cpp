// The disk bar cache in a temporary product home.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <set>

#include "bars/cache.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/pyjson.h"

namespace priceloom::bars {
namespace {

class DiskCache : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/bar_vault_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home = tmpl;
    root = home / "cache" / "market_data";
  }
  void TearDown() override {
    bars::testing::set_remove_tree(nullptr);
    files::testing::set_before_rename_hook(nullptr);
    std::error_code ec;
    fs::remove_all(home, ec);
  }

  static Json key(const std::string& symbol = "005930", Json cursor = Json(nullptr), bool with_cursor = false) {
    Json k = {{"provider", "kis"},     {"profile", "real"},        {"market", "KR"},
              {"symbol", symbol},      {"session", "regular"},     {"source_interval", "1m"},
              {"trading_date", "2025-01-02"}, {"adjustment", "unadjusted"}};
    if (with_cursor) k["cursor"] = cursor;
    return k;
  }
  static std::string read_bytes(const fs::path& p) { return *files::read_file(p); }
  // the "key" member an entry of key() holds
  static constexpr const char* kKeyText =
      R"({"provider": "kis", "profile": "real", "market": "KR", "symbol": "005930", "venue": "", "session": "regular", )"
      R"("source_interval": "1m", "trading_date": "2025-01-02", "cursor": "", "adjustment": "unadjusted"})";
  static void write_bytes(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  static std::string gunzip(const std::string& data) {
    z_stream zs{};
    inflateInit2(&zs, 31);
    std::string out(1 << 20, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    inflateEnd(&zs);
    return out;
  }
  // a payload whose entry compresses to about 600 bytes
  static Json bulky(unsigned seed) {
    std::mt19937 rng(seed);
    std::string text;
    for (int i = 0; i < 800; ++i) text += "0123456789abcdef"[rng() % 16];
    return Json{{"rows", text}};
  }
  fs::path home, root;
};

TEST_F(DiskCache, FileNamesFollowTheKey) {
  ProviderCache cache(home);
  const std::string base = "KR__005930____regular__1m__2025-01-02__";
  auto dir = fs::weakly_canonical(root) / "kis" / "real";
  EXPECT_EQ(cache.entry_path(key()), dir / (base + "none__unadjusted__p2.json"));
  EXPECT_EQ(cache.entry_path(key("005930", "", true)), dir / (base + "none__unadjusted__p2.json"));
  EXPECT_EQ(cache.entry_path(key("005930", nullptr, true)), dir / (base + "None__unadjusted__p2.json"));
  EXPECT_EQ(cache.entry_path(key("005930", ".", true)), dir / (base + ".__unadjusted__p2.json"));
  EXPECT_EQ(cache.entry_path(key("005930", 7, true)), dir / (base + "7__unadjusted__p2.json"));
  Json no_profile = key();
  no_profile.erase("profile");
  EXPECT_EQ(cache.entry_path(no_profile).parent_path(), fs::weakly_canonical(root) / "kis");
  EXPECT_FALSE(fs::exists(home / "cache"));  // nothing made on disk yet
}

TEST_F(DiskCache, ASymbolAFileCannotBeNamedAfterGetsAnEncodedNameOfItsOwn) {
  ProviderCache cache(home);
  const auto dir = fs::weakly_canonical(root) / "kis" / "real";
  struct Case {
    const char* symbol;
    const char* part;
  };
  const std::vector<Case> cases{{"005930", "005930"},        {"BRK.B", "BRK.B"},        {"BRK-B", "BRK-B"},
                                {"BRK/B", "BRK_2FB"},        {"^GSPC", "_5EGSPC"},      {"BRK B", "BRK_20B"},
                                {"BRK_2FB", "BRK_5F2FB"},    {"../x", "_2E_2E_2Fx"},    {"..", "_2E_2E"},
                                {".hidden", "_2Ehidden"},    {"a\\b", "a_5Cb"},        {"한", "_ED_95_9C"}};
  std::set<fs::path> paths;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.symbol);
    EXPECT_EQ(symbol_file_part(c.symbol), c.part);
    const fs::path path = cache.entry_path(key(c.symbol));
    EXPECT_EQ(path.parent_path(), dir);
    EXPECT_EQ(path.filename().string(), std::string("KR__") + c.part + "____regular__1m__2025-01-02__none__unadjusted__p2.json");
    paths.insert(path);
    cache.put(key(c.symbol), Json{{"symbol", c.symbol}}, true);
  }
  EXPECT_EQ(paths.size(), cases.size());  // no two symbols share a file
  for (const Case& c : cases) EXPECT_EQ(cache.get(key(c.symbol), true)->payload, (Json{{"symbol", c.symbol}})) << c.symbol;
}

TEST_F(DiskCache, KeyPartsThatCouldLeaveTheFolderAreRefused) {
  ProviderCache cache(home);
  struct Case {
    const char* field;
    Json value;
  } cases[] = {{"cursor", "a..b"}, {"venue", "한글"}, {"profile", " "}, {"provider", ".."}, {"cursor", "a/b"}};
  for (auto& c : cases) {
    Json k = key();
    k[c.field] = c.value;
    EXPECT_EQ(cache.get(k, false), std::nullopt);  // not connected: no test at all
    std::string message = std::string("캐시 key 필드 ") + c.field + "에 허용되지 않는 문자: 경로 요소가 될 수 없습니다";
    for (int op = 0; op < 2; ++op) {
      try {
        if (op == 0) cache.get(k, true);
        else cache.put(k, Json::object(), true);
        ADD_FAILURE() << c.field << " " << c.value;
      } catch (const InvalidValueError& e) {
        EXPECT_EQ(e.message(), message);
      }
    }
  }
  Json both = key("../x");
  both["provider"] = "a/b";
  try {
    cache.get(both, true);
    FAIL();
  } catch (const InvalidValueError& e) {
    EXPECT_NE(e.message().find("필드 provider에"), std::string::npos);  // first field in key order
  }
  EXPECT_FALSE(fs::exists(home / "cache"));

  // a link inside the tree that points elsewhere
  fs::create_directories(root / "kis");
  fs::create_directories(home / "elsewhere");
  fs::create_directory_symlink(home / "elsewhere", root / "kis" / "real");
  try {
    cache.put(key(), Json::object(), true);
    FAIL();
  } catch (const InvalidValueError& e) {
    EXPECT_EQ(e.message(), "캐시 경로가 market_data 루트를 벗어납니다");
  }
  EXPECT_TRUE(fs::is_empty(home / "elsewhere"));
}

TEST_F(DiskCache, EntriesAreDeterministicGzipEnvelopes) {
  ProviderCache cache(home);
  Json payload = {{"bars", Json::array({1, 2.5})}, {"note", "한글"}};
  cache.put(key(), payload, true);
  auto path = cache.entry_path(key());
  std::string bytes = read_bytes(path);
  EXPECT_EQ(bytes.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10));
  EXPECT_EQ(gunzip(bytes),
            R"({"schema_version": 1, "parse_version": 2, "complete": true, "payload": {"bars": [1, 2.5], "note": "한글"}, )"
            R"("key": )" + std::string(kKeyText) + "}");
  EXPECT_EQ(cache.get(key(), true), (CacheHit{payload, true}));
  EXPECT_EQ(cache.get(key(), false), std::nullopt);
  cache.put(key(), payload, true);
  EXPECT_EQ(read_bytes(path), bytes);  // equal content, equal bytes
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  cache.put(key(), Json{{"x", 1}}, false);
  EXPECT_EQ(cache.get(key(), true), (CacheHit{Json{{"x", 1}}, false}));
  for (auto& e : fs::directory_iterator(path.parent_path())) EXPECT_EQ(e.path().extension(), ".json");
}

TEST_F(DiskCache, AListOfThePayloadIsReadRowByRow) {
  ProviderCache cache(home);
  Json rows = Json::array();
  for (int i = 0; i < 500; ++i) rows.push_back(Json::array({i, std::to_string(i)}));
  // far more compressible than 128 to 1: the entry's text outgrows its first buffer
  const Json payload = {{"bars", rows}, {"note", std::string(2000000, 'x')}};
  cache.put(key(), payload, true);
  ASSERT_LT(fs::file_size(cache.entry_path(key())) * 128, 2000000u);

  std::vector<Json> seen;
  const PayloadRows each{"bars", [&](Json&& row) { seen.push_back(std::move(row)); }};
  auto hit = cache.get(key(), true, &each);
  ASSERT_TRUE(hit);
  EXPECT_TRUE(hit->complete);
  EXPECT_EQ(Json(seen), rows);
  Json rest = payload;
  rest["bars"] = Json::array();
  EXPECT_EQ(hit->payload, rest);
  EXPECT_EQ(cache.get(key(), true), (CacheHit{payload, true}));  // read whole, as before

  // rows of an entry that turns out bad are no hit (here: written for another key)
  Json other = key();
  other["symbol"] = "000660";
  cache.put(other, payload, true);
  fs::rename(cache.entry_path(other), cache.entry_path(key()));
  seen.clear();
  EXPECT_EQ(cache.get(key(), true, &each), std::nullopt);
  EXPECT_TRUE(fs::exists(cache.entry_path(key())));  // not served here, and kept
}

TEST_F(DiskCache, LegacyPlainEntriesAreReadThenRewrittenCompressed) {
  ProviderCache cache(home);
  auto path = cache.entry_path(key());
  write_bytes(path, R"({"schema_version": 1, "parse_version": 2, "complete": true, "payload": {"old": true}, "key": )" +
                        std::string(kKeyText) + "}");
  EXPECT_EQ(cache.get(key(), true), (CacheHit{Json{{"old", true}}, true}));
  write_bytes(path, R"({"schema_version": 1.0, "parse_version": 2, "key": )" + std::string(kKeyText) + "}");
  EXPECT_EQ(cache.get(key(), true), (CacheHit{nullptr, false}));  // no payload, no flag
  cache.put(key(), Json{{"old", false}}, true);
  EXPECT_EQ(read_bytes(path).substr(0, 2), "\x1f\x8b");
}

// An entry that cannot be read, another version's or another key's is a miss and is kept (it
// may hold minute bars no broker keeps any more); the next whole session replaces it.
TEST_F(DiskCache, UnreadableOrOtherVersionEntriesAreKeptUntilAWriteReplacesThem) {
  ProviderCache cache(home);
  cache.put(key(), Json{{"a", 1}}, true);
  auto path = cache.entry_path(key());
  std::string good = read_bytes(path);
  const std::string cases[] = {
      "",
      good.substr(0, good.size() / 2),  // truncated gzip
      R"({"schema_version": 1, "parse_version": 1, "complete": true, "payload": {}})",
      R"({"parse_version": 2, "payload": {}})",
      R"([1, 2])",
      "not json",
      "{\"schema_version\": 1, \"parse_version\": 2, \"payload\": \"\xff\xfe\"}",
      std::string("\x1f\x8b") + "garbage",
      // another key, or one that is no key
      R"({"schema_version": 1, "parse_version": 2, "complete": true, "payload": {}, "key": ["kis"]})",
      R"({"schema_version": 1, "parse_version": 2, "complete": true, "payload": {}, "key": {"symbol": "005930"}})",
  };
  for (const auto& bytes : cases) {
    write_bytes(path, bytes);
    EXPECT_EQ(cache.get(key(), true), std::nullopt) << bytes;
    EXPECT_EQ(read_bytes(path), bytes);
    cache.put(key(), Json{{"b", 2}}, true);
    EXPECT_EQ(cache.get(key(), true), (CacheHit{Json{{"b", 2}}, true})) << bytes;
  }
  fs::remove(path);
  EXPECT_EQ(cache.get(key(), true), std::nullopt);  // missing: a plain miss
}

// Entries written before entries carried their key: served when the payload names this
// request (such minute bars may not be fetched again), and given their key at the next write;
// one naming another request is a miss and is kept.
TEST_F(DiskCache, OlderEntriesWithoutTheirKeyAreServedWhenThePayloadNamesTheRequest) {
  ProviderCache cache(home);
  const fs::path path = cache.entry_path(key());
  const Json payload{{"bars", Json::array()}, {"market", "KR"},     {"symbol", "005930"},
                     {"provider", "kis"},     {"profile", "real"},  {"venue", nullptr},
                     {"session", "regular"},  {"source_interval", "1m"}};
  const auto older = [](const Json& p) {
    return R"({"schema_version": 1, "parse_version": 2, "complete": true, "payload": )" + p.dump() + "}";
  };
  const std::pair<const char*, Json> others[] = {
      {"symbol", "000660"}, {"provider", "kiwoom"}, {"profile", "demo"}, {"market", "US"},
      {"venue", "NAS"},     {"session", "extended"}, {"source_interval", "5m"}};
  for (const auto& [field, value] : others) {
    Json changed = payload;
    changed[field] = value;
    write_bytes(path, older(changed));
    EXPECT_EQ(cache.get(key(), true), std::nullopt) << field;
    EXPECT_TRUE(fs::exists(path)) << field;
  }
  Json nameless = payload;
  nameless.erase("symbol");
  write_bytes(path, older(nameless));
  EXPECT_EQ(cache.get(key(), true), std::nullopt);

  write_bytes(path, older(payload));
  const auto hit = cache.get(key(), true);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->payload, payload);
  EXPECT_TRUE(hit->keyless);
  cache.put(key(), payload, true);
  EXPECT_NE(gunzip(read_bytes(path)).find(kKeyText), std::string::npos);
  EXPECT_FALSE(cache.get(key(), true)->keyless);
}

// A link at an entry's place, wherever it points (out of the cache too), is a damaged entry:
// the link goes, what it points to stays, and the key can be fetched and stored again.
TEST_F(DiskCache, ALinkAtAnEntrysPlaceIsDamagedWhereverItPoints) {
  ProviderCache cache(home);
  const fs::path outside = home / "outside.json";
  write_bytes(outside, "keep me");
  const fs::path mine = cache.entry_path(key());
  fs::create_directories(mine.parent_path());
  for (const fs::path& target : {outside, home / "missing.json", fs::path("/etc/hostname")}) {
    fs::create_symlink(target, mine);
    EXPECT_EQ(cache.get(key(), true), std::nullopt) << target;
    EXPECT_FALSE(fs::exists(fs::symlink_status(mine))) << target;
  }
  fs::create_symlink(outside, mine);
  cache.put(key(), Json{{"a", 1}}, true);
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(mine)));
  EXPECT_EQ(read_bytes(outside), "keep me");
  EXPECT_EQ(cache.get(key(), true), (CacheHit{Json{{"a", 1}}, true}));
}

// Another symbol's entry copied, hard-linked or linked into this key's place is not served as
// this symbol: a miss; a file is kept (a link goes), and the other symbol's own entry stays.
TEST_F(DiskCache, AnEntryIsServedOnlyForTheKeyItWasWrittenFor) {
  ProviderCache cache(home);
  cache.put(key("000660"), Json{{"symbol", "000660"}}, true);
  const fs::path other = cache.entry_path(key("000660"));
  const fs::path mine = cache.entry_path(key());
  const std::function<void()> plants[] = {
      [&] { fs::copy_file(other, mine); },
      [&] { fs::create_hard_link(other, mine); },
      [&] { fs::create_symlink(other, mine); },
  };
  for (std::size_t i = 0; i < std::size(plants); ++i) {
    plants[i]();
    EXPECT_EQ(cache.get(key(), true), std::nullopt);
    EXPECT_EQ(fs::exists(fs::symlink_status(mine)), i < 2) << i;
    EXPECT_EQ(cache.get(key("000660"), true), (CacheHit{Json{{"symbol", "000660"}}, true}));
    fs::remove(mine);
  }
  Json other_profile = key();
  other_profile["profile"] = "demo";
  cache.put(other_profile, Json{{"p", 1}}, true);
  fs::copy_file(cache.entry_path(other_profile), mine);
  EXPECT_EQ(cache.get(key(), true), std::nullopt);
}

// What sits at an entry's place and is no entry costs a miss at once, never a wait, a flood of
// memory or a gigabyte inflated; it is removed like any damaged entry.
TEST_F(DiskCache, AFifoADeviceOrABombIsADamagedEntry) {
  ProviderCache cache(home);
  cache.put(key(), Json{{"a", 1}}, true);
  const fs::path path = cache.entry_path(key());
  // a valid envelope padded past the inflation cap compresses to a few kilobytes
  std::string padded = R"({"schema_version": 1, "parse_version": 2, "complete": true, "key": )" + std::string(kKeyText) +
                       R"(, "payload": {"pad": ")" + std::string(MAX_ENTRY_BYTES, 'x') + "\"}}";
  std::string bomb(compressBound(padded.size()) + 32, '\0');
  {
    z_stream zs{};
    deflateInit2(&zs, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    zs.next_in = reinterpret_cast<Bytef*>(padded.data());
    zs.avail_in = static_cast<uInt>(padded.size());
    zs.next_out = reinterpret_cast<Bytef*>(bomb.data());
    zs.avail_out = static_cast<uInt>(bomb.size());
    ASSERT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    bomb.resize(zs.total_out);
    deflateEnd(&zs);
  }
  ASSERT_LT(bomb.size(), 100000u);
  const std::function<void()> plants[] = {
      [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
      [&] { write_bytes(path, bomb); },
      [&] { write_bytes(path, std::string(MAX_ENTRY_BYTES + 1, ' ')); },
  };
  for (std::size_t i = 0; i < std::size(plants); ++i) {
    SCOPED_TRACE(i);
    fs::remove(path);
    plants[i]();
    const pid_t child = fork();
    if (child == 0) {
      alarm(20);
      ProviderCache in_child(home);
      // a miss, and what was there is left as it was
      _exit(!in_child.get(key(), true) && fs::exists(fs::symlink_status(path)) ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

TEST_F(DiskCache, FoldersAreOwnerOnly) {
  ProviderCache cache(home);
  cache.put(key(), Json{{"a", 1}}, true);
  for (const fs::path& d : {home / "cache", root, root / "kis", root / "kis" / "real"})
    EXPECT_EQ(fs::status(d).permissions() & fs::perms::all, fs::perms::owner_all) << d;
}

TEST_F(DiskCache, ReplacingAnEntryMovesTheHintByTheDifference) {
  ProviderCache cache(home);
  cache.put(key(), Json{{"a", 1}}, true);
  auto first = cache.total_bytes();
  EXPECT_EQ(cache.size_hint(), first);
  cache.put(key(), bulky(1), true);
  auto second = cache.total_bytes();
  EXPECT_EQ(cache.size_hint(), second);
  EXPECT_GT(second, first);
  EXPECT_EQ(std::distance(fs::directory_iterator(cache.entry_path(key()).parent_path()), fs::directory_iterator{}), 1);
  EXPECT_EQ(cache.get(key(), true)->payload, bulky(1));
  write_bytes(root / "kis" / "real" / ".cache_leftover.tmp", std::string(5000, 'x'));
  EXPECT_EQ(cache.total_bytes(), second);  // temporary files are no entries
}

// Back-to-back writes often share one coarse file time; the entry just written must still
// count as the newest even when its path sorts first. The hook gives every written file the
// same time, as the file system's coarse clock does.
TEST_F(DiskCache, EvictionKeepsOnlyTheNewestEntryEveryTime) {
  files::testing::set_before_rename_hook([](const fs::path& temporary) {
    timespec same[2] = {{1767225600, 0}, {1767225600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, temporary.c_str(), same, 0), 0);
  });
  for (int run = 0; run < 10; ++run) {
    SCOPED_TRACE(run);
    fs::remove_all(home / "cache");
    ProviderCache cache(home, 1000);
    const char* symbols[] = {"Z9", "Y8", "X7", "W6"};  // each later key sorts before the earlier
    for (int i = 0; i < 4; ++i) {
      cache.put(key(symbols[i]), bulky(run * 10 + i), true);
      auto size = fs::file_size(cache.entry_path(key(symbols[i])));
      ASSERT_GT(size, 500u);
      ASSERT_LT(size, 900u);
      auto left = cache.entries_by_age();
      ASSERT_EQ(left.size(), 1u);
      EXPECT_EQ(left[0], cache.entry_path(key(symbols[i])));
      EXPECT_EQ(cache.size_hint(), static_cast<std::int64_t>(size));
    }
  }
}

TEST_F(DiskCache, ReadingAnEntryRefreshesItsAge) {
  // a budget of two and a half entries: two fit, a third does not
  const auto entry_size = [&] {
    ProviderCache probe(home);
    probe.put(key("B1"), bulky(1), true);
    return static_cast<std::int64_t>(fs::file_size(probe.entry_path(key("B1"))));
  }();
  ProviderCache cache(home, entry_size * 5 / 2);
  cache.put(key("B1"), bulky(1), true);
  cache.put(key("A1"), bulky(2), true);
  ASSERT_TRUE(cache.get(key("B1"), true));
  cache.put(key("C1"), bulky(3), true);
  EXPECT_TRUE(fs::exists(cache.entry_path(key("B1"))));
  EXPECT_FALSE(fs::exists(cache.entry_path(key("A1"))));
  EXPECT_TRUE(fs::exists(cache.entry_path(key("C1"))));
}

TEST_F(DiskCache, RemoveProviderDeletesOnlyARegisteredProvidersFolder) {
  ProviderCache cache(home);
  auto refused = [&](const std::string& provider, const std::string& message) {
    try {
      cache.remove_provider(provider);
      ADD_FAILURE() << provider;
    } catch (const InvalidValueError& e) {
      EXPECT_EQ(e.message(), message);
    }
  };
  cache.remove_provider("kiwoom");  // registered, never cached: nothing to do
  refused("nope", "등록되지 않은 provider의 캐시는 삭제하지 않습니다: nope");
  refused("a/b", "캐시 key 필드 provider에 허용되지 않는 문자: 경로 요소가 될 수 없습니다");

  cache.put(key(), Json::object(), true);
  Json toss = key();
  toss["provider"] = "toss";
  cache.put(toss, Json::object(), true);
  ASSERT_TRUE(cache.size_hint());
  cache.remove_provider("kis");
  EXPECT_FALSE(fs::exists(root / "kis"));
  EXPECT_TRUE(fs::exists(cache.entry_path(toss)));
  EXPECT_FALSE(cache.size_hint());

  fs::create_directories(home / "other");
  std::ofstream(home / "other" / "keep.json") << "{}";
  fs::create_directory_symlink(home / "other", root / "kiwoom");
  refused("kiwoom", "캐시 삭제 대상이 symlink 입니다. 거부합니다");
  EXPECT_TRUE(fs::exists(home / "other" / "keep.json"));
}

TEST_F(DiskCache, AFailedProviderDeletionReachesTheCaller) {
  ProviderCache cache(home);
  cache.put(key(), Json::object(), true);
  bars::testing::set_remove_tree([](const fs::path& target) {
    throw fs::filesystem_error("remove_all", target, std::make_error_code(std::errc::permission_denied));
  });
  EXPECT_THROW(cache.remove_provider("kis"), fs::filesystem_error);
  EXPECT_TRUE(cache.size_hint());  // nothing claimed as removed
  EXPECT_TRUE(fs::exists(cache.entry_path(key())));
}

TEST_F(DiskCache, AReaderInAnotherProcessNeverSeesAPartialEntry) {
  ProviderCache cache(home);
  cache.put(key(), bulky(0), true);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ProviderCache writer(home);
    for (int i = 1; i <= 400; ++i) writer.put(key(), bulky(i % 2), true);
    _exit(0);
  }
  int misses = 0;
  for (int i = 0; i < 400; ++i) {
    auto hit = cache.get(key(), true);
    if (!hit || (hit->payload != bulky(0) && hit->payload != bulky(1))) ++misses;
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(misses, 0);
}

}  // namespace
}  // namespace priceloom::bars
