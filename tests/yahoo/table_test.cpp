/*
 * Checks the table type's row slicing, sorting, column and index handling, and the text and JSON
 * forms of timestamps. The slicing cases build a one-column table of consecutive integers and read
 * the surviving rows back as a plain vector, so row order is compared along with content. The
 * other cases build their records inline.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "yahoo/table.h"

namespace priceloom::yahoo {
namespace {

Table numbers(int n) {
  std::vector<Json> recs;
  for (int i = 0; i < n; ++i) recs.push_back(Json{{"v", i}});
  return Table::from_records(recs);
}

// The column must exist and hold only 64-bit integers: the lookup result is dereferenced
// unchecked, and std::get throws on any other cell type, null included.
std::vector<std::int64_t> values(const Table& t, std::string_view col = "v") {
  std::vector<std::int64_t> out;
  for (const auto& c : *t.column(col)) out.push_back(std::get<std::int64_t>(c));
  return out;
}

TEST(YahooTable, HeadAndTailWithPandasCounts) {
  struct Case {
    std::int64_t n;
    std::vector<std::int64_t> head, tail;
  };
  // A negative count leaves rows out instead of taking them: with five rows, -2 makes head drop
  // the last two and tail the first two. Counts past either end clamp to the whole table or to
  // nothing.
  const Case cases[] = {
      {2, {0, 1}, {3, 4}},
      {0, {}, {}},
      {-2, {0, 1, 2}, {2, 3, 4}},
      {9, {0, 1, 2, 3, 4}, {0, 1, 2, 3, 4}},
      {-9, {}, {}},
  };
  Table t = numbers(5);
  for (const auto& c : cases) {
    EXPECT_EQ(values(t.head(c.n)), c.head) << c.n;
    EXPECT_EQ(values(t.tail(c.n)), c.tail) << c.n;
  }
}

TEST(YahooTable, StableSortWithNullsLast) {
  Table t = Table::from_records({Json{{"k", 2}, {"id", 0}}, Json{{"k", nullptr}, {"id", 1}}, Json{{"k", 1.5}, {"id", 2}},
                                 Json{{"k", 2}, {"id", 3}}, Json{{"id", 4}}});
  EXPECT_EQ(values(t.sort_by({"k"}), "id"), (std::vector<std::int64_t>{2, 0, 3, 1, 4}));
  // Descending order keeps ties in input order (0 before 3) and still puts nulls last. A missing
  // key, as in id 4, sorts like an explicit null.
  EXPECT_EQ(values(t.sort_by({"k"}, false), "id"), (std::vector<std::int64_t>{0, 3, 2, 1, 4}));
  // The second key breaks ties among null k cells too, hence 4 before 1.
  EXPECT_EQ(values(t.sort_by({"k", "id"}, false), "id"), (std::vector<std::int64_t>{3, 0, 2, 4, 1}));
}

TEST(YahooTable, RecordsIndexAndColumns) {
  Table t = Table::from_records({Json{{"a", 1}, {"b", "x"}}, Json{{"c", true}, {"a", 2.5}}});
  EXPECT_EQ(t.columns, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(is_null((*t.column("b"))[1]));
  EXPECT_EQ(std::get<double>((*t.column("a"))[1]), 2.5);
  EXPECT_EQ(std::get<std::int64_t>(t.index[1]), 1);

  t.index_name = "Date";
  Table r = t.reset_index();
  EXPECT_EQ(r.columns.front(), "Date");
  EXPECT_FALSE(r.index_name);
  // Without an index name, the restored column falls back to "index".
  t.index_name.reset();
  EXPECT_EQ(t.reset_index().columns.front(), "index");
  EXPECT_EQ(t.drop_column("b").columns, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(t.rename_columns([](const std::string& s) { return s + "!"; }).columns.front(), "a!");
  EXPECT_TRUE(Table().empty());
  EXPECT_TRUE(Table::from_records({}).empty());
}

TEST(YahooTable, TimestampTexts) {
  using namespace std::chrono;
  Instant t{date::sys_days{date::year{2024} / 3 / 11} + hours{13} + minutes{30}};
  Timestamp ny = Timestamp::in_zone(t, date::locate_zone("America/New_York"));
  EXPECT_EQ(ny.iso(), "2024-03-11T09:30:00-04:00");
  EXPECT_EQ(ny.str(), "2024-03-11 09:30:00-04:00");
  // Seven days earlier falls before the 10 March 2024 clock change, so 13:30 UTC reads 08:30 at
  // -05:00, not 09:30 at -04:00.
  Timestamp winter = Timestamp::in_zone(t - days{7}, date::locate_zone("America/New_York"));
  EXPECT_EQ(winter.iso(), "2024-03-04T08:30:00-05:00");
  Timestamp kolkata = Timestamp::in_zone(t + Micros{250000}, date::locate_zone("Asia/Kolkata"));
  EXPECT_EQ(kolkata.iso(), "2024-03-11T19:00:00.250000+05:30");
  Timestamp naive{Instant{date::sys_days{date::year{2024} / 9 / 30}}, std::nullopt};
  EXPECT_EQ(naive.str(), "2024-09-30 00:00:00");
  EXPECT_EQ(cell_to_json(Cell{naive}), "2024-09-30T00:00:00");
  // JSON has no NaN or infinity, so both become null.
  EXPECT_TRUE(cell_to_json(Cell{std::nan("")}).is_null());
  EXPECT_TRUE(cell_to_json(Cell{-INFINITY}).is_null());
}

}  // namespace
}  // namespace priceloom::yahoo
