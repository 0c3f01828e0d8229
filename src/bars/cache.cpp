#include "bars/cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <tuple>

#include <fmt/format.h>

#include "platform/error.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/pyjson.h"
#include "platform/pytext.h"

namespace priceloom::bars {

using connections::ProviderRegistry;
using connections::UnknownProviderError;
using connections::registry;

namespace {

constexpr int GZIP_LEVEL = 6;
constexpr double SCAN_RATIO = 0.9;

std::mutex remove_tree_mu;
std::function<void(const fs::path&)> remove_tree_override;

void remove_tree(const fs::path& target) {
  std::function<void(const fs::path&)> hook;
  {
    std::lock_guard lock(remove_tree_mu);
    hook = remove_tree_override;
  }
  if (hook) return hook(target);
  fs::remove_all(target);
}

// a damaged stream, as opposed to an operating-system error
struct DamagedEntry {};

// One gzip member, level 6, header time 0: equal content gives equal bytes.
std::string gzip(std::string_view data) {
  z_stream zs{};
  if (deflateInit2(&zs, GZIP_LEVEL, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw RuntimeError("gzip 압축을 시작할 수 없습니다");
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw RuntimeError("gzip 압축에 실패했습니다");
  return out;
}

// Inflates one entry, never past `limit` bytes (a small file can inflate to gigabytes).
std::string gunzip(std::string_view data, std::size_t limit) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) throw RuntimeError("gzip 해제를 시작할 수 없습니다");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  // sized by the length the trailer states (modulo 2^32, and a damaged file may say anything:
  // only a first guess, never past 128 times the file), then grown
  std::size_t guess = 0;
  if (data.size() >= 4)
    for (int i = 0; i < 4; ++i)
      guess |= static_cast<std::size_t>(static_cast<unsigned char>(data[data.size() - 4 + i])) << (8 * i);
  const std::size_t most = std::min(limit, std::max<std::size_t>(4096, data.size() * 128));
  std::string out(std::clamp<std::size_t>(guess, 1, most) + 1, '\0');  // a spare byte: the end is seen at once
  std::size_t filled = 0;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    if (filled == out.size()) {
      if (out.size() > limit) {
        inflateEnd(&zs);
        throw DamagedEntry{};
      }
      out.resize(std::min(out.size() * 2, limit + 1));
    }
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + filled);
    zs.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size() - filled, 1u << 30));
    const uInt room = zs.avail_out;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      throw DamagedEntry{};  // damaged, or truncated (Z_BUF_ERROR: no progress possible)
    }
    filled += room - zs.avail_out;
    if (filled > limit) {
      inflateEnd(&zs);
      throw DamagedEntry{};
    }
  }
  inflateEnd(&zs);
  out.resize(filled);
  return out;
}

// Entry times from the precise clock: the file system's own stamps are coarse here, so
// back-to-back writes would otherwise share one time and age order would fall to path order.
void touch(const fs::path& path) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  timespec times[2] = {now, now};
  (void)utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// str() of the value: text as it is, null as None, numbers in Python's form
std::string key_text(const Json& value) { return pytext::py_str(value); }

fs::path resolved(const fs::path& path) { return fs::weakly_canonical(fs::absolute(path)); }

bool inside(const fs::path& path, const fs::path& root) {
  std::string prefix = root.string() + "/";
  return path.string().rfind(prefix, 0) == 0;
}

bool number_equals(const Json& value, int expected) {
  return value.is_number() && value.get<double>() == expected;
}

// The key fields an entry's payload also names, with the payload member that holds each.
constexpr std::pair<const char*, const char*> PAYLOAD_KEY_FIELDS[] = {
    {"provider", "provider"}, {"profile", "profile"},   {"market", "market"},
    {"symbol", "symbol"},     {"venue", "venue"},       {"session", "session"},
    {"source_interval", "source_interval"}};

// An entry written before entries carried their key: its payload must name this request's
// provider, profile, market, symbol and venue (and session and interval when it gives them).
// Its day is checked by the caller (CacheHit::keyless), from the rows.
bool payload_matches(const Json& envelope, const Json& request) {
  auto payload = envelope.find("payload");
  if (payload == envelope.end() || !payload->is_object()) return false;
  for (const auto& [field, member] : PAYLOAD_KEY_FIELDS) {
    const Json wanted = request.is_object() && request.contains(field) ? request[field] : Json("");
    auto value = payload->find(member);
    const bool optional = std::string_view(field) == "session" || std::string_view(field) == "source_interval";
    if (value == payload->end()) {
      if (optional) continue;
      return false;
    }
    // an absent venue or profile was written as null
    const std::string given = value->is_null() ? std::string() : value->is_string() ? value->get<std::string>() : "\x01";
    if (given != key_text(wanted.is_null() ? Json("") : wanted)) return false;
  }
  return true;
}

// The entry names the key it was written for: a file copied or linked from another key's
// place is not served as this one.
bool same_key(const Json& envelope, const Json& expected) {
  auto it = envelope.find("key");
  if (it == envelope.end() || !it->is_object()) return false;
  for (const char* field : CACHE_KEY_FIELDS) {
    auto value = it->find(field);
    if (value == it->end() || !value->is_string() || *value != expected[field]) return false;
  }
  return true;
}

}  // namespace

namespace testing {
void set_remove_tree(std::function<void(const fs::path&)> fn) {
  std::lock_guard lock(remove_tree_mu);
  remove_tree_override = std::move(fn);
}
}  // namespace testing

fs::path cache_home(const std::optional<fs::path>& home) { return home ? *home : files::product_home(); }

std::string safe_part(const Json& part, const std::string& name) {
  std::string text = key_text(part);
  bool ok = std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
  if (!ok || text.find("..") != std::string::npos)
    throw InvalidValueError(fmt::format("캐시 key 필드 {}에 허용되지 않는 문자: 경로 요소가 될 수 없습니다", name));
  return text;
}

std::string symbol_file_part(const std::string& symbol) {
  const auto plain = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; };
  const bool as_is = std::all_of(symbol.begin(), symbol.end(), [&](char c) { return plain(c) || c == '.'; }) &&
                     symbol.find("..") == std::string::npos && (symbol.empty() || symbol.front() != '.');
  if (as_is) return symbol;
  std::string out;
  for (char c : symbol) {
    if (plain(c)) {
      out += c;
    } else {
      out += fmt::format("_{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

ProviderCache::ProviderCache(std::optional<fs::path> home, std::int64_t max_total_bytes,
                             const ProviderRegistry* registry)
    : root_(cache_home(home) / "cache" / "market_data"),
      max_total_bytes_(max_total_bytes),
      scan_threshold_(static_cast<std::int64_t>(static_cast<double>(max_total_bytes) * SCAN_RATIO)),
      registry_(registry) {}

Json key_record(const Json& key) {
  Json out = Json::object();
  for (const char* field : CACHE_KEY_FIELDS) {
    Json value = key.is_object() && key.contains(field) ? key[field] : Json("");
    if (std::string_view(field) == "symbol") value = symbol_file_part(key_text(value));
    out[field] = safe_part(value, field);
  }
  return out;
}

fs::path ProviderCache::entry_path(const Json& key) const {
  fs::path path = resolved(entry_place(key));
  if (!inside(path, resolved(root_))) throw InvalidValueError("캐시 경로가 market_data 루트를 벗어납니다");
  return path;
}

fs::path ProviderCache::entry_place(const Json& key) const {
  std::map<std::string, std::string> parts;
  const Json record = key_record(key);
  for (const char* field : CACHE_KEY_FIELDS) parts[field] = record[field].get<std::string>();
  fs::path folder = root_;
  if (!parts["provider"].empty()) folder /= parts["provider"];
  if (!parts["profile"].empty()) folder /= parts["profile"];
  std::string cursor = parts["cursor"].empty() ? "none" : parts["cursor"];
  std::string name = fmt::format("{}__{}__{}__{}__{}__{}__{}__{}__p{}.json", parts["market"], parts["symbol"],
                                 parts["venue"], parts["session"], parts["source_interval"], parts["trading_date"],
                                 cursor, parts["adjustment"], PARSE_VERSION);
  return folder / name;
}

std::string ProviderCache::read_entry(const fs::path& path) const {
  // entries are written by rename, never as links; a FIFO, a device or an oversized file is damaged
  std::optional<std::string> bytes = files::read_file(path, files::ReadRules{MAX_ENTRY_BYTES, false});
  if (!bytes)
    throw fs::filesystem_error("cannot open cache entry", path, std::make_error_code(std::errc::no_such_file_or_directory));
  if (bytes->size() >= 2 && static_cast<unsigned char>((*bytes)[0]) == 0x1F &&
      static_cast<unsigned char>((*bytes)[1]) == 0x8B)
    return gunzip(*bytes, MAX_ENTRY_BYTES);
  return std::move(*bytes);
}

std::optional<CacheHit> ProviderCache::get(const Json& key, bool connected, const PayloadRows* rows) {
  if (!connected) return std::nullopt;
  std::error_code ec;
  // entries are put in place by rename, never as links: a link at the entry's place (to another
  // entry, or out of the cache) is a damaged entry, dropped itself, and what it points to stays
  if (const fs::path place = entry_place(key); fs::is_symlink(fs::symlink_status(place, ec))) {
    fs::remove(place, ec);
    return std::nullopt;
  }
  fs::path path = entry_path(key);
  if (!fs::exists(fs::symlink_status(path, ec))) return std::nullopt;
  // an entry that cannot be read, or that another version wrote, is a miss and stays: the next
  // whole session replaces it, and minute bars a broker no longer keeps are never lost for it
  const auto unread = [&](std::string_view why) -> std::optional<CacheHit> {
    log::warning(fmt::format("분봉 캐시 파일을 읽을 수 없어 두고 다시 받습니다 ({}): {}", why, path.string()));
    return std::nullopt;
  };
  Json envelope;
  try {
    std::string text = read_entry(path);
    // invalid UTF-8 or JSON: JsonDecodeError
    envelope = rows ? pyjson::loads(text, {"payload", rows->field}, rows->each) : pyjson::loads(text);
  } catch (const fs::filesystem_error& e) {
    if (e.code() == std::errc::no_such_file_or_directory) return std::nullopt;
    return unread(e.code().message());
  } catch (const DamagedEntry&) {
    return unread("damaged");
  } catch (const pyjson::JsonDecodeError&) {
    return unread("not JSON");
  }
  if (!envelope.is_object() || !envelope.contains("schema_version") ||
      !number_equals(envelope["schema_version"], SCHEMA_VERSION) || !envelope.contains("parse_version") ||
      !number_equals(envelope["parse_version"], PARSE_VERSION))
    return unread("another version");
  // an older entry without its key is served when its payload names this request (minute bars
  // a broker no longer has cannot be fetched again); one naming another request is not served
  // here, and kept
  const bool keyless = !envelope.contains("key");
  if (keyless ? !payload_matches(envelope, key) : !same_key(envelope, key_record(key))) return std::nullopt;
  touch(path);
  CacheHit hit;
  hit.keyless = keyless;
  // moved, not copied: a session holds thousands of values
  hit.payload = envelope.contains("payload") ? std::move(envelope["payload"]) : Json(nullptr);
  hit.complete = envelope.contains("complete") && pytext::truthy(envelope["complete"]);
  return hit;
}

void ProviderCache::put(const Json& key, const Json& payload, bool complete) {
  std::error_code link_ec;
  // a link at the entry's place is replaced by the entry, never written through
  if (const fs::path place = entry_place(key); fs::is_symlink(fs::symlink_status(place, link_ec))) fs::remove(place, link_ec);
  fs::path path = entry_path(key);
  Json envelope = Json::object();
  envelope["schema_version"] = SCHEMA_VERSION;
  envelope["parse_version"] = PARSE_VERSION;
  envelope["complete"] = complete;
  envelope["payload"] = payload;
  envelope["key"] = key_record(key);
  pyjson::DumpOptions options;
  options.ensure_ascii = false;
  std::string compressed = gzip(pyjson::dumps(envelope, options));
  std::error_code ec;
  auto previous = fs::file_size(path, ec);
  std::int64_t before = ec ? 0 : static_cast<std::int64_t>(previous);
  // atomic_write makes missing folders owner-only, as everything else under the home
  files::atomic_write(path, compressed, files::AtomicWriteOptions{".cache_", false});
  touch(path);
  last_written_ = path.lexically_relative(resolved(root_));
  evict_if_needed(static_cast<std::int64_t>(compressed.size()) - before);
}

std::int64_t ProviderCache::total_bytes() const {
  std::error_code ec;
  if (!fs::exists(root_, ec)) return 0;
  std::int64_t total = 0;
  for (fs::recursive_directory_iterator it(root_), end; it != end; ++it) {
    const auto& p = it->path();
    if (!p.filename().string().ends_with(".json")) continue;
    auto size = fs::file_size(p, ec);
    if (!ec) total += static_cast<std::int64_t>(size);
  }
  return total;
}

std::vector<fs::path> ProviderCache::entries_by_age() const {
  std::error_code ec;
  std::vector<std::tuple<fs::file_time_type, bool, std::string>> entries;
  if (!fs::exists(root_, ec)) return {};
  for (fs::recursive_directory_iterator it(root_), end; it != end; ++it) {
    const auto& p = it->path();
    if (!p.filename().string().ends_with(".json")) continue;
    auto time = fs::last_write_time(p, ec);
    if (ec) continue;
    // the entry just written is the newest among equal times
    entries.emplace_back(time, p.lexically_relative(root_) == last_written_, p.string());
  }
  std::sort(entries.begin(), entries.end());
  std::vector<fs::path> out;
  out.reserve(entries.size());
  for (auto& e : entries) out.emplace_back(std::get<2>(e));
  return out;
}

void ProviderCache::evict_if_needed(std::int64_t added) {
  if (total_bytes_hint_) {
    total_bytes_hint_ = std::max<std::int64_t>(0, *total_bytes_hint_ + added);
    if (*total_bytes_hint_ <= scan_threshold_) return;
  }
  std::int64_t total = total_bytes();
  total_bytes_hint_ = total;
  if (total <= max_total_bytes_) return;
  for (const auto& path : entries_by_age()) {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    if (ec) continue;
    if (!fs::remove(path, ec) || ec) continue;
    total -= static_cast<std::int64_t>(size);
    if (total <= max_total_bytes_) break;
  }
  total_bytes_hint_ = total;
}

void ProviderCache::remove_provider(const std::string& provider) {
  std::string id = safe_part(Json(provider), "provider");
  const ProviderRegistry& reg = registry_ ? *registry_ : registry();
  try {
    (void)reg.require(id);
  } catch (const UnknownProviderError&) {
    throw InvalidValueError(fmt::format("등록되지 않은 provider의 캐시는 삭제하지 않습니다: {}", id));
  }
  fs::path target = root_ / id;
  if (fs::is_symlink(fs::symlink_status(target))) throw InvalidValueError("캐시 삭제 대상이 symlink 입니다. 거부합니다");
  fs::path real_target = resolved(target), real_root = resolved(root_);
  if (real_target != real_root / id || !inside(real_target, real_root))
    throw InvalidValueError("삭제 대상이 market_data 루트를 벗어납니다");
  if (!fs::exists(target)) return;
  remove_tree(target);
  total_bytes_hint_.reset();
}

}  // namespace priceloom::bars
