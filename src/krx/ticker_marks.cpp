/*
 * Downloads a market's stock master archive, unpacks its first member and turns the fixed-width
 * lines into a MarketFlags record of flagged codes and names. Control starts in get_market_flags,
 * which takes the process-wide lock, consults the memo and otherwise runs download,
 * read_first_member and parse_master in that order. A good record goes to disk and into the memo;
 * a TickerMarksError leads to fall_back, which serves the memo or disk copy while it is recent
 * enough. The JSON pair to_json and from_json is the disk format, and the calendar walks measure
 * how old a list is. Lock order is g_lock first, then g_memo_mu.
 */
#include "krx/ticker_marks.h"

#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "platform/call_context.h"
#include "platform/encoding.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/metrics.h"
#include "platform/pyjson.h"
#include "platform/pytext.h"
#include "platform/settings.h"
#include "platform/lazy_library.h"
#include "surface/fault_kinds.h"

namespace priceloom::krx {

using namespace std::chrono;

// ---- constants ---------------------------------------------------------------------------

std::optional<std::string> master_url(std::string_view market) {
  // The match is exact and case-sensitive, so callers pass the upper-case name; get_market_flags
  // does that conversion before it asks.
  for (const auto& [name, path] : MASTER_PATHS)
    if (name == market) return settings::endpoint("MASTER", "https://new.real.download.dws.co.kr") + std::string(path);
  return std::nullopt;
}

const MasterLayout* master_layout(std::string_view market) {
  // Positions are zero-based bytes inside the tail, and the tail is measured from the end of the
  // line. In a 288-byte KOSPI line the tail starts at byte 288 - 227 = 61, so the cell at position
  // 61 is byte 122. The order of the pairs becomes the order of MarketFlags::codes.
  static const MasterLayout kospi{227, {{LIQUIDATION, 61}, {MANAGEMENT, 62}}, 29};
  static const MasterLayout kosdaq{221, {{LIQUIDATION, 56}, {MANAGEMENT, 57}, {CAUTION_ALERT, 30}}, 24};
  if (market == "KOSPI") return &kospi;
  if (market == "KOSDAQ") return &kosdaq;
  return nullptr;
}

std::optional<RowRange> row_range(std::string_view market) {
  // The markets here must match those of master_layout, because parse_master dereferences this
  // result after checking the layout alone.
  if (market == "KOSPI") return RowRange{1800, 2440};
  if (market == "KOSDAQ") return RowRange{1550, 2100};
  return std::nullopt;
}

// parse_master throws when a label's set is larger than this share of the rows. With 2000 rows,
// 100 codes in liquidation trading pass and 101 do not. The 1.0 for other labels can't trip the
// check, since a row adds at most one code to a set.
double max_share(std::string_view label) {
  if (label == LIQUIDATION) return 0.05;
  if (label == CAUTION_ALERT) return 0.2;
  if (label == MANAGEMENT) return 0.15;
  return 1.0;
}

ListingFormatError::ListingFormatError(std::string message, std::string reason)
    : TickerMarksError(std::move(message)), reason_(std::move(reason)) {}

// ---- the record --------------------------------------------------------------------------

const CodeSet* MarketFlags::codes_of(std::string_view label) const {
  for (const auto& [name, set] : codes)
    if (name == label) return &set;
  return nullptr;
}

// A linear scan over flagged codes; nullopt therefore means the code carries no flag in this
// record, not that the stock is unlisted.
std::optional<std::string> MarketFlags::name_of(std::string_view code) const {
  for (const auto& [c, name] : names)
    if (c == code) return name;
  return std::nullopt;
}

// A code can sit in several sets at once: one marked in both the liquidation and management cells
// gives both labels, liquidation first.
std::vector<std::string> MarketFlags::flags_of(std::string_view code) const {
  std::vector<std::string> out;
  for (const auto& [label, set] : codes)
    if (set.count(std::string(code))) out.push_back(label);
  return out;
}

std::string iso_datetime_text(const calendar::IsoDateTime& value) {
  // Rounding down rather than toward zero keeps the time of day non-negative for moments before
  // 1970 too.
  const auto day_point = floor<days>(value.local);
  const Day day{day_point};
  const date::hh_mm_ss<Micros> tod{value.local - day_point};
  std::string out = fmt::format("{}T{:02}:{:02}:{:02}", format_iso_day(day), tod.hours().count(), tod.minutes().count(),
                                tod.seconds().count());
  if (tod.subseconds().count() != 0) out += fmt::format(".{:06}", tod.subseconds().count());
  if (value.utc_offset) {
    const auto total = value.utc_offset->count();
    // The sign is split off before dividing, so hours and minutes come from a positive number:
    // -5400 seconds gives -01:30 and 32400 gives +09:00. Seconds of the offset are appended below
    // when they are not zero.
    const auto magnitude = total < 0 ? -total : total;
    out += fmt::format("{}{:02}:{:02}", total < 0 ? '-' : '+', magnitude / 3600, magnitude % 3600 / 60);
    if (magnitude % 60 != 0) out += fmt::format(":{:02}", magnitude % 60);
  }
  return out;
}

// from_last_good and days_behind are left out: they describe how a list was served on one
// occasion, and fall_back sets them again for a list read from disk.
Json MarketFlags::to_json() const {
  Json out = Json::object();
  out["market"] = market;
  Json c = Json::object();
  for (const auto& [label, set] : codes) c[label] = Json(std::vector<std::string>(set.begin(), set.end()));
  out["codes"] = std::move(c);
  Json n = Json::object();
  for (const auto& [code, name] : names) n[code] = name;
  out["names"] = std::move(n);
  out["generated_at"] = generated_at ? Json(iso_datetime_text(*generated_at)) : Json(nullptr);
  out["rows"] = rows;
  out["list_day"] = list_day ? Json(format_iso_day(*list_day)) : Json(nullptr);
  return out;
}

namespace {

// Null, "", {} and [] count as a field that was not given. Zero and false do not, so a numeric
// generated_at of 0 is rejected instead of skipped.
bool empty_value(const Json& v) {
  return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()) ||
         ((v.is_object() || v.is_array()) && v.empty());
}

// The pointer refers into data and is valid as long as data lives unchanged.
const Json* field(const Json& data, const char* key) {
  auto it = data.find(key);
  return it == data.end() ? nullptr : &*it;
}

// Accepts what can reasonably be read as a whole number: true becomes 1, 12.9 is cut to 12, and "
// 12 " is stripped to 12. Other kinds of value throw.
std::int64_t integer_of(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // Written as a negated range test so that NaN, which fails both comparisons, throws as well.
    // The bounds lie just inside the 64-bit range, which keeps the cast below defined.
    if (!(d > -9.2e18 && d < 9.2e18)) throw InvalidValueError("rows 값을 정수로 바꿀 수 없습니다.");
    return static_cast<std::int64_t>(d);
  }
  if (v.is_string()) {
    const std::string s = pytext::strip(v.get<std::string>());
    std::size_t used = 0;
    std::int64_t n = 0;
    try {
      n = std::stoll(s, &used);
    } catch (const std::exception&) {
      used = 0;
    }
    // stoll stops at the first character it can't use, so the whole text must have been consumed:
    // "12x" leaves used at 2 with a size of 3 and throws. Empty and out-of-range text arrive here
    // with used at 0.
    if (used == 0 || used != s.size()) throw InvalidValueError("rows 값을 정수로 바꿀 수 없습니다.");
    return n;
  }
  throw InvalidValueError("rows 값을 정수로 바꿀 수 없습니다.");
}

}  // namespace

// Rebuilds a record written by to_json. Only market is required; the other fields keep their
// defaults when absent, but a field that is present with the wrong shape throws, so a damaged file
// is rejected as a whole.
MarketFlags MarketFlags::from_json(const Json& data) {
  if (!data.is_object()) throw InvalidValueError("종목 마스터 기록이 객체가 아닙니다.");
  const Json* market = field(data, "market");
  if (!market) throw InvalidValueError("종목 마스터 기록에 market 이 없습니다.");
  MarketFlags out;
  out.market = market->is_string() ? market->get<std::string>() : pytext::py_str(*market);

  if (const Json* c = field(data, "codes"); c && !empty_value(*c)) {
    if (!c->is_object()) throw InvalidValueError("codes 가 객체가 아닙니다.");
    for (auto it = c->begin(); it != c->end(); ++it) {
      if (!it.value().is_array()) throw InvalidValueError("codes 의 값이 목록이 아닙니다.");
      CodeSet set;
      // A code that is not a string makes get throw a JSON error; repeated codes collapse in the
      // set.
      for (const Json& code : it.value()) set.insert(code.get<std::string>());
      out.codes.emplace_back(it.key(), std::move(set));
    }
  }
  if (const Json* n = field(data, "names"); n && !empty_value(*n)) {
    if (!n->is_object()) throw InvalidValueError("names 가 객체가 아닙니다.");
    for (auto it = n->begin(); it != n->end(); ++it) out.names.emplace_back(it.key(), it.value().get<std::string>());
  }
  if (const Json* g = field(data, "generated_at"); g && !empty_value(*g)) {
    auto parsed = g->is_string() ? calendar::parse_iso_datetime(g->get<std::string>()) : std::nullopt;
    if (!parsed) throw InvalidValueError("generated_at 을 날짜·시각으로 읽을 수 없습니다.");
    out.generated_at = *parsed;
  }
  // Tested for null alone, unlike its neighbours: an empty string or list reaches integer_of and
  // throws.
  if (const Json* r = field(data, "rows"); r && !r->is_null()) out.rows = integer_of(*r);
  if (const Json* d = field(data, "list_day"); d && !empty_value(*d)) {
    auto parsed = d->is_string() ? parse_iso_day(d->get<std::string>()) : std::nullopt;
    if (!parsed) throw InvalidValueError("list_day 를 날짜로 읽을 수 없습니다.");
    out.list_day = *parsed;
  }
  return out;
}

// ---- the master file ---------------------------------------------------------------------

namespace {

// bytes.decode("ascii", "replace"): one U+FFFD per byte outside ASCII
std::string ascii_replace(std::string_view bytes) {
  // One replacement character per bad byte keeps the character count equal to the byte count, so
  // the length test on the code in parse_master still reflects the field's width.
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    if (static_cast<unsigned char>(c) < 0x80) {
      out.push_back(c);
    } else {
      out += "\xEF\xBF\xBD";
    }
  }
  return out;
}

}  // namespace

// Works on raw bytes from both ends of a line: the code from the first nine bytes, the name from
// byte 21 up to the tail, the cells from the tail. Slicing comes before decoding because a Korean
// character takes two bytes in cp949 and the column positions count bytes. The plausibility checks
// run after the loop, so a record is returned only when the whole file passes them.
MarketFlags parse_master(std::string_view raw, std::string_view market,
                         const std::optional<calendar::IsoDateTime>& generated_at) {
  const MasterLayout* layout = master_layout(market);
  if (!layout) throw LookupFailedError("종목 마스터 형식을 모르는 시장입니다: " + pytext::py_repr(market));
  const std::size_t tail = layout->tail;

  MarketFlags out;
  out.market = std::string(market);
  // Adds one empty set per label in layout order. The loop below relies on codes[i] belonging to
  // layout->flags[i], and a label without hits stays in the record.
  for (const auto& [label, pos] : layout->flags) out.codes.emplace_back(std::string(label), CodeSet{});
  out.generated_at = generated_at;
  if (generated_at) out.list_day = Day{floor<days>(generated_at->local)};

  std::int64_t bad = 0, spac_rows = 0, spac_marked = 0;
  // Maps a code to its position in out.names. If a flagged code appears again, its name is
  // replaced in place and it keeps its first position.
  std::unordered_map<std::string, std::size_t> name_index;
  std::size_t start = 0;
  // The <= admits one last piece after the final newline. When the text ends with a newline that
  // piece is empty and the length test drops it; setting start to size + 1 then ends the loop.
  while (start <= raw.size()) {
    const std::size_t lf = raw.find('\n', start);
    std::string_view line = raw.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    start = lf == std::string_view::npos ? raw.size() + 1 : lf + 1;

    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A line needs the 21 leading bytes, the tail and at least one byte of name, which is 249
    // bytes for KOSPI. The unsigned subtractions below depend on this test.
    if (line.size() <= tail + 21) continue;
    const std::string code = pytext::strip(ascii_replace(line.substr(0, 9)));
    // Instruments whose code is not six characters are skipped before the row count, so the
    // expected ranges apply to six-character codes alone.
    if (pytext::length(code) != 6) continue;
    const std::string_view part = line.substr(line.size() - tail);
    const std::string name = pytext::strip(encoding::cp949_to_utf8(line.substr(21, line.size() - tail - 21), false));
    ++out.rows;

    bool cells_ok = true;
    for (const auto& [label, pos] : layout->flags) {
      if (part[pos] != 'Y' && part[pos] != 'N') cells_ok = false;
    }
    // A row with an odd cell still counts in rows but gives no flags and takes no part in the SPAC
    // check.
    if (!cells_ok) {
      ++bad;
      continue;
    }
    // SPAC names serve as a probe of the column positions: if the tail had shifted, rows whose
    // name says SPAC would stop showing Y in the SPAC cell.
    if (name.find("스팩") != std::string::npos) {
      ++spac_rows;
      if (part[layout->spac] == 'Y') ++spac_marked;
    }
    for (std::size_t i = 0; i < layout->flags.size(); ++i) {
      if (part[layout->flags[i].second] != 'Y') continue;
      out.codes[i].second.insert(code);
      if (auto it = name_index.find(code); it != name_index.end()) {
        out.names[it->second].second = name;
      } else {
        name_index.emplace(code, out.names.size());
        out.names.emplace_back(code, name);
      }
    }
  }

  const RowRange range = *row_range(market);
  const auto rows = static_cast<double>(out.rows);
  // The count is checked first, so an empty or cut-off file is reported as "count", and the shares
  // below are taken from a plausible number of rows.
  if (out.rows < range.low || out.rows > range.high) {
    throw ListingFormatError(
        fmt::format("{} 종목 마스터가 {}줄입니다(평소 {}~{}줄).", market, out.rows, range.low, range.high), "count");
  }
  // Up to 2% odd rows are tolerated: with 2000 rows, 40 pass and 41 throw.
  if (static_cast<double>(bad) > rows * 0.02) {
    throw ListingFormatError(fmt::format("{} 종목 마스터의 플래그 칸이 Y/N 이 아닌 줄이 {}개입니다.", market, bad),
                             "shape");
  }
  // At least 90% of the SPAC-named rows must be marked: of 50 such rows, 45 pass and 44 throw. A
  // file without any skips this check.
  if (spac_rows > 0 && static_cast<double>(spac_marked) < static_cast<double>(spac_rows) * 0.9) {
    throw ListingFormatError(
        fmt::format("{} 종목 마스터의 스팩 칸이 맞지 않습니다({}/{}).", market, spac_marked, spac_rows), "shape");
  }
  for (const auto& [label, set] : out.codes) {
    if (static_cast<double>(set.size()) > rows * max_share(label)) {
      throw ListingFormatError(fmt::format("{} {} 지정이 {}개로 비정상적으로 많습니다.", market, label, set.size()),
                               "shape");
    }
  }
  return out;
}

// ---- archive -----------------------------------------------------------------------------

namespace {

// Reads a little-endian number by starting at the highest byte: the bytes 34 12 (hex) give 0x1234.
// At most four bytes fit, and the caller must have checked that pos + bytes lies inside s.
std::uint32_t le(std::string_view s, std::size_t pos, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[pos + static_cast<std::size_t>(i)]);
  return v;
}
std::uint64_t le64(std::string_view s, std::size_t pos) {
  return static_cast<std::uint64_t>(le(s, pos + 4, 4)) << 32 | le(s, pos, 4);
}

// The stored DOS time and date of the first central directory record. The directory starts
// its size before the end record (this also holds for archives with bytes in front).
std::pair<std::uint16_t, std::uint16_t> first_dos_stamp(std::string_view a) {
  constexpr std::string_view kEnd("PK\x05\x06", 4), kEnd64("PK\x06\x06", 4), kLocator64("PK\x06\x07", 4),
      kCentral("PK\x01\x02", 4);
  if (a.size() < 22) throw BadZipFile("File is not a zip file");
  // The end record is 22 bytes plus a comment of at most 65535 bytes, so a signature found before
  // this position can't be the real one.
  const std::size_t floor_pos = a.size() > 22 + 65535 ? a.size() - 22 - 65535 : 0;
  std::size_t end = a.rfind(kEnd);
  if (end == std::string_view::npos || end < floor_pos || end + 22 > a.size()) throw BadZipFile("File is not a zip file");
  std::uint64_t size_cd = le(a, end + 12, 4);
  std::uint64_t record = end;
  // A ZIP64 archive puts a 20-byte locator right before the end record and its own 56-byte end
  // record before that. When both signatures are there, the directory size comes from the 64-bit
  // field and the directory ends at that record instead.
  if (end >= 20 && a.substr(end - 20, 4) == kLocator64 && end >= 20 + 56 && a.substr(end - 20 - 56, 4) == kEnd64) {
    record = end - 20 - 56;
    size_cd = le64(a, record + 40);
  }
  // Without this test the unsigned subtraction below would wrap. With the record at byte 1000 and
  // a directory of 80 bytes, the directory starts at 920.
  if (size_cd > record) throw BadZipFile("Bad offset for central directory");
  const std::size_t cd = static_cast<std::size_t>(record - size_cd);
  if (cd + 46 > a.size() || a.substr(cd, 4) != kCentral) throw BadZipFile("Bad magic number for central directory");
  return {static_cast<std::uint16_t>(le(a, cd + 12, 2)), static_cast<std::uint16_t>(le(a, cd + 14, 2))};
}

// The date packs years since 1980, month and day into 7, 4 and 5 bits; the time packs hour, minute
// and two-second steps into 5, 6 and 5 bits. Time 0x4A30 gives 9, 17 and 16 * 2, which is
// 09:17:32. A zero month or day, or a seconds field of 30 or 31, gives nullopt.
std::optional<LocalTime> dos_local_time(std::uint16_t dos_time, std::uint16_t dos_date) {
  const int year = (dos_date >> 9) + 1980;
  const unsigned month = (dos_date >> 5) & 0x0F, day = dos_date & 0x1F;
  const int hour = dos_time >> 11, minute = (dos_time >> 5) & 0x3F, second = (dos_time & 0x1F) * 2;
  const Day d{date::year{year}, date::month{month}, date::day{day}};
  if (!d.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  return LocalTime{date::local_days{d}} + hours{hour} + minutes{minute} + seconds{second};
}

std::string inflate_raw(std::string_view compressed, std::size_t limit) {
  z_stream zs{};
  // Negative window bits select raw deflate data without a zlib header, which is how ZIP stores
  // it. Once this call succeeds, each way out has to call inflateEnd, as z_stream doesn't free
  // itself.
  if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) throw BadZipFile("cannot start the decompressor");
  std::string out;
  std::array<unsigned char, 65536> buf{};
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  zs.avail_in = static_cast<uInt>(compressed.size());
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = buf.data();
    zs.avail_out = static_cast<uInt>(buf.size());
    rc = inflate(&zs, Z_NO_FLUSH);
    const std::size_t produced = buf.size() - zs.avail_out;
    // Z_BUF_ERROR means no progress was possible. With no output either, the input ended before
    // the stream did, so a truncated member throws here instead of looping forever.
    if (rc != Z_OK && rc != Z_STREAM_END && !(rc == Z_BUF_ERROR && produced > 0)) {
      const std::string why = zs.msg ? zs.msg : (rc == Z_BUF_ERROR ? "incomplete or truncated stream" : "invalid data");
      inflateEnd(&zs);
      throw BadZipFile(fmt::format("Error {} while decompressing data: {}", rc, why));
    }
    // Checked before the append, so out stays within the limit however far the data would expand;
    // a member of exactly limit bytes passes.
    if (out.size() + produced > limit) {
      inflateEnd(&zs);
      throw BadZipFile(fmt::format("member inflates past {} bytes", limit));
    }
    out.append(reinterpret_cast<const char*>(buf.data()), produced);
  }
  inflateEnd(&zs);
  return out;
}

struct ZipCloser {
  // Discarding closes the archive without trying to write anything back.
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Copies the text before releasing the error, since the text may belong to it. The error is
// finished afterwards, so callers use this once, as their last step with it.
std::string zip_error_text(zip_error_t* error) {
  const char* text = zip_error_strerror(error);
  std::string out = text ? text : "unreadable archive";
  zip_error_fini(error);
  return out;
}

}  // namespace

// Takes the compressed bytes from libzip and inflates them itself, so that the size limit applies
// while the data expands and not afterwards.
ArchiveMember read_first_member(std::string_view archive) {
  // libzip reads an empty buffer as an empty archive; it is not an archive at all
  if (archive.size() < 22) throw BadZipFile("File is not a zip file");
  zip_error_t error;
  zip_error_init(&error);
  // The 0 leaves ownership of the buffer with the caller: libzip reads straight from archive,
  // which must outlive za.
  zip_source_t* source = zip_source_buffer_create(archive.empty() ? nullptr : archive.data(), archive.size(), 0, &error);
  if (!source) throw BadZipFile(zip_error_text(&error));
  std::unique_ptr<zip_t, ZipCloser> za(zip_open_from_source(source, ZIP_RDONLY, &error));
  if (!za) {
    // A successful open hands the source to the archive; after a failed one it still belongs to
    // this function.
    zip_source_free(source);
    if (zip_error_code_zip(&error) == ZIP_ER_NOZIP) {
      zip_error_fini(&error);
      throw BadZipFile("File is not a zip file");
    }
    throw BadZipFile(zip_error_text(&error));
  }
  zip_error_fini(&error);
  if (zip_get_num_entries(za.get(), 0) < 1) throw BadZipFile("archive has no member");

  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za.get(), 0, 0, &st) != 0) throw BadZipFile(zip_strerror(za.get()));
  const std::string name = (st.valid & ZIP_STAT_NAME) && st.name ? st.name : "";
  if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
    throw BadZipFile(fmt::format("File '{}' is encrypted", name));
  if (!(st.valid & ZIP_STAT_COMP_METHOD) || (st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE))
    throw BadZipFile("That compression method is not supported");
  // The claimed size sets the buffer allocated below, so a value larger than the whole archive is
  // refused first.
  if (!(st.valid & ZIP_STAT_COMP_SIZE) || st.comp_size > archive.size()) throw BadZipFile("Truncated file header");

  std::string compressed;
  {
    std::unique_ptr<zip_file_t, ZipFileCloser> f(zip_fopen_index(za.get(), 0, ZIP_FL_COMPRESSED));
    if (!f) throw BadZipFile(zip_strerror(za.get()));
    compressed.resize(static_cast<std::size_t>(st.comp_size));
    std::size_t got = 0;
    // One zip_fread may return fewer bytes than asked for; the loop goes on until the claimed size
    // is reached, and an early end counts as truncation.
    while (got < compressed.size()) {
      const zip_int64_t n = zip_fread(f.get(), compressed.data() + got, compressed.size() - got);
      if (n < 0) throw BadZipFile(zip_file_strerror(f.get()));
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got != compressed.size()) throw BadZipFile("Truncated file");
  }

  ArchiveMember member;
  if (st.comp_method == ZIP_CM_STORE) {
    // A stored member doesn't go through inflate_raw, so the limit is applied here.
    if (compressed.size() > MAX_MEMBER_BYTES) throw BadZipFile(fmt::format("member inflates past {} bytes", MAX_MEMBER_BYTES));
    member.bytes = std::move(compressed);
  } else {
    member.bytes = inflate_raw(compressed, MAX_MEMBER_BYTES);
  }
  // Reading with ZIP_FL_COMPRESSED bypasses libzip's own checksum test of the unpacked data, so it
  // is done here.
  if (st.valid & ZIP_STAT_CRC) {
    const uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(member.bytes.data()), static_cast<uInt>(member.bytes.size()));
    if (crc != st.crc) throw BadZipFile(fmt::format("Bad CRC-32 for file '{}'", name));
  }
  // The raw DOS fields are read instead of libzip's converted time, which depends on the time zone
  // of the machine. An impossible stamp leaves member.stamp empty without failing the read.
  const auto [dos_time, dos_date] = first_dos_stamp(archive);
  member.stamp = dos_local_time(dos_time, dos_date);
  return member;
}

// ---- calendar walks ----------------------------------------------------------------------

Day effective_day(const calendar::Moment& now) {
  const Day today = day_of(now.instant, calendar::KST());
  const calendar::MarketCalendar cal = calendar::krx_calendar();
  // Tries the Korean date itself and then the 14 days before it: on a Sunday after a normal week,
  // back = 2 finds Friday.
  for (int back = 0; back < 15; ++back) {
    const Day d{date::sys_days{today} - days{back}};
    if (cal.is_trading_day(d)) return d;
  }
  return today;
}

Day previous_trading_day(Day day) {
  const calendar::MarketCalendar cal = calendar::krx_calendar();
  // Starts at 1, so day itself is not a candidate: from a Monday after a normal week, back = 3
  // gives Friday.
  for (int back = 1; back <= 15; ++back) {
    const Day d{date::sys_days{day} - days{back}};
    if (cal.is_trading_day(d)) return d;
  }
  return Day{date::sys_days{day} - days{16}};
}

std::int64_t trading_days_behind(Day list_day, Day day) {
  if (list_day >= day) return 0;
  const calendar::MarketCalendar cal = calendar::krx_calendar();
  std::int64_t count = 0;
  // Counts from the day after list_day through day. For a Friday list on the following Tuesday,
  // with no holidays, the weekend adds nothing and the result is 2.
  for (auto d = date::sys_days{list_day} + days{1}; d <= date::sys_days{day}; d += days{1})
    if (cal.is_trading_day(Day{d})) ++count;
  return count;
}

std::string list_day_label(Day list_day, const std::optional<calendar::Moment>& now) {
  const Instant at = now ? now->instant : clock().now();
  const Day today = day_of(at, calendar::KST());
  const std::string month_day =
      fmt::format("{}/{}", static_cast<unsigned>(list_day.month()), static_cast<unsigned>(list_day.day()));
  const Day yesterday{date::sys_days{today} - days{1}};
  // Both conditions matter: on a Monday, Friday's list is from the previous trading day but not
  // from yesterday, so it gets the plain date.
  if (list_day == yesterday && list_day == previous_trading_day(today)) return "어제(" + month_day + ")";
  return month_day;
}

// ---- last good store ---------------------------------------------------------------------

std::filesystem::path store_dir() { return files::product_home() / "cache" / std::string(SOURCE_ID); }

void save_last_good(const MarketFlags& flags) noexcept {
  try {
    pyjson::DumpOptions options;
    options.ensure_ascii = false;
    // atomic_write's temporary name is unique per writer, so two server processes never interleave
    files::atomic_write(store_dir() / (flags.market + ".json"), pyjson::dumps(flags.to_json(), options));
  } catch (...) {
    // a list that cannot be kept is still served; the next good download tries again
  }
}

std::optional<MarketFlags> load_last_good(std::string_view market) noexcept {
  try {
    // written by rename, never a link; a FIFO or an oversized file is not a list
    const auto text = files::read_file(store_dir() / (std::string(market) + ".json"), {files::kDefaultReadCap, false});
    if (!text || !encoding::is_valid_utf8(*text)) return std::nullopt;
    MarketFlags flags = MarketFlags::from_json(pyjson::loads(*text));
    // Without a list day the age can't be measured, and fall_back could not apply its limit.
    if (!flags.list_day) return std::nullopt;
    return flags;
  } catch (...) {
    return std::nullopt;
  }
}

// ---- the service -------------------------------------------------------------------------

namespace {

// An entry answers calls while its day matches and its expiry is ahead. Past that it stays in the
// map, where fall_back can still use it as the last good list.
struct MemoEntry {
  Day day;
  Instant expiry;
  std::shared_ptr<const MarketFlags> flags;
};

// one lock for the whole process and both markets, held from the memo check to the memo write
std::mutex g_lock;
// guards the map alone: clear_cache empties it without waiting for a download
std::mutex g_memo_mu;
std::map<std::string, MemoEntry, std::less<>> g_daily;

// Returns a copy, so the shared record stays alive for the caller even if clear_cache runs
// meanwhile.
std::optional<MemoEntry> memo_get(const std::string& market) {
  std::lock_guard lock(g_memo_mu);
  auto it = g_daily.find(market);
  if (it == g_daily.end()) return std::nullopt;
  return it->second;
}

void memo_put(const std::string& market, MemoEntry entry) {
  std::lock_guard lock(g_memo_mu);
  g_daily.insert_or_assign(market, std::move(entry));
}

void record(std::string_view kind, const std::string& market, std::initializer_list<std::pair<const char*, Json>> fields) {
  Json all = Json::object();
  all["market"] = market;
  for (const auto& [key, value] : fields) all[key] = value;
  metrics::record_source_event(SOURCE_ID, kind, all);
}

// Turns failures of the fetch into TickerMarksError and those of unpacking into
// ListingFormatError, which decides the event fall_back records. Cancellation and a missing
// library are rethrown unchanged.
MarketFlags download(const std::string& market) {
  const std::string url = *master_url(market);
  http::Response response;
  try {
    // sent once: this runs under the process-wide flag lock that flag and screen calls wait on
    http::FetchOptions options;
    options.max_retries = 0;
    response = http::fetch(url, options);
  } catch (const CancelledError&) {
    throw;
  } catch (const std::exception& e) {
    // a missing library is neither a failed download nor a changed format: nothing to fall back
    // on or to count against the source, the call says what to install
    if (lazy::library_missing(e)) throw;
    TickerMarksError error(market + " 종목 마스터를 받지 못했습니다: " + surface::formal_failure_reason(e));
    // The original exception travels along so that cause_class can name it in the metrics event.
    error.set_cause(std::current_exception());
    throw error;
  }
  if (response.status_code != 200)
    throw TickerMarksError(fmt::format("{} 종목 마스터 응답이 {} 입니다.", market, response.status_code));

  ArchiveMember member;
  try {
    member = read_first_member(response.content);
  } catch (const CancelledError&) {
    throw;
  } catch (const std::exception& e) {
    if (lazy::library_missing(e)) throw;
    ListingFormatError error(market + " 종목 마스터 압축을 풀지 못했습니다: " + surface::formal_failure_reason(e), "shape");
    error.set_cause(std::current_exception());
    throw error;
  }
  std::optional<calendar::IsoDateTime> generated;
  // The stamp has no zone, so it is read as Korean wall-clock time and given the offset valid at
  // that moment.
  if (member.stamp) {
    const calendar::Moment at = calendar::at_local(calendar::KST(), *member.stamp);
    generated = calendar::IsoDateTime{*member.stamp, at.utc_offset()};
  }
  MarketFlags flags = parse_master(member.bytes, market, generated);
  // Without a usable stamp the list is dated by today's Korean date. list_day is thus set on
  // return, and get_market_flags dereferences it without a check.
  if (!flags.list_day) flags.list_day = day_of(clock().now(), calendar::KST());
  return flags;
}

std::string cause_class(const TickerMarksError& error) {
  if (!error.cause()) return std::string(error.type_name());
  // Rethrowing is the way to reach the object inside an exception_ptr. An error with no cause,
  // such as a wrong row count, is named by its own type.
  try {
    std::rethrow_exception(error.cause());
  } catch (const std::exception& cause) {
    return error_type_name(cause);
  } catch (...) {
    return "Exception";
  }
}

// Records why the download failed, then picks a substitute list and measures its age in trading
// days against day. Raised is the same exception as error, kept as a pointer so that rethrowing it
// preserves the derived type and reason.
std::shared_ptr<const MarketFlags> fall_back(const std::string& market, Day day, const TickerMarksError& error,
                                             const std::exception_ptr& raised) {
  if (const auto* format = dynamic_cast<const ListingFormatError*>(&error)) {
    record("format_anomaly", market, {{"error", cause_class(error)}, {"detail", error.message()}, {"reason", format->reason()}});
  } else {
    record("download_failed", market, {{"error", cause_class(error)}, {"detail", error.message()}});
  }

  std::optional<MarketFlags> last;
  // An expired entry, or one for another day, is good enough here; the disk is read when the memo
  // has nothing for the market. The record is copied, so callers holding the shared one see no
  // change.
  if (auto memo = memo_get(market)) {
    last = *memo->flags;
  } else {
    last = load_last_good(market);
  }
  if (!last || !last->list_day) {
    record("too_stale", market, {{"last_good_day", nullptr}});
    std::rethrow_exception(raised);
  }
  const std::string last_day = format_iso_day(*last->list_day);
  const std::int64_t behind = trading_days_behind(*last->list_day, day);
  // The limit itself still passes: a list 3 trading days behind is served and one 4 behind throws.
  if (behind > STALE_LIMIT_TRADING_DAYS) {
    record("too_stale", market, {{"last_good_day", last_day}, {"trading_days_behind", behind}});
    TickerMarksError stale(
        fmt::format("{} 마지막 목록이 {} 것이라 너무 오래됐습니다({}거래일 전).", market, last_day, behind));
    stale.set_cause(raised);
    throw stale;
  }
  auto fallback = std::make_shared<MarketFlags>(std::move(*last));
  fallback->from_last_good = true;
  fallback->days_behind = behind;
  record("stale_fallback", market, {{"last_good_day", last_day}, {"trading_days_behind", behind}});
  // The substitute answers for 600 seconds, so calls in that time don't repeat the failing
  // download; after that the source is tried again.
  if (!current_call_met_missing_library()) memo_put(market, MemoEntry{day, clock().now() + seconds{RETRY_SECONDS}, fallback});
  return fallback;
}

}  // namespace

std::shared_ptr<const MarketFlags> get_market_flags(std::string_view market_in, const std::optional<calendar::Moment>& now) {
  const std::string market = pytext::upper(market_in);
  if (!master_url(market)) throw TickerMarksError("모르는 시장입니다: " + market);
  // The caller's now chooses the trading day; memo expiry is measured against the real clock.
  const Day day = effective_day(now ? *now : calendar::Moment{clock().now(), calendar::KST()});

  // Held through the download, so a second caller waits here and then finds the entry the first
  // one stored.
  std::lock_guard lock(g_lock);
  if (auto memo = memo_get(market); memo && memo->day == day && memo->expiry > clock().now()) return memo->flags;

  MarketFlags flags;
  try {
    flags = download(market);
  } catch (const TickerMarksError& error) {
    // The exception is captured inside the handler, where it is still current, so fall_back can
    // rethrow it or attach it as a cause.
    return fall_back(market, day, error, std::current_exception());
  }
  record("ok", market, {{"list_day", format_iso_day(*flags.list_day)}, {"rows", flags.rows}});
  // a list read while a library was missing may lack what needed it: kept neither here nor on disk
  const bool keep = !current_call_met_missing_library();
  if (keep) save_last_good(flags);
  // A list for the current trading day gets 604800 seconds, though the day comparison above
  // retires it as soon as the trading day changes. An older list gets 600, so the new file is
  // picked up soon after it appears. This and the age are worked out before flags is moved from.
  const bool fresh = *flags.list_day >= day;
  flags.days_behind = trading_days_behind(*flags.list_day, day);
  auto shared = std::make_shared<const MarketFlags>(std::move(flags));
  if (keep) memo_put(market, MemoEntry{day, clock().now() + seconds{fresh ? FRESH_SECONDS : RETRY_SECONDS}, shared});
  return shared;
}

// Takes the map's lock alone, so a download already under way can still store its entry
// afterwards. With the memo empty, a failed download falls back to the copy on disk.
void clear_cache() {
  std::lock_guard lock(g_memo_mu);
  g_daily.clear();
}

}  // namespace priceloom::krx
