#pragma once
// The small table the Yahoo client hands out: an ordered index with an optional name,
// labelled columns and cells of null, bool, int, double, text or timestamp. Column-major,
// value semantics; every operation returns a new table.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/clock.h"
#include "platform/json.h"

namespace priceloom::yahoo {

// An instant with the UTC offset it is read at (the exchange's offset on that date), or
// without one (a zone-less label such as a statement's period end).
struct Timestamp {
  Instant at{};
  std::optional<int> offset_seconds;  // nullopt: zone-less
  const date::time_zone* zone = nullptr;  // the zone the offset was read in, when known

  // ISO 8601: 2024-03-14T00:00:00-04:00; fractional seconds only when not zero
  std::string iso() const;
  // the table's text form: 2024-03-14 00:00:00-04:00 (zone-less: 2024-03-14 00:00:00)
  std::string str() const;
  // the wall-clock date at the offset (UTC when zone-less)
  Day local_day() const;
  bool operator==(const Timestamp&) const = default;

  // the instant read in a zone (offset in force at that instant)
  static Timestamp in_zone(Instant at, const date::time_zone* zone);
};

using Cell = std::variant<std::monostate, bool, std::int64_t, double, std::string, Timestamp>;

bool is_null(const Cell& c);
// the cell as a JSON value: timestamps as ISO text, NaN and infinities as null
Json cell_to_json(const Cell& c);
// a JSON scalar as a cell (null, bool, integer, number, text; other shapes as their JSON text)
Cell cell_from_json(const Json& v);
// numeric value of an int or double cell
std::optional<double> cell_number(const Cell& c);

class Table {
 public:
  Table() = default;

  // index and columns
  std::optional<std::string> index_name;
  std::vector<Cell> index;               // one label per row
  std::vector<std::string> columns;      // labels in order
  std::vector<std::vector<Cell>> data;   // data[column][row]

  std::size_t rows() const { return index.size(); }
  // no rows or no columns
  bool empty() const { return index.empty() || columns.empty(); }

  // Appends a column (replaces one of the same label in place). `values` must have rows() cells.
  void set_column(std::string label, std::vector<Cell> values);
  // nullptr when there is no column of that label
  const std::vector<Cell>* column(std::string_view label) const;
  std::optional<std::size_t> column_position(std::string_view label) const;
  const Cell& at(std::size_t row, std::size_t col) const { return data[col][row]; }

  // The index becomes the first column, under its name ("index" when unnamed); rows are then
  // numbered 0..n-1 with no index name.
  Table reset_index() const;
  // Rows numbered 0..n-1, the old labels dropped.
  Table drop_index() const;
  // Column labels rewritten by `fn`.
  Table rename_columns(const std::function<std::string(const std::string&)>& fn) const;
  Table drop_column(std::string_view label) const;
  // head(n) / tail(n) with pandas' meaning: n < 0 leaves out |n| rows at the other end.
  Table head(std::int64_t n) const;
  Table tail(std::int64_t n) const;
  // Rows reordered by the given columns, ascending or descending, stable, nulls last;
  // unknown labels are ignored. Numbers compare with numbers, texts with texts, timestamps by instant.
  Table sort_by(const std::vector<std::string>& labels, bool ascending = true) const;
  // Selected rows, in the given order.
  Table take(const std::vector<std::size_t>& rows) const;

  // A table from records (JSON objects): columns in first-seen key order, missing keys null,
  // rows numbered 0..n-1.
  static Table from_records(const std::vector<Json>& records);

  bool operator==(const Table&) const = default;
};

}  // namespace priceloom::yahoo
