#include "investor_flow/cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include <fmt/format.h>
#include <openssl/sha.h>

#include "calendar/bourse_hours.h"
#include "investor_flow/records.h"
#include "platform/decimal.h"
#include "platform/encoding.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/pyjson.h"
#include "platform/pytext.h"

namespace priceloom::investor_flow {

using connections::ProviderRegistry;
using connections::UnknownProviderError;

namespace {

constexpr std::string_view kRootEscape = "캐시 경로가 market_evidence 루트를 벗어납니다";
constexpr std::string_view kMalformed = "증거 캐시 파일의 형식이 올바르지 않습니다: ";

bool safe_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// str(value) of a member that is present and truthy, else nullopt
std::optional<std::string> present_text(const Json& object, std::string_view name) {
  const auto it = object.find(name);
  if (it == object.end() || !pytext::truthy(*it)) return std::nullopt;
  return pytext::py_str(*it);
}

Json member_or_null(const Json& object, std::string_view name) {
  const auto it = object.find(name);
  return it == object.end() ? Json(nullptr) : *it;
}

bool integer_equals(const Json& value, std::int64_t expected) {
  if (value.is_number_unsigned()) return expected >= 0 && value.get<std::uint64_t>() == static_cast<std::uint64_t>(expected);
  return value.is_number_integer() && value.get<std::int64_t>() == expected;
}

// Moves the stored payload and its rows out of an envelope; a missing, null or empty member
// counts as empty. Returns the name of a member of another JSON type than put writes, if any.
std::optional<std::string_view> take_stored(Json& envelope, Json& payload, Json& rows) {
  payload = Json::object();
  rows = Json::array();
  if (const auto it = envelope.find("payload"); it != envelope.end() && pytext::truthy(*it)) payload = std::move(*it);
  if (!payload.is_object()) return "payload";
  const auto it = payload.find("rows");
  if (it == payload.end() || !pytext::truthy(*it)) return std::nullopt;
  if (!it->is_array()) return "rows";
  rows = std::move(*it);
  return std::nullopt;
}

fs::path resolved(const fs::path& p) { return fs::weakly_canonical(fs::absolute(p)); }

bool inside(const fs::path& path, const fs::path& root) {
  const std::string prefix = root.string() + "/";
  return path.string().rfind(prefix, 0) == 0;
}

// Times from the precise clock: the file system's own "now" is coarse, so a file written
// right after another could look older and be evicted first. `fd`: the open file itself (the
// one a read took), else the file at `path`.
void touch_precisely(const fs::path& path, int fd = -1) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const struct timespec times[2] = {now, now};
  if (fd >= 0)
    (void)::futimens(fd, times);
  else
    (void)::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// A cache file opened for reading, closed when it goes.
struct OpenFile {
  int fd = -1;
  OpenFile() = default;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

std::string digest16(std::string_view capability, std::string_view variant) {
  std::string material;
  material.reserve(capability.size() + variant.size() + 1);
  material.append(capability);
  material.push_back('\x1f');
  material.append(variant);
  unsigned char hash[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(material.data()), material.size(), hash);
  std::string hex;
  for (int i = 0; i < 8; ++i) hex += fmt::format("{:02x}", hash[i]);
  return hex;
}

// What a file records of the key it was written for.
Json key_record(const EvidenceCacheKey& key) {
  return Json{{"provider", key.provider},
              {"profile", key.profile},
              {"symbol", key.symbol},
              {"capability", key.capability},
              {"file", key.parts[2]}};
}

// A file copied or linked from another key's place is not taken for this key's.
bool same_key(const Json& envelope, const EvidenceCacheKey& key) {
  const auto it = envelope.find("key");
  if (it == envelope.end() || !it->is_object()) return false;
  const Json expected = key_record(key);
  for (auto field = expected.begin(); field != expected.end(); ++field) {
    const auto value = it->find(field.key());
    if (value == it->end() || *value != field.value()) return false;
  }
  return true;
}

// A file written before files recorded their key: its own place (provider and profile folders,
// symbol and capability digest in its name; never a link) names the key, and a payload that
// names a symbol must name this one. Served, and given its key at the next write.
bool older_file_of(const Json& envelope, const EvidenceCacheKey& key) {
  if (envelope.contains("key")) return false;
  const auto payload = envelope.find("payload");
  if (payload == envelope.end() || !payload->is_object()) return false;
  const auto symbol = payload->find("symbol");
  return symbol == payload->end() || symbol->is_null() || *symbol == Json(key.symbol);
}

// the parsed file, or nullopt when it cannot be read as UTF-8 JSON (a missing file included:
// `missing` tells the two apart)
// (the file stays open in `file`, for a hit to set the times of the very file it read)
std::optional<Json> read_json(const fs::path& path, bool& missing, OpenFile& file) {
  missing = false;
  std::optional<std::string> text;
  try {
    // files are written by rename, never as links; a FIFO, a device or an oversized file is damaged
    const files::ReadRules rules{files::kDefaultReadCap, false};
    file.fd = files::open_for_reading(path, rules);
    if (file.fd >= 0) text = files::read_open_file(file.fd, path, rules);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!text) {
    missing = true;
    return std::nullopt;
  }
  if (!encoding::is_valid_utf8(*text)) return std::nullopt;
  try {
    return pyjson::loads(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// elements of a payload's "rows": missing, null or empty gives none
const Json* rows_of(const Json& payload) {
  const auto it = payload.find("rows");
  if (it == payload.end() || !pytext::truthy(*it)) return nullptr;
  return &*it;
}

Json array_of(std::vector<Json>&& rows) {
  Json array = Json::array();
  array.get_ref<Json::array_t&>().reserve(rows.size());
  for (auto& row : rows) array.push_back(std::move(row));
  return array;
}

// _with_recomputed without copying the rows (a hit and a write hand over what they own)
Json recomputed(Json payload, std::vector<Json>&& rows) {
  Json out = payload.is_object() ? std::move(payload) : Json::object();
  const std::size_t count = rows.size();
  out["rows"] = array_of(std::move(rows));
  Json coverage = Json::object();
  if (const auto it = out.find("coverage"); it != out.end() && pytext::truthy(*it)) {
    if (!it->is_object()) throw RuntimeError(std::string(kMalformed) + "coverage");
    coverage = std::move(*it);
  }
  coverage["rows"] = count;
  out["coverage"] = std::move(coverage);
  out["data_state"] = "final";
  return out;
}

// The spans of an envelope; nullopt when it has none (a file of an older build) or they are not
// of the shape put writes.
std::optional<std::vector<EvidenceSpan>> stored_spans(const Json& envelope) {
  const auto it = envelope.find("spans");
  if (it == envelope.end() || !it->is_array()) return std::nullopt;
  std::vector<EvidenceSpan> out;
  for (const auto& item : *it) {
    if (!item.is_object()) return std::nullopt;
    const auto from = item.find("from");
    const auto through = item.find("through");
    if (from == item.end() || through == item.end() || !from->is_string() || !through->is_string()) return std::nullopt;
    if (!parse_iso_day(from->get_ref<const std::string&>()) || !parse_iso_day(through->get_ref<const std::string&>()))
      return std::nullopt;
    out.push_back({from->get<std::string>(), through->get<std::string>()});
  }
  return out;
}

// The spans of a file an older build wrote, which has none: by the rule that build served it
// with. A base date was a hit when the file was fetched for at least the last KRX trading day
// on or before it and held that day and the trading days before it, as many as asked. So each
// run of consecutive trading days stored, up to `fetched_for`, is whole from its first day
// through the day before the next trading day.
template <class Rows>
std::vector<EvidenceSpan> older_build_spans(const Json& envelope, const Rows& rows) {
  std::vector<EvidenceSpan> out;
  const auto fetched_text = present_text(envelope, "fetched_for");
  const auto fetched_for = fetched_text ? parse_iso_day(*fetched_text) : std::nullopt;
  if (!fetched_for) return out;
  std::set<Day> days;
  const calendar::MarketCalendar krx = calendar::krx_calendar();
  for (const auto& row : rows) {
    if (!row.is_object()) continue;
    const auto date = present_text(row, "date");
    const auto day = date ? parse_iso_day(*date) : std::nullopt;
    // the older build looked the window's days up by their ISO text
    if (day && format_iso_day(*day) == *date && *day <= *fetched_for && krx.is_trading_day(*day)) days.insert(*day);
  }
  std::optional<Day> first, last;
  const auto close_run = [&] {
    if (!first) return;
    const Day next = calendar::shift_trading_day(*last, 1, calendar::krx_holiday_name);
    out.push_back({format_iso_day(*first), format_iso_day(Day{date::sys_days{next} - date::days{1}})});
  };
  for (const Day day : days) {
    if (last && calendar::shift_trading_day(*last, 1, calendar::krx_holiday_name) == day) {
      last = day;
      continue;
    }
    close_run();
    first = last = day;
  }
  close_run();
  return out;
}

// sorted, and overlapping or touching spans joined: the union of whole stretches is whole
std::vector<EvidenceSpan> joined_spans(std::vector<EvidenceSpan> spans) {
  std::erase_if(spans, [](const EvidenceSpan& s) { return !parse_iso_day(s.from) || !parse_iso_day(s.through) || s.from > s.through; });
  std::sort(spans.begin(), spans.end(), [](const EvidenceSpan& a, const EvidenceSpan& b) { return a.from < b.from; });
  std::vector<EvidenceSpan> out;
  for (auto& span : spans) {
    if (!out.empty()) {
      const Day day_after = Day{date::sys_days{*parse_iso_day(out.back().through)} + date::days{1}};
      if (span.from <= format_iso_day(day_after)) {
        out.back().through = std::max(out.back().through, span.through);
        continue;
      }
    }
    out.push_back(std::move(span));
  }
  return out;
}

bool within(const EvidenceSpan& span, std::string_view day) { return span.from <= day && day <= span.through; }

Json spans_json(const std::vector<EvidenceSpan>& spans) {
  Json out = Json::array();
  for (const auto& span : spans) out.push_back(Json{{"from", span.from}, {"through", span.through}});
  return out;
}

bool finite_number(const Json& value) {
  if (value.is_number_float()) return std::isfinite(value.get<double>());
  if (const auto text = pyjson::exact_number_text(value)) {
    try {
      return std::isfinite(Decimal::parse(*text).to_double());
    } catch (const std::exception&) {
      return false;
    }
  }
  if (value.is_array() || value.is_object()) {
    for (const auto& item : value)
      if (!finite_number(item)) return false;
  }
  return true;
}

}  // namespace

fs::path _home(const std::optional<fs::path>& home) {
  if (home) return *home;
  return files::product_home();
}

std::string _safe(std::string_view part, std::string_view name) {
  const bool ok = !part.empty() && std::all_of(part.begin(), part.end(), safe_char) &&
                  part.find("..") == std::string_view::npos;
  if (!ok)
    throw InvalidValueError(fmt::format("캐시 key 필드 {} 에 허용되지 않는 문자: 경로 요소가 될 수 없습니다", name));
  return std::string(part);
}

Json _with_recomputed(const Json& payload, const std::vector<Json>& rows) {
  return recomputed(payload, std::vector<Json>(rows));
}

EvidenceCache::EvidenceCache(const std::optional<fs::path>& home, EvidenceCacheOptions options)
    : _root(_home(home) / "cache" / "market_evidence"),
      _max_total_bytes(options.max_total_bytes),
      _remove_tree(std::move(options.remove_tree)) {
  if (!_remove_tree) _remove_tree = [](const fs::path& p) { fs::remove_all(p); };
}

EvidenceCacheKey EvidenceCache::key(const EvidenceKeyFields& f) const {
  std::string provider = _safe(f.provider, "provider");
  std::string profile = _safe(f.profile, "profile");
  std::string symbol = _safe(f.symbol, "symbol");
  std::string file = fmt::format("{}__{}__v{}.json", symbol, digest16(f.capability, f.variant), f.schema_version);
  return EvidenceCacheKey{provider, profile, f.schema_version, f.capability, symbol,
                          {provider, profile, std::move(file)}};
}

fs::path EvidenceCache::path_for(const EvidenceCacheKey& key) const { return Look(*this).path_for(key); }

fs::path EvidenceCache::Look::path_for(const EvidenceCacheKey& key) {
  if (!_root) _root = resolved(_cache._root);
  auto folder = _folders.find({key.parts[0], key.parts[1]});
  if (folder == _folders.end())
    folder = _folders.emplace(std::pair(key.parts[0], key.parts[1]), resolved(_cache._root / key.parts[0] / key.parts[1]))
                 .first;
  // the file's name holds no "." or ".." step: only a link there resolves elsewhere
  fs::path path = folder->second / key.parts[2];
  struct ::stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) path = resolved(path);
  if (!inside(path, *_root)) throw InvalidValueError(std::string(kRootEscape));
  return path;
}

namespace {
// The rows of a hit judged by spans: the `row_limit` newest stored rows of the one span that
// holds the base date, on or before that date. False for a miss.
bool take_span_rows(const Json& envelope, const EvidenceReadOptions& options, std::vector<Json>& rows) {
  if (!options.base_date || !options.row_limit || *options.row_limit <= 0) return false;
  auto spans = stored_spans(envelope);
  // a file of the build before spans: whole where that build served it
  if (!spans && !envelope.contains("spans")) spans = older_build_spans(envelope, rows);
  if (!spans) return false;
  const std::string& base = *options.base_date;
  const auto span = std::find_if(spans->begin(), spans->end(), [&](const EvidenceSpan& s) { return within(s, base); });
  if (span == spans->end()) return false;
  // dates are ISO texts: put writes no other kind
  const auto date_of = [](const Json& row) -> std::string_view {
    const auto it = row.find("date");
    return it != row.end() && it->is_string() ? std::string_view(it->get_ref<const std::string&>()) : std::string_view();
  };
  std::erase_if(rows, [&](const Json& row) {
    const std::string_view date = date_of(row);
    return date.empty() || date > base || date < span->from;
  });
  // put writes them newest first already
  const auto newer = [&](const Json& a, const Json& b) { return date_of(a) > date_of(b); };
  if (!std::is_sorted(rows.begin(), rows.end(), newer)) std::stable_sort(rows.begin(), rows.end(), newer);
  const auto limit = static_cast<std::size_t>(*options.row_limit);
  if (rows.size() < limit) return false;
  rows.resize(limit);
  return true;
}
}  // namespace

std::optional<Json> EvidenceCache::get(const EvidenceCacheKey& key, const EvidenceReadOptions& options) const {
  Look look(*this);
  return get(key, options, look);
}

std::optional<Json> EvidenceCache::get(const EvidenceCacheKey& key, const EvidenceReadOptions& options,
                                       Look& look) const {
  if (!options.connected) return std::nullopt;
  const fs::path path = look.path_for(key);
  bool missing = false;
  OpenFile file;
  std::optional<Json> data = read_json(path, missing, file);
  if (missing) return std::nullopt;
  // a file that cannot be read, or that another version wrote, is a miss and stays: the next
  // whole fetch replaces it, and until then nothing is lost that cannot be fetched again
  const Json generation = data && data->is_object() ? member_or_null(*data, "generation") : Json();
  if (!data || !data->is_object() || !integer_equals(member_or_null(*data, "schema_version"), key.schema_version) ||
      !generation.is_number_integer()) {
    log::warning("투자자 동향 캐시 파일을 읽을 수 없어 두고 다시 받습니다: " + path.string());
    return std::nullopt;
  }
  // read whole, and written for a connection that has since been made again: no longer used
  if (!integer_equals(generation, options.generation)) {
    _remove(path);
    return std::nullopt;
  }
  // a file naming another key is not served here, and kept
  if (!same_key(*data, key) && !older_file_of(*data, key)) return std::nullopt;

  Json payload;
  Json stored;
  if (const auto bad = take_stored(*data, payload, stored)) throw RuntimeError(std::string(kMalformed) + std::string(*bad));
  std::vector<Json> rows;
  rows.reserve(stored.size());
  for (auto& row : stored)
    if (row.is_object()) rows.push_back(std::move(row));

  const bool windowed = options.window && !options.window->empty();
  if (options.by_spans) {
    if (!take_span_rows(*data, options, rows)) return std::nullopt;
  } else if (options.base_date || windowed) {
    // a window ends at the last trading day on or before the base date: the file must vouch
    // for that day, not for the calendar day asked about
    const std::string& through = windowed ? options.window->front() : *options.base_date;
    const auto fetched_for = present_text(*data, "fetched_for");
    if (!fetched_for || *fetched_for < through) return std::nullopt;
    if (options.base_date)
      std::erase_if(rows, [&](const Json& row) {
        const auto date = present_text(row, "date");
        return date.value_or("") > *options.base_date;
      });
  }
  if (options.window && !options.by_spans) {
    std::map<std::string, Json*, std::less<>> by_date;
    for (auto& row : rows)
      if (const auto date = present_text(row, "date")) by_date.try_emplace(*date, &row);
    std::vector<Json> picked;
    picked.reserve(options.window->size());
    for (const auto& day : *options.window) {
      const auto it = by_date.find(day);
      if (it == by_date.end()) return std::nullopt;
      picked.push_back(std::move(*it->second));
      by_date.erase(it);
    }
    rows = std::move(picked);
  }
  if (options.row_limit && !options.by_spans) {
    const auto limit = *options.row_limit;
    const auto size = static_cast<std::int64_t>(rows.size());
    if (size < limit) return std::nullopt;
    // a negative limit drops that many of the oldest rows, as a slice would
    const auto keep = limit >= 0 ? limit : std::max<std::int64_t>(0, size + limit);
    rows.resize(static_cast<std::size_t>(keep));
  }
  if (rows.empty()) return std::nullopt;
  // a figure no reader could take back: the entry is damaged, and fetching again replaces it
  if (!std::all_of(rows.begin(), rows.end(), _figures_finite)) return std::nullopt;

  touch_precisely(path, file.fd);
  Json result = Json::object();
  Json final_through = member_or_null(rows.front(), "date");
  result["payload"] = recomputed(std::move(payload), std::move(rows));
  result["final_through"] = std::move(final_through);
  result["generation"] = member_or_null(*data, "generation");
  result["fetched_for"] = member_or_null(*data, "fetched_for");
  return result;
}

void EvidenceCache::_remove(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

bool EvidenceCache::_figures_finite(const Json& row) {
  if (!row.is_object()) return false;
  if (const auto close = row.find("close"); close != row.end() && close->is_string()) {
    try {
      if (!std::isfinite(Decimal::parse(close->get_ref<const std::string&>()).to_double())) return false;
    } catch (const std::exception&) {
      // a text that is no number is the reader's to refuse
    }
  }
  return finite_number(row);
}

std::pair<std::vector<Json>, std::vector<std::string>> EvidenceCache::_final_rows(const Json& payload) {
  std::map<std::string, Json> by_date;
  std::vector<std::string> conflicts;
  if (const Json* rows = payload.is_object() ? rows_of(payload) : nullptr) {
    if (!rows->is_array()) throw InvalidValueError("증거 캐시에 저장할 rows 는 목록이어야 합니다");
    for (const auto& row : *rows) {
      if (!row.is_object()) continue;
      const auto state = row.find("data_state");
      if (state == row.end() || *state != "final") continue;
      const auto date = present_text(row, "date");
      if (!date) continue;
      Json clean = Json::object();
      for (auto it = row.begin(); it != row.end(); ++it)
        if (listed(ALLOWED_ROW_FIELDS, it.key())) clean[it.key()] = it.value();
      auto [slot, fresh] = by_date.try_emplace(*date);
      if (fresh) {
        slot->second = std::move(clean);
      } else {
        if (!json_equal_unordered(slot->second, clean) &&
            std::find(conflicts.begin(), conflicts.end(), *date) == conflicts.end())
          conflicts.push_back(*date);
        slot->second = std::move(clean);
      }
    }
  }
  std::vector<Json> out;
  out.reserve(by_date.size());
  for (auto it = by_date.rbegin(); it != by_date.rend(); ++it) out.push_back(std::move(it->second));
  return {std::move(out), std::move(conflicts)};
}

namespace {
// allow-listed members with an empty "rows" in its place, for the caller to fill
Json clean_members(const Json& payload) {
  Json out = Json::object();
  if (payload.is_object())
    for (auto it = payload.begin(); it != payload.end(); ++it)
      if (it.key() != "rows" && listed(ALLOWED_PAYLOAD_FIELDS, it.key())) out[it.key()] = it.value();
  out["rows"] = Json::array();
  return out;
}
}  // namespace

Json EvidenceCache::_clean_payload(const Json& payload, const std::vector<Json>& rows) {
  Json out = clean_members(payload);
  out["rows"] = Json(rows);
  return out;
}

void EvidenceCache::put(const EvidenceCacheKey& key, const Json& payload, const EvidenceWriteOptions& options) const {
  Look look(*this);
  put(key, payload, options, look);
}

void EvidenceCache::put(const EvidenceCacheKey& key, const Json& payload, const EvidenceWriteOptions& options,
                        Look& look) const {
  auto [fresh_rows, conflicts] = _final_rows(payload);
  // a figure past the range of a double is never stored; the days of such rows are no longer
  // vouched for by any span
  std::vector<std::string> refused;
  std::erase_if(fresh_rows, [&](const Json& row) {
    if (_figures_finite(row)) return false;
    refused.push_back(present_text(row, "date").value_or(""));
    return true;
  });
  const fs::path path = look.path_for(key);
  // nothing final to store: what an earlier fetch stored stays as it is
  if (fresh_rows.empty()) return;

  // A previous file of another JSON shape than put writes counts as no previous file, so one
  // damaged file cannot block every later write of its key.
  std::optional<std::string> prior_base;
  std::map<std::string, Json> merged;
  bool missing = false;
  OpenFile previous_file;
  std::optional<Json> previous = read_json(path, missing, previous_file);
  Json previous_payload;
  Json previous_rows;
  const bool merge = previous && previous->is_object() &&
                     integer_equals(member_or_null(*previous, "schema_version"), key.schema_version) &&
                     integer_equals(member_or_null(*previous, "generation"), options.generation) &&
                     (same_key(*previous, key) || older_file_of(*previous, key)) &&
                     !take_stored(*previous, previous_payload, previous_rows);
  const auto drop_spans_holding = [](std::vector<EvidenceSpan>& spans, const std::vector<std::string>& days) {
    std::erase_if(spans, [&](const EvidenceSpan& span) {
      return std::any_of(days.begin(), days.end(), [&](const std::string& day) { return within(span, day); });
    });
  };
  std::vector<EvidenceSpan> spans;
  if (merge) {
    prior_base = present_text(*previous, "fetched_for");
    // an older build's file keeps the stretches that build served whole
    if (auto stored = stored_spans(*previous))
      spans = std::move(*stored);
    else if (!previous->contains("spans"))
      spans = older_build_spans(*previous, previous_rows);
    // a damaged stored row is dropped, and no earlier span vouches for its day any more
    std::vector<std::string> damaged;
    for (auto& row : previous_rows) {
      if (!row.is_object()) continue;
      const auto date = present_text(row, "date");
      if (!date) continue;
      if (!_figures_finite(row)) {
        damaged.push_back(*date);
        continue;
      }
      // inside a span this write covers whole, a day the write lacks has no row
      const bool covered = options.spans && std::any_of(options.spans->begin(), options.spans->end(),
                                                        [&](const EvidenceSpan& s) { return within(s, *date); });
      if (!covered) merged.insert_or_assign(*date, std::move(row));
    }
    drop_spans_holding(spans, damaged);
  }
  if (options.spans) spans.insert(spans.end(), options.spans->begin(), options.spans->end());
  spans = joined_spans(std::move(spans));
  drop_spans_holding(spans, refused);
  for (auto& row : fresh_rows) merged.insert_or_assign(pytext::py_str(row["date"]), std::move(row));
  std::vector<Json> rows;
  rows.reserve(merged.size());
  for (auto it = merged.rbegin(); it != merged.rend(); ++it) rows.push_back(std::move(it->second));

  const auto greatest = [](std::initializer_list<std::optional<std::string>> candidates) {
    std::optional<std::string> best;
    for (const auto& c : candidates)
      if (c && !c->empty() && (!best || *c > *best)) best = c;
    return best;
  };
  const auto final_through = greatest({options.final_through, present_text(rows.front(), "date")});
  // never later than the newest stored row: a base date past the data would vouch for days
  // the file does not hold
  auto fetched_for = greatest({options.fetched_for, prior_base, final_through});
  if (const auto newest = present_text(rows.front(), "date"); fetched_for && newest && *fetched_for > *newest)
    fetched_for = newest;

  Json cleaned = clean_members(payload);
  if (!conflicts.empty()) {
    Json warnings = Json::array();
    if (const auto it = cleaned.find("warnings"); it != cleaned.end() && pytext::truthy(*it)) {
      if (it->is_array())
        warnings = *it;
      else
        warnings.push_back(*it);
    }
    std::string joined;
    for (const auto& date : conflicts) joined += (joined.empty() ? "" : ", ") + date;
    warnings.push_back(fmt::format("같은 날짜에 값이 다른 행이 중복으로 왔습니다: {}. 최신 값만 남겼습니다.", joined));
    cleaned["warnings"] = std::move(warnings);
  }

  Json envelope = Json::object();
  envelope["schema_version"] = key.schema_version;
  envelope["generation"] = options.generation;
  envelope["final_through"] = final_through ? Json(*final_through) : Json(nullptr);
  envelope["fetched_for"] = fetched_for ? Json(*fetched_for) : Json(nullptr);
  // written even when empty: a file without spans is an older build's
  envelope["spans"] = spans_json(spans);
  envelope["payload"] = recomputed(std::move(cleaned), std::move(rows));
  envelope["key"] = key_record(key);

  pyjson::DumpOptions text;
  text.ensure_ascii = false;
  files::atomic_write(path, pyjson::dumps(envelope, text), files::AtomicWriteOptions{".ev_", false});
  touch_precisely(path);
  // the walk meets files under the root as given, not resolved
  _evict_if_needed(_root / key.parts[0] / key.parts[1] / key.parts[2]);
}

namespace {
// every cache file (*.json, so never a temporary) below the root; a walk that fails part way
// ends early, as a file that vanished or cannot be inspected is only left out
void for_each_cache_file(const fs::path& root, const std::function<void(const fs::directory_entry&)>& visit) {
  std::error_code ec;
  if (!fs::exists(root, ec)) return;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    const auto& entry = *it;
    const std::string name = entry.path().filename().string();
    if (name.size() < 5 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
    std::error_code file_ec;
    if (entry.is_regular_file(file_ec)) visit(entry);
  }
}
}  // namespace

std::int64_t EvidenceCache::total_bytes() const {
  std::int64_t total = 0;
  for_each_cache_file(_root, [&](const fs::directory_entry& entry) {
    std::error_code ec;
    const auto size = entry.file_size(ec);
    if (!ec) total += static_cast<std::int64_t>(size);
  });
  return total;
}

void EvidenceCache::_evict_if_needed(const std::optional<fs::path>& just_written) const {
  std::int64_t total = total_bytes();
  if (total <= _max_total_bytes) return;

  struct Candidate {
    fs::file_time_type mtime;
    bool last;
    std::string path;
  };
  std::vector<Candidate> files;
  for_each_cache_file(_root, [&](const fs::directory_entry& entry) {
    std::error_code ec;
    const auto mtime = entry.last_write_time(ec);
    if (!ec) files.push_back({mtime, just_written && entry.path() == *just_written, entry.path().string()});
  });
  std::sort(files.begin(), files.end(), [](const Candidate& a, const Candidate& b) {
    if (a.mtime != b.mtime) return a.mtime < b.mtime;
    if (a.last != b.last) return b.last;
    return a.path < b.path;
  });
  for (const auto& file : files) {
    std::error_code file_ec;
    const auto size = fs::file_size(file.path, file_ec);
    if (file_ec) continue;
    if (!fs::remove(file.path, file_ec) || file_ec) continue;
    total -= static_cast<std::int64_t>(size);
    if (total <= _max_total_bytes) return;
  }
}

void EvidenceCache::remove_provider(std::string_view provider, const ProviderRegistry& providers) const {
  const std::string id = _safe(provider, "provider");
  try {
    providers.require(id);
  } catch (const UnknownProviderError&) {
    throw InvalidValueError("등록되지 않은 provider 의 캐시는 삭제하지 않습니다: " + id);
  }
  const fs::path target = _root / id;
  const auto status = fs::symlink_status(target);
  if (fs::is_symlink(status)) throw InvalidValueError("캐시 삭제 대상이 symlink 입니다. 거부합니다");
  if (!fs::exists(status)) return;
  const fs::path resolved_root = resolved(_root);
  const fs::path resolved_target = resolved(target);
  if (resolved_target != resolved_root / id || !inside(resolved_target, resolved_root))
    throw InvalidValueError("삭제 대상이 market_evidence 루트를 벗어납니다");
  _remove_tree(target);
}

}  // namespace priceloom::investor_flow
