/*
 * Builds, reshapes and orders a column-major table of variant cells, and converts those cells to
 * and from JSON. The row count is the length of the index, so a table needs its index before its
 * columns, and each vector in data must stay as long as the index. Records enter through cell
 * conversion into fresh columns numbered from 0. Sorting and slicing first work out a list of row
 * numbers, then one shared routine copies those rows into a new table. Timestamps keep the instant
 * and the offset apart, and the offset is applied only when a wall-clock text or date is wanted.
 */
#include "yahoo/table.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>

namespace priceloom::yahoo {
namespace {

std::string two(int v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

// "YYYY-MM-DD" + sep + "HH:MM:SS[.ffffff]" + "+HH:MM" of the wall clock at the offset
std::string format_ts(const Timestamp& t, char sep) {
  using namespace std::chrono;
  // Widened to 64 bits before multiplying, since an offset of -14400 seconds is -14400000000
  // microseconds, beyond a 32-bit int.
  Micros shift{static_cast<std::int64_t>(t.offset_seconds.value_or(0)) * 1000000};
  auto local = t.at + shift;
  // Floor rather than truncation keeps the time of day non-negative before 1970: one second before
  // the epoch gives 1969-12-31 and 23:59:59.
  auto day_point = date::floor<date::days>(local);
  date::year_month_day ymd{day_point};
  date::hh_mm_ss<Micros> tod{local - day_point};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u%c%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), sep,
                static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                static_cast<int>(tod.seconds().count()));
  std::string out = buf;
  // The count is in microseconds, so it is padded to six digits: 5000 becomes ".005000".
  if (auto frac = tod.subseconds().count(); frac != 0) {
    char f[16];
    std::snprintf(f, sizeof f, ".%06lld", static_cast<long long>(frac));
    out += f;
  }
  if (t.offset_seconds) {
    int off = *t.offset_seconds;
    // The sign is taken before the division, because an offset of -1800 has zero whole hours and
    // would lose it; it prints as "-00:30".
    out += off < 0 ? '-' : '+';
    off = std::abs(off);
    out += two(off / 3600) + ":" + two((off % 3600) / 60);
    // Seconds appear only for offsets that are not whole minutes.
    if (off % 60 != 0) out += ":" + two(off % 60);
  }
  return out;
}

int type_rank(const Cell& c) {
  if (std::holds_alternative<bool>(c) || std::holds_alternative<std::int64_t>(c) || std::holds_alternative<double>(c)) {
    return 0;
  }
  if (std::holds_alternative<std::string>(c)) return 1;
  if (std::holds_alternative<Timestamp>(c)) return 2;
  return 3;
}

// NaN counts as null here because it is neither less nor greater than any number; left in, it
// would tie with all of them and break the consistent ordering the sort relies on.
bool sortable_null(const Cell& c) {
  if (is_null(c)) return true;
  if (auto* d = std::get_if<double>(&c)) return std::isnan(*d);
  return false;
}

// -1, 0, 1 for two non-null cells
int compare_cells(const Cell& a, const Cell& b) {
  int ra = type_rank(a), rb = type_rank(b);
  // Cells of different kinds never compare by value: numbers come before texts, and texts before
  // timestamps.
  if (ra != rb) return ra < rb ? -1 : 1;
  if (ra == 0) {
    double x = *cell_number(a), y = *cell_number(b);
    if (std::holds_alternative<bool>(a)) x = std::get<bool>(a) ? 1 : 0;
    if (std::holds_alternative<bool>(b)) y = std::get<bool>(b) ? 1 : 0;
    return x < y ? -1 : (y < x ? 1 : 0);
  }
  if (ra == 1) {
    int c = std::get<std::string>(a).compare(std::get<std::string>(b));
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  // Only the instant counts, so two timestamps with different offsets can tie here and still be
  // unequal under operator==.
  const auto& ta = std::get<Timestamp>(a).at;
  const auto& tb = std::get<Timestamp>(b).at;
  return ta < tb ? -1 : (tb < ta ? 1 : 0);
}

std::vector<Cell> range_index(std::size_t n) {
  std::vector<Cell> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.emplace_back(static_cast<std::int64_t>(i));
  return out;
}

}  // namespace

std::string Timestamp::iso() const { return format_ts(*this, 'T'); }
std::string Timestamp::str() const { return format_ts(*this, ' '); }

// Uses the same shift and floor as the text forms, so the dates agree: 02:00 UTC on 14 March at
// offset -14400 falls on 13 March.
Day Timestamp::local_day() const {
  Micros shift{static_cast<std::int64_t>(offset_seconds.value_or(0)) * 1000000};
  return Day{date::floor<date::days>(at + shift)};
}

Timestamp Timestamp::in_zone(Instant at, const date::time_zone* zone) {
  // The zone lookup takes whole seconds, while the returned timestamp keeps the full instant. The
  // zone is dereferenced, so it must not be null.
  auto info = zone->get_info(date::floor<std::chrono::seconds>(at));
  return Timestamp{at, static_cast<int>(info.offset.count()), zone};
}

bool is_null(const Cell& c) { return std::holds_alternative<std::monostate>(c); }

Json cell_to_json(const Cell& c) {
  return std::visit(
      [](const auto& v) -> Json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, double>) {
          // JSON has no NaN or infinity, so such a cell reads back as null and not as a double.
          if (!std::isfinite(v)) return nullptr;
          return v;
        } else if constexpr (std::is_same_v<T, Timestamp>) {
          return v.iso();
        } else {
          return v;
        }
      },
      c);
}

Cell cell_from_json(const Json& v) {
  if (v.is_null()) return std::monostate{};
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) {
    // Values above INT64_MAX don't fit the integer cell and become doubles, which may round them.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return static_cast<double>(v.get<std::uint64_t>());
    }
    return v.get<std::int64_t>();
  }
  if (v.is_number_float()) return v.get<double>();
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

std::optional<double> cell_number(const Cell& c) {
  if (auto* i = std::get_if<std::int64_t>(&c)) return static_cast<double>(*i);
  if (auto* d = std::get_if<double>(&c)) return *d;
  return std::nullopt;
}

// The resize keeps the column as long as the index, padding with nulls or cutting the excess. On a
// table whose index is still empty it discards all the values, so the index has to be filled
// first.
void Table::set_column(std::string label, std::vector<Cell> values) {
  values.resize(rows());
  if (auto pos = column_position(label)) {
    data[*pos] = std::move(values);
    return;
  }
  columns.push_back(std::move(label));
  data.push_back(std::move(values));
}

// The pointer refers into this table's data and is invalidated when columns are added or removed.
const std::vector<Cell>* Table::column(std::string_view label) const {
  auto pos = column_position(label);
  return pos ? &data[*pos] : nullptr;
}

// The first match wins, which matters when renaming has produced duplicate labels.
std::optional<std::size_t> Table::column_position(std::string_view label) const {
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i] == label) return i;
  }
  return std::nullopt;
}

Table Table::reset_index() const {
  Table out;
  out.index = range_index(rows());
  // The new table's index name stays unset. If a column already has this label, both are kept and
  // a lookup by label finds the former index.
  out.columns.push_back(index_name.value_or("index"));
  out.data.push_back(index);
  out.columns.insert(out.columns.end(), columns.begin(), columns.end());
  out.data.insert(out.data.end(), data.begin(), data.end());
  return out;
}

Table Table::drop_index() const {
  Table out = *this;
  out.index_name.reset();
  out.index = range_index(rows());
  return out;
}

Table Table::rename_columns(const std::function<std::string(const std::string&)>& fn) const {
  Table out = *this;
  for (auto& c : out.columns) c = fn(c);
  return out;
}

Table Table::drop_column(std::string_view label) const {
  Table out = *this;
  if (auto pos = out.column_position(label)) {
    // Label and cells are erased at the same position so that columns and data stay parallel. Only
    // the first column of that label goes.
    out.columns.erase(out.columns.begin() + static_cast<std::ptrdiff_t>(*pos));
    out.data.erase(out.data.begin() + static_cast<std::ptrdiff_t>(*pos));
  }
  return out;
}

// Row numbers may repeat or come in any order, and one past the end throws std::out_of_range. The
// original index labels travel with their rows.
Table Table::take(const std::vector<std::size_t>& rows_wanted) const {
  Table out;
  out.index_name = index_name;
  out.columns = columns;
  out.data.resize(columns.size());
  for (std::size_t r : rows_wanted) {
    out.index.push_back(index.at(r));
    for (std::size_t c = 0; c < columns.size(); ++c) out.data[c].push_back(data[c].at(r));
  }
  return out;
}

Table Table::head(std::int64_t n) const {
  auto total = static_cast<std::int64_t>(rows());
  // With 5 rows, n = 2 gives 2, n = -2 gives 3, and n = -9 is clamped to 0.
  std::int64_t count = n >= 0 ? std::min(n, total) : std::max<std::int64_t>(0, total + n);
  std::vector<std::size_t> sel(static_cast<std::size_t>(count));
  std::iota(sel.begin(), sel.end(), std::size_t{0});
  return take(sel);
}

Table Table::tail(std::int64_t n) const {
  auto total = static_cast<std::int64_t>(rows());
  std::int64_t count = n >= 0 ? std::min(n, total) : std::max<std::int64_t>(0, total + n);
  std::vector<std::size_t> sel(static_cast<std::size_t>(count));
  // Starts at the first kept row: with 5 rows, n = 2 selects 3 and 4, and n = -2 selects 2, 3 and
  // 4.
  std::iota(sel.begin(), sel.end(), static_cast<std::size_t>(total - count));
  return take(sel);
}

Table Table::sort_by(const std::vector<std::string>& labels, bool ascending) const {
  std::vector<const std::vector<Cell>*> keys;
  for (const auto& l : labels) {
    if (const auto* col = column(l)) keys.push_back(col);
  }
  std::vector<std::size_t> order(rows());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Row numbers are sorted instead of cells, so the key pointers stay valid throughout. Later keys
  // decide only when earlier ones tie, and with no known label every pair ties and the order is
  // unchanged.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    for (const auto* col : keys) {
      const Cell& x = (*col)[a];
      const Cell& y = (*col)[b];
      bool nx = sortable_null(x), ny = sortable_null(y);
      if (nx || ny) {
        if (nx && ny) continue;
        // Exactly one cell is null here, so x goes first just when y is the null one.
        return ny;  // nulls last, whatever the direction
      }
      int c = compare_cells(x, y);
      if (c == 0) continue;
      return ascending ? c < 0 : c > 0;
    }
    return false;
  });
  return take(order);
}

Table Table::from_records(const std::vector<Json>& records) {
  Table out;
  // The full set of columns is gathered before any row is filled, so early records also get nulls
  // for keys that first appear later: {a:1} and {b:2} give the rows (1, null) and (null, 2).
  for (const auto& rec : records) {
    if (!rec.is_object()) continue;
    for (auto it = rec.begin(); it != rec.end(); ++it) {
      if (!out.column_position(it.key())) {
        out.columns.push_back(it.key());
        out.data.emplace_back();
      }
    }
  }
  std::size_t n = 0;
  for (const auto& rec : records) {
    if (!rec.is_object()) continue;
    for (std::size_t c = 0; c < out.columns.size(); ++c) {
      auto it = rec.find(out.columns[c]);
      out.data[c].push_back(it == rec.end() ? Cell{} : cell_from_json(*it));
    }
    // Counts only the objects, matching the cells pushed to each column, so skipped records leave
    // no gap in the numbering.
    ++n;
  }
  out.index = range_index(n);
  return out;
}

}  // namespace priceloom::yahoo
