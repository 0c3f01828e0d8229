// The HTTP client's research roles: which Yahoo answer serves each role, and how it is read
// into the client's tables and objects.
#include <libxml/HTMLparser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <map>
#include <set>
#include <tuple>

#include "platform/clock.h"
#include "platform/libxml_init.h"
#include "platform/pyjson.h"
#include "platform/pytext.h"
#include "platform/read_meter.h"
#include "platform/regex.h"
#include "yahoo/client.h"

namespace priceloom::yahoo {
namespace {

// {raw, fmt} -> raw, at every depth; other values as they are
Json raw(const Json& v) {
  // Depth-first copy that unwraps as it goes. An object counts as a wrapper if it holds "raw"
  // beside "fmt" or "longFmt", or holds nothing else: {"raw": 1.5, "fmt": "1.50"} becomes 1.5. An
  // object with "raw" and unrelated keys stays an object, its members unwrapped in turn. An empty
  // {} comes back as {}, which raw_at and cell_of then turn into null.
  if (v.is_object()) {
    if (v.contains("raw") && (v.contains("fmt") || v.contains("longFmt") || v.size() == 1)) return v["raw"];
    Json out = Json::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = raw(it.value());
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(raw(e));
    return out;
  }
  return v;
}

// Looks up one key and unwraps it. A missing key and an empty {} both come back as null, so
// callers that copy a fixed list of keys can assign the result without checking first.
Json raw_at(const Json& obj, std::string_view key) {
  const Json* v = json_at(obj, {key});
  if (!v) return nullptr;
  Json r = raw(*v);
  if (r.is_object() && r.empty()) return nullptr;  // {} stands for "no value"
  return r;
}

// The table-side twin of raw_at: unwraps the value, and makes {} a null cell before cell_from_json
// sees it as an object.
Cell cell_of(const Json& v) {
  Json r = raw(v);
  if (r.is_object() && r.empty()) return std::monostate{};
  return cell_from_json(r);
}

std::string epoch_text(std::int64_t secs) { return std::to_string(secs); }

std::int64_t epoch_of(date::sys_days d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d.time_since_epoch()).count();
}

// A date given as epoch seconds (or {raw}) as a zone-less timestamp of that UTC date and time.
Cell naive_stamp(const Json& v) {
  // Unwraps first, so {raw, fmt} dates and plain epoch numbers take the same path. The missing
  // offset (nullopt) is what marks the stamp as zone-less; utc_stamp passes 0 instead.
  Json r = raw(v);
  if (r.is_number() && !r.is_boolean()) {
    double secs = r.get<double>();
    // The bound has to come before the duration_cast: turning a non-finite or far too large double
    // into an integer count is undefined behaviour. Such a value becomes a null cell.
    if (!std::isfinite(secs) || std::fabs(secs) > 253402300799.0) return std::monostate{};
    return Timestamp{Instant{std::chrono::duration_cast<Micros>(std::chrono::duration<double>(secs))}, std::nullopt};
  }
  if (r.is_string()) {
    // Just the first ten characters are read as a day, so "2025-10-30T12:00:00" becomes 2025-10-30
    // at midnight and its time of day is dropped. Text that does not start with a day is kept
    // whole as a text cell.
    if (auto d = parse_iso_day(pytext::slice(r.get<std::string>(), 0, 10))) {
      return Timestamp{Instant{date::sys_days{*d}}, std::nullopt};
    }
    return r.get<std::string>();
  }
  return std::monostate{};
}

// An instant in UTC, tz-aware.
Cell utc_stamp(const Json& v) {
  // Same number handling as naive_stamp, but a string is not tried as a date: whatever is not a
  // number becomes null, so a column filled from here holds stamps and nulls and no text.
  Json r = raw(v);
  if (!r.is_number() || r.is_boolean()) return std::monostate{};
  double secs = r.get<double>();
  if (!std::isfinite(secs) || std::fabs(secs) > 253402300799.0) return std::monostate{};
  return Timestamp{Instant{std::chrono::duration_cast<Micros>(std::chrono::duration<double>(secs))}, 0};
}

// A table of records: `columns` (label, source key) first, rows numbered.
Table records_table(const Json* list, const std::vector<std::pair<std::string, std::string>>& columns,
                    const std::set<std::string>& stamp_keys = {}) {
  // Gathers cells column by column, then hands each column to the table under its label. Keys in
  // stamp_keys are read as dates by naive_stamp, the others by cell_of. Callers that replace the
  // numbered index afterwards must walk the same list with the same is_object test, or their index
  // would not line up with these rows.
  Table t;
  if (!list || !list->is_array()) return t;
  std::vector<std::vector<Cell>> data(columns.size());
  std::int64_t n = 0;
  for (const auto& rec : *list) {
    // Entries that are not objects are skipped without using up a row number, so the index runs 0,
    // 1, 2 with no gaps.
    if (!rec.is_object()) continue;
    for (std::size_t c = 0; c < columns.size(); ++c) {
      const std::string& key = columns[c].second;
      const Json* v = json_at(rec, {key});
      // A missing key still adds a null cell. Without it the columns would end up with different
      // lengths and later values would slide up into the wrong row.
      data[c].push_back(!v ? Cell{} : (stamp_keys.count(key) ? naive_stamp(*v) : cell_of(*v)));
    }
    t.index.emplace_back(n++);
  }
  // With no usable record the result has no columns either, so an empty list and a list of
  // non-objects look the same to callers testing t.empty().
  if (n == 0) return Table{};
  for (std::size_t c = 0; c < columns.size(); ++c) t.set_column(columns[c].first, std::move(data[c]));
  return t;
}

// ---- the earnings calendar page ----

std::string node_text(xmlNode* n) {
  // Joins the text found at every depth below n in document order, so "<td><b>1</b>.25</td>" reads
  // "1.25". Comments and other node kinds add nothing, and a null node gives "".
  std::string out;
  for (xmlNode* c = n ? n->children : nullptr; c; c = c->next) {
    if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) {
      if (c->content) out += reinterpret_cast<const char*>(c->content);
    } else if (c->type == XML_ELEMENT_NODE) {
      out += node_text(c);
    }
  }
  return out;
}

// The name comparison is exact and expects lower case, which is how libxml2's HTML parser stores
// element names. A null n is allowed and gives false.
bool is_element(xmlNode* n, const char* name) {
  return n && n->type == XML_ELEMENT_NODE && n->name &&
         std::string_view(reinterpret_cast<const char*>(n->name)) == name;
}

// Searches n, its subtree, then its following siblings, so the match returned is the first in
// document order. Since siblings are included, pass node->children to stay inside one node.
xmlNode* find_first(xmlNode* n, const char* name) {
  for (; n; n = n->next) {
    if (is_element(n, name)) return n;
    if (xmlNode* inner = find_first(n->children, name)) return inner;
  }
  return nullptr;
}

// Appends matches in document order. Because a match is not entered, rows of a table nested inside
// a cell do not mix with the outer table's rows. Rows wrapped in thead or tbody are still found,
// as non-matching elements are descended into.
void collect(xmlNode* n, const char* name, std::vector<xmlNode*>& out) {
  for (; n; n = n->next) {
    if (is_element(n, name)) {
      out.push_back(n);
      continue;  // no nested rows
    }
    collect(n->children, name, out);
  }
}

// Takes the direct td and th children, so a cell's position in the result is its column number.
// Empty cells are kept as "" for that reason; dropping them would shift the columns that follow.
std::vector<std::string> row_cells(xmlNode* tr) {
  std::vector<std::string> cells;
  for (xmlNode* c = tr->children; c; c = c->next) {
    if (is_element(c, "td") || is_element(c, "th")) cells.push_back(pytext::strip(node_text(c)));
  }
  return cells;
}

// Keys are the lower-case three-letter forms, plus "sept" as the one four-letter form.
// earnings_stamp shortens longer names to fit these keys.
const std::map<std::string, int, std::less<>>& month_numbers() {
  static const std::map<std::string, int, std::less<>> m{
      {"jan", 1}, {"feb", 2}, {"mar", 3}, {"apr", 4}, {"may", 5},  {"jun", 6},  {"jul", 7},  {"aug", 8},
      {"sep", 9}, {"sept", 9}, {"oct", 10}, {"nov", 11}, {"dec", 12}};
  return m;
}

// "October 30, 2025 at 4 PM EDT", "Oct 30, 2025, 4:30 PM EST", "Oct 30, 2025"
Cell earnings_stamp(const std::string& text) {
  // Groups: 1 month, 2 day, 3 year, 4 hour, 5 minutes, 6 AM/PM, 7 zone. The whole time part is
  // optional, but once an hour is there AM or PM must follow. The pattern is anchored at both
  // ends, so text with anything left over does not match and gives a null cell, which
  // earnings_page_to_table replaces with the original text.
  static const Regex re(
      R"(^([A-Za-z]+)\.?\s+(\d{1,2}),?\s+(\d{4})(?:\s*(?:,|\bat\b)?\s*(\d{1,2})(?::(\d{2}))?\s*([AaPp][Mm])\s*([A-Za-z]{1,5})?)?\s*$)");
  auto m = re.search(text);
  if (!m) return std::monostate{};
  std::string mon = pytext::lower(m->str(1));
  const auto& months = month_numbers();
  // Names longer than three letters are cut to three, so "october" looks up "oct" and "september"
  // looks up "sep". "sept" is left whole since the map has it as a key.
  auto it = months.find(mon.size() > 3 && mon != "sept" ? mon.substr(0, 3) : mon);
  if (it == months.end()) return std::monostate{};
  date::year_month_day ymd{date::year{std::stoi(m->str(3))}, date::month{static_cast<unsigned>(it->second)},
                           date::day{static_cast<unsigned>(std::stoi(m->str(2)))}};
  // The pattern lets through days such as February 30 or 45; the calendar check turns them into
  // null before any time arithmetic.
  if (!ymd.ok()) return std::monostate{};
  int hour = 0, minute = 0;
  if (!m->str(4).empty()) {
    // The modulo handles the two twelves of the 12-hour clock: 12 AM gives 0, 12 PM gives 0 + 12 =
    // 12, and 4 PM gives 4 + 12 = 16.
    hour = std::stoi(m->str(4)) % 12;
    if (pytext::lower(m->str(6)) == "pm") hour += 12;
    if (!m->str(5).empty()) minute = std::stoi(m->str(5));
  }
  std::string zone = pytext::upper(m->str(7));
  // Wall-clock time not yet tied to a zone. Below, UTC and GMT texts use the same figures directly
  // with offset 0; the rest goes through New York's rules, so the date decides between summer and
  // winter time and the letters EDT or EST do not. October 30, 2025 at 4 PM becomes 20:00 UTC.
  // Passing choose::earliest matters: without it to_sys throws for an hour that the clock change
  // repeats or skips.
  auto local = date::local_days{ymd} + std::chrono::hours{hour} + std::chrono::minutes{minute};
  if (zone == "UTC" || zone == "GMT") {
    return Timestamp{date::floor<Micros>(date::sys_days{ymd} + std::chrono::hours{hour} + std::chrono::minutes{minute}), 0};
  }
  // the page names US times (EDT, EST, ET); a time without a zone is New York's too
  Instant at = date::floor<Micros>(et_zone()->to_sys(local, date::choose::earliest));
  return Timestamp::in_zone(at, et_zone());
}

// Reads a figure as the page prints it: "1,234.5" gives 1234.5 and "+5.2" gives 5.2. The page's
// placeholders and unreadable text become null.
Cell page_number(const std::string& text) {
  std::string t = pytext::replace_all(pytext::strip(text), ",", "");
  if (t.empty() || t == "-" || t == "--" || t == "N/A") return std::monostate{};
  if (!t.empty() && t.front() == '+') t.erase(0, 1);
  try {
    std::size_t used = 0;
    double d = std::stod(t, &used);
    // stod stops quietly at the first character it cannot use, so "12abc" would read as 12.
    // Requiring the whole text to be used turns it into null instead.
    if (used != t.size()) return std::monostate{};
    return d;
  } catch (const std::exception&) {
    return std::monostate{};
  }
}

// ---- screener query as the screener reads it ----

Json screener_node(const Json& node) {
  // Rewrites the tree from the leaves up into a new one; the request's own query is left
  // untouched. Values that are not objects pass through as they are.
  if (!node.is_object()) return node;
  std::string op = pytext::lower(node.value("operator", std::string()));
  const Json operands = node.value("operands", Json::array());
  // "is-in" is spelled out as an OR of equalities, with operand 0 as the field: ["exchange",
  // "NMS", "NYQ"] becomes OR(EQ(exchange, NMS), EQ(exchange, NYQ)). With a field but no values,
  // the OR has no operands.
  if (op == "is-in" && operands.is_array() && !operands.empty()) {
    Json ors = Json::array();
    for (std::size_t i = 1; i < operands.size(); ++i) {
      ors.push_back(Json{{"operator", "EQ"}, {"operands", Json::array({operands[0], operands[i]})}});
    }
    return Json{{"operator", "OR"}, {"operands", ors}};
  }
  Json out_operands = Json::array();
  // Object operands are nested conditions and get the same rewrite, so an "is-in" inside an "and"
  // is expanded too. Field names and numbers are copied unchanged; only the operator is
  // upper-cased.
  for (const auto& o : operands) out_operands.push_back(o.is_object() ? screener_node(o) : o);
  return Json{{"operator", pytext::upper(op)}, {"operands", out_operands}};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// pure readers

Table earnings_page_to_table(std::string_view html) {
  // Works in stages: parse the page, take its first table, locate the wanted columns by header
  // text, then read the remaining rows. A stage that finds nothing returns an empty table and does
  // not throw.
  Table out;
  if (html.empty()) return out;
  // The recover flag lets libxml2 build a tree from broken markup, and NONET keeps the parser from
  // fetching anything over the network. The node pointers held in table and rows point into this
  // page's tree, so they must not be used after page is gone.
  const XmlDocument page =
      read_html(html, "UTF-8", HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET);
  if (!page.doc()) return out;
  xmlNode* table = find_first(page.root(), "table");
  if (!table) return out;
  // what is read out of the tree is metered as the tree was
  http::ReadMeter built(html.size());
  std::vector<xmlNode*> rows;
  collect(table->children, "tr", rows);
  built.add(rows.size() * sizeof(xmlNode*));
  if (rows.empty()) return out;
  // The first row is taken as the header whether its cells are th or td; the data loop starts at
  // row 1 to match.
  std::vector<std::string> header = row_cells(rows.front());
  std::optional<std::size_t> date_col, est_col, rep_col, sur_col;
  for (std::size_t i = 0; i < header.size(); ++i) {
    // Headers are compared without blanks and in lower case, so "Surprise (%)" and "Surprise(%)"
    // find the same column. Their order on the page does not matter.
    std::string h = pytext::replace_all(header[i], " ", "");
    std::string lh = pytext::lower(h);
    if (lh == "earningsdate") date_col = i;
    else if (lh == "epsestimate") est_col = i;
    else if (lh == "reportedeps") rep_col = i;
    else if (lh == "surprise(%)") sur_col = i;
  }
  // The date is the one column that must exist, since it becomes the index. If another column is
  // missing, its values are filled with null.
  if (!date_col) return out;
  std::vector<Cell> est, rep, sur;
  // Gives "" for a column the page lacks and for a row shorter than the header. page_number turns
  // that into null, so short rows are kept.
  auto get = [](const std::vector<std::string>& cells, std::optional<std::size_t> i) -> std::string {
    return i && *i < cells.size() ? cells[*i] : std::string();
  };
  for (std::size_t r = 1; r < rows.size(); ++r) {
    std::vector<std::string> cells = row_cells(rows[r]);
    std::string when = get(cells, date_col);
    // Rows without a date are left out before anything is pushed, which keeps the index and the
    // three value columns the same length.
    if (when.empty() || when == "-") continue;
    // the four cells of the row, a date kept as its text included
    built.add(4 * 2 * sizeof(Cell) + when.size());
    Cell stamp = earnings_stamp(when);
    // A date that earnings_stamp cannot read stays in the index as its text, so the row and its
    // figures are not lost. Code using this index must expect both stamps and strings.
    out.index.push_back(is_null(stamp) ? Cell{when} : stamp);
    est.push_back(page_number(get(cells, est_col)));
    rep.push_back(page_number(get(cells, rep_col)));
    sur.push_back(page_number(get(cells, sur_col)));
  }
  if (out.index.empty()) return Table{};
  out.index_name = "Earnings Date";
  out.set_column("EPS Estimate", std::move(est));
  out.set_column("Reported EPS", std::move(rep));
  out.set_column("Surprise(%)", std::move(sur));
  return out;
}

// The key of a line item is its label without spaces: "Diluted EPS" gives "DilutedEPS".
// HttpClient::statement puts "annual" or "quarterly" before the key to name the series it
// requests, and timeseries_to_statement takes that prefix off again to find the label. A new label
// must therefore spell the key exactly, letter case included. The order here is the row order of
// the statement.
const std::vector<std::pair<std::string, std::string>>& statement_items(Statement kind) {
  auto make = [](std::initializer_list<const char*> labels) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const char* l : labels) out.emplace_back(l, pytext::replace_all(l, " ", ""));
    return out;
  };
  // The three lists are built once and live until the program ends, so the returned reference
  // stays valid for callers that keep it.
  static const auto income = make({"Total Revenue", "Cost Of Revenue", "Gross Profit", "Operating Income",
                                   "Operating Expense", "Research And Development", "EBITDA", "EBIT", "Net Income",
                                   "Diluted EPS", "Basic EPS", "Interest Expense", "Tax Provision"});
  static const auto balance = make({"Total Assets", "Total Liabilities Net Minority Interest", "Stockholders Equity",
                                    "Total Debt", "Net Debt", "Cash And Cash Equivalents", "Working Capital",
                                    "Ordinary Shares Number", "Total Capitalization", "Retained Earnings"});
  static const auto cash = make({"Operating Cash Flow", "Investing Cash Flow", "Financing Cash Flow", "Free Cash Flow",
                                 "Capital Expenditure", "Repurchase Of Capital Stock", "Cash Dividends Paid",
                                 "Changes In Cash", "End Cash Position"});
  switch (kind) {
    case Statement::Income: return income;
    case Statement::Balance: return balance;
    case Statement::CashFlow: return cash;
  }
  return income;
}

// Two passes: the answer is first sorted into by_key and periods, then laid out in the order of
// items. The layout has to wait, because the set of period columns is known only after each series
// has been read.
Table timeseries_to_statement(const Json& answer, std::string_view prefix,
                              const std::vector<std::pair<std::string, std::string>>& items) {
  // key -> (period end -> value)
  std::map<std::string, std::map<std::string, double>> by_key;
  std::set<std::string> periods;
  if (const Json* results = json_at(answer, {"timeseries", "result"}); results && results->is_array()) {
    for (const auto& r : *results) {
      if (!r.is_object()) continue;
      for (auto it = r.begin(); it != r.end(); ++it) {
        // A result mixes its series with descriptive members; "meta" and "timestamp" are skipped
        // by name, and members that are not arrays hold no series.
        if (it.key() == "meta" || it.key() == "timestamp" || !it->is_array()) continue;
        if (!pytext::starts_with(it.key(), prefix)) continue;
        // With the prefix "annual", "annualTotalRevenue" is filed under "TotalRevenue", the form
        // of the keys in items.
        std::string key = it.key().substr(prefix.size());
        for (const auto& e : *it) {
          if (!e.is_object()) continue;
          const Json* day = json_at(e, {"asOfDate"});
          const Json* value = json_at(e, {"reportedValue", "raw"});
          // An entry needs both a readable day and a numeric value. Checking the day matters for
          // the order too: the columns are sorted as text, which equals date order for days
          // written YYYY-MM-DD.
          if (!day || !day->is_string() || !parse_iso_day(day->get<std::string>())) continue;
          if (!value || !value->is_number() || value->is_boolean()) continue;
          // If a key and day turn up twice in the answer, the later value replaces the earlier
          // one.
          by_key[key][day->get<std::string>()] = value->get<double>();
          periods.insert(day->get<std::string>());
        }
      }
    }
  }
  Table t;
  std::vector<std::string> cols(periods.rbegin(), periods.rend());  // newest first
  std::vector<std::vector<Cell>> data(cols.size());
  for (const auto& [label, key] : items) {
    auto found = by_key.find(key);
    // Line items without a single value get no row at all; an item with values for some periods
    // gets a row with nulls in the gaps.
    if (found == by_key.end() || found->second.empty()) continue;
    t.index.emplace_back(label);
    for (std::size_t c = 0; c < cols.size(); ++c) {
      auto v = found->second.find(cols[c]);
      // One cell goes into each period's column for the current row, so every column ends up as
      // long as the index.
      data[c].push_back(v == found->second.end() ? Cell{} : Cell{v->second});
    }
  }
  if (t.index.empty()) return Table{};
  // Column labels carry a midnight time, for instance "2024-12-31 00:00:00", so code that looks up
  // a period must use this full text.
  for (std::size_t c = 0; c < cols.size(); ++c) t.set_column(cols[c] + " 00:00:00", std::move(data[c]));
  return t;
}

// Reads the dividend events, sorts them, and moves each one back to the start of its local day.
// The names are set first, so an answer without dividends still gives a named, empty series.
Series chart_to_dividends(const Json& answer) {
  Series s;
  s.name = "Dividends";
  s.index_name = "Date";
  const Json* result = first_element(json_at(answer, {"chart", "result"}));
  if (!result) return s;
  const date::time_zone* zone = nullptr;
  int fixed = 0;
  if (const Json* tz = json_at(*result, {"meta", "exchangeTimezoneName"}); tz && tz->is_string()) {
    // locate_zone throws for a name the time zone database does not know. That is caught here so
    // that the series can still be built from the fixed offset read next.
    try {
      zone = date::locate_zone(tz->get<std::string>());
    } catch (const std::exception&) {
      zone = nullptr;
    }
  }
  // Used when no zone was found; if this is missing too, the offset stays 0 and days are cut in
  // UTC. A named zone is preferred because one fixed offset cannot follow summer time over years
  // of dividends.
  if (const Json* off = json_at(*result, {"meta", "gmtoffset"}); off && off->is_number_integer()) {
    fixed = off->get<int>();
  }
  const Json* divs = json_at(*result, {"events", "dividends"});
  if (!divs || !divs->is_object()) return s;
  std::vector<std::pair<std::int64_t, double>> events;
  for (auto it = divs->begin(); it != divs->end(); ++it) {
    const Json* date_v = json_at(*it, {"date"});
    const Json* amount = json_at(*it, {"amount"});
    // An event lacking a numeric date or amount is dropped as a whole, so index and values stay
    // paired.
    if (!date_v || !date_v->is_number() || !amount || !amount->is_number() || amount->is_boolean()) continue;
    events.emplace_back(date_v->get<std::int64_t>(), amount->get<double>());
  }
  // The events are members of a JSON object, whose order says nothing reliable about dates. Series
  // promises oldest first, hence the sort by time.
  std::sort(events.begin(), events.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [secs, amount] : events) {
    Instant at{std::chrono::seconds(secs)};
    Timestamp stamp = zone ? Timestamp::in_zone(at, zone) : Timestamp{at, fixed};
    // The day is taken after the shift to exchange time. An event at 02:00 UTC with an offset of
    // -18000 falls at 21:00 on the day before, and that earlier day is the one kept.
    Day day = stamp.local_day();
    Instant midnight;
    if (zone) {
      // choose::earliest keeps to_sys from throwing in zones where a clock change makes midnight
      // happen twice or not at all.
      midnight = date::floor<Micros>(zone->to_sys(date::local_days{day}, date::choose::earliest));
      stamp = Timestamp::in_zone(midnight, zone);
    } else {
      // Local midnight as an instant is UTC midnight minus the offset: with -18000 that is 05:00
      // UTC of the same day.
      midnight = Instant{date::sys_days{day}} - std::chrono::seconds(fixed);
      stamp = Timestamp{midnight, fixed};
    }
    s.index.push_back(stamp);
    s.values.push_back(amount);
  }
  return s;
}

// ---------------------------------------------------------------------------------------------
// HTTP client roles

Json HttpClient::quote_summary(const std::string& symbol, std::string_view modules) {
  // The shared request behind the estimates, analyst, holder, filing and fund roles: each names
  // its modules and gets the result object holding them.
  Session& ses = s();
  Call c;
  c.base = ses.settings().query2;
  c.path = "/v10/finance/quoteSummary/" + http::path_segment(symbol);
  // quoteType names the symbol an answer is for: without it no answer could be told to be this one's
  std::string asked(modules);
  // Names are compared whole after splitting, so a longer module name that merely contains
  // "quoteType" does not count. "financialData" becomes "financialData,quoteType"; the list
  // fund_data passes already has it and stays as it is.
  const std::vector<std::string> named = pytext::split(asked, ",");
  if (std::find(named.begin(), named.end(), "quoteType") == named.end()) asked += ",quoteType";
  c.params = {{"modules", asked},
              {"corsDomain", "finance.yahoo.com"},
              {"formatted", "false"},
              {"symbol", symbol},
              {"lang", "en-US"},
              {"region", "US"}};
  c.crumb = true;
  c.what = "quoteSummary";
  Json answer = ses.json(c);
  const Json* result =
      own_entry(result_list(answer, "quoteSummary", c.what), symbol, {"quoteType", "symbol"}, c.what);
  // Without a usable entry the caller gets {} and not null. Lookups of modules in it then find
  // nothing, and the roles end in their own empty table or object.
  return result && result->is_object() ? *result : Json::object();
}

// Unlike most roles here this one reads a web page, so it goes to the web host, asks for HTML and
// fetches text. The request covers one page of 25 rows from offset 0; further pages are not
// followed.
Table HttpClient::earnings_dates(const std::string& symbol) {
  Session& ses = s();
  Call c;
  c.base = ses.settings().web;
  c.path = "/calendar/earnings";
  c.params = {{"symbol", symbol}, {"offset", "0"}, {"size", "25"}};
  c.accept = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";
  c.what = "earnings calendar";
  return earnings_page_to_table(ses.text(c));
}

// Requests exactly the series that statement_items lists, then reads the answer with the same
// prefix and the same list, so the two sides cannot drift apart.
Table HttpClient::statement(const std::string& symbol, Statement kind, bool quarterly) {
  Session& ses = s();
  const std::string prefix = quarterly ? "quarterly" : "annual";
  const auto& items = statement_items(kind);
  std::string types;
  // Builds the comma-separated list "annualTotalRevenue,annualCostOfRevenue,..." with no leading
  // comma.
  for (const auto& [label, key] : items) types += (types.empty() ? "" : ",") + prefix + key;
  Call c;
  c.base = ses.settings().query2;
  c.path = "/ws/fundamentals-timeseries/v1/finance/timeseries/" + http::path_segment(symbol);
  // The window starts at a fixed day, 2016-12-31 (1483142400), and ends at the coming UTC
  // midnight, so a period dated today still falls inside it.
  auto today = date::floor<date::days>(clock().now());
  c.params = {{"symbol", symbol},
              {"type", types},
              {"period1", epoch_text(epoch_of(date::sys_days{date::year{2016} / 12 / 31}))},
              {"period2", epoch_text(epoch_of(today + date::days{1}))}};
  c.what = "timeseries";
  Json answer = ses.json(c);
  // timeseries_to_statement is not told the symbol and cannot tell whose figures it reads, so the
  // symbol is handed to own_series first. Keep this call ahead of the reading.
  own_series(result_list(answer, "timeseries", c.what), symbol, c.what);
  return timeseries_to_statement(answer, prefix, items);
}

// Two shapes come out of here. Growth joins four modules into one row per period; the other kinds
// turn one part of each trend entry into a row with that part's own fields as columns.
Table HttpClient::estimate(const std::string& symbol, Estimate kind) {
  const bool growth = kind == Estimate::Growth;
  Json r = quote_summary(symbol, growth ? "earningsTrend,industryTrend,sectorTrend,indexTrend" : "earningsTrend");
  const Json* trend = json_at(r, {"earningsTrend", "trend"});
  Table t;
  if (!trend || !trend->is_array()) return t;
  t.index_name = "period";
  if (growth) {
    std::vector<Cell> stock, industry, sector, index;
    // Finds another module's growth for a period by scanning its estimates and taking the first
    // match. A module without estimates, or without that period, gives null, so the stock's row
    // stands even when there is nothing to compare it with.
    auto other = [&](const char* module, const std::string& period) -> Cell {
      const Json* est = json_at(r, {module, "estimates"});
      if (!est || !est->is_array()) return std::monostate{};
      for (const auto& e : *est) {
        if (e.is_object() && e.value("period", std::string()) == period) return cell_of(e.value("growth", Json()));
      }
      return std::monostate{};
    };
    for (const auto& p : *trend) {
      // The stock's own trend decides which rows exist. Entries without a text period are skipped
      // before anything is pushed, so the index and the four columns keep equal length.
      if (!p.is_object() || !p.contains("period") || !p["period"].is_string()) continue;
      std::string period = p["period"].get<std::string>();
      t.index.emplace_back(period);
      stock.push_back(cell_of(p.value("growth", Json())));
      industry.push_back(other("industryTrend", period));
      sector.push_back(other("sectorTrend", period));
      index.push_back(other("indexTrend", period));
    }
    if (t.index.empty()) return Table{};
    t.set_column("stockTrend", std::move(stock));
    t.set_column("industryTrend", std::move(industry));
    t.set_column("sectorTrend", std::move(sector));
    t.set_column("indexTrend", std::move(index));
    return t;
  }
  // Growth has already returned above, so the last branch stands for EpsRevisions. A new Estimate
  // kind would also land there unless it gets a case of its own.
  const char* part = kind == Estimate::Earnings   ? "earningsEstimate"
                     : kind == Estimate::Revenue  ? "revenueEstimate"
                     : kind == Estimate::EpsTrend ? "epsTrend"
                                                  : "epsRevisions";
  std::vector<Json> records;
  for (const auto& p : *trend) {
    if (!p.is_object() || !p.contains("period") || !p["period"].is_string()) continue;
    // Counts rows kept, not entries seen: an entry skipped for its missing period does not use up
    // one of the four. The growth table above has no such limit.
    if (records.size() == 4) break;  // the quarter and year periods
    const Json* sub = json_at(p, {part});
    // The record is added even if the part is missing and it stays empty, because the index gets
    // its period either way and the two must match.
    Json rec = Json::object();
    if (sub && sub->is_object()) {
      for (auto it = sub->begin(); it != sub->end(); ++it) {
        // "maxAge" is left out so that it does not show up as a column among the figures.
        if (it.key() == "maxAge") continue;
        Json v = raw(it.value());
        rec[it.key()] = v.is_object() && v.empty() ? Json(nullptr) : v;
      }
    }
    t.index.emplace_back(p["period"].get<std::string>());
    records.push_back(std::move(rec));
  }
  if (records.empty()) return Table{};
  Table body = Table::from_records(records);
  if (body.columns.empty()) return Table{};
  // from_records knows nothing of the periods, so the index gathered alongside the records is put
  // in afterwards. Both were pushed in the same loop pass, so row i belongs to period i.
  body.index = t.index;
  body.index_name = t.index_name;
  return body;
}

// The result is either {} when the module is absent, or an object with all five keys, where a
// target Yahoo does not give is null. Callers can tell the two cases apart by testing for an empty
// object.
Json HttpClient::price_targets(const std::string& symbol) {
  Json r = quote_summary(symbol, "financialData");
  const Json* fd = json_at(r, {"financialData"});
  if (!fd || !fd->is_object()) return Json::object();
  Json out = Json::object();
  const std::pair<const char*, const char*> keys[] = {{"current", "currentPrice"},
                                                      {"high", "targetHighPrice"},
                                                      {"low", "targetLowPrice"},
                                                      {"mean", "targetMeanPrice"},
                                                      {"median", "targetMedianPrice"}};
  for (const auto& [name, key] : keys) out[name] = raw_at(*fd, key);
  return out;
}

// The period stays an ordinary column here and the rows are numbered, unlike the estimate tables,
// where the period is the index.
Table HttpClient::recommendations(const std::string& symbol) {
  Json r = quote_summary(symbol, "recommendationTrend");
  return records_table(json_at(r, {"recommendationTrend", "trend"}), {{"period", "period"},
                                                                     {"strongBuy", "strongBuy"},
                                                                     {"buy", "buy"},
                                                                     {"hold", "hold"},
                                                                     {"sell", "sell"},
                                                                     {"strongSell", "strongSell"}});
}

// Goes over the history three times: to collect the column names, to read the dates for the index,
// and inside records_table to read the cells.
Table HttpClient::upgrades_downgrades(const std::string& symbol) {
  Json r = quote_summary(symbol, "upgradeDowngradeHistory");
  const Json* list = json_at(r, {"upgradeDowngradeHistory", "history"});
  Table t;
  if (!list || !list->is_array()) return t;
  std::vector<std::pair<std::string, std::string>> cols{
      {"Firm", "firm"}, {"ToGrade", "toGrade"}, {"FromGrade", "fromGrade"}, {"Action", "action"}};
  // Holds the four fixed keys so that they are not added a second time, and epochGradeDate so that
  // the date appears as the index and not also as a column.
  std::set<std::string> seen{"firm", "toGrade", "fromGrade", "action", "epochGradeDate"};
  for (const auto& rec : *list) {
    if (!rec.is_object()) continue;
    for (auto it = rec.begin(); it != rec.end(); ++it) {
      // Keys beyond the fixed four become columns under their own name, in the order first met. A
      // record lacking such a key gets null there.
      if (seen.insert(it.key()).second) cols.emplace_back(it.key(), it.key());
    }
  }
  std::vector<Cell> index;
  for (const auto& rec : *list) {
    // Same is_object test as in records_table, so date i belongs to row i. A record without a date
    // still adds a null entry.
    if (rec.is_object()) index.push_back(naive_stamp(rec.value("epochGradeDate", Json())));
  }
  t = records_table(list, cols);
  if (t.empty()) return Table{};
  t.index = std::move(index);
  t.index_name = "GradeDate";
  return t;
}

namespace {
// Reads calls and puts alike. The fixed column list means fields beyond these fourteen are ignored
// and missing ones become null columns.
Table option_table(const Json* list) {
  Table t = records_table(list, {{"contractSymbol", "contractSymbol"},
                                 {"lastTradeDate", "lastTradeDate"},
                                 {"strike", "strike"},
                                 {"lastPrice", "lastPrice"},
                                 {"bid", "bid"},
                                 {"ask", "ask"},
                                 {"change", "change"},
                                 {"percentChange", "percentChange"},
                                 {"volume", "volume"},
                                 {"openInterest", "openInterest"},
                                 {"impliedVolatility", "impliedVolatility"},
                                 {"inTheMoney", "inTheMoney"},
                                 {"contractSize", "contractSize"},
                                 {"currency", "currency"}});
  // This return also protects the loop below: list may be null, and in that case records_table has
  // given an empty table.
  if (t.empty()) return t;
  std::vector<Cell> stamps;
  for (const auto& rec : *list) {
    if (rec.is_object()) stamps.push_back(utc_stamp(rec.value("lastTradeDate", Json())));
  }
  // records_table has read the trade time as a bare number. The column is set again under the same
  // label with UTC stamps, one per kept record, so its length still fits.
  t.set_column("lastTradeDate", std::move(stamps));
  return t;
}
}  // namespace

// Gives the expiries as ISO days, in the form option_chain accepts. Both use the same address;
// this one sends no date and reads just the list of expiries.
std::vector<std::string> HttpClient::option_expirations(const std::string& symbol) {
  Session& ses = s();
  Call c;
  c.base = ses.settings().query2;
  c.path = "/v7/finance/options/" + http::path_segment(symbol);
  c.crumb = true;
  c.what = "options";
  Json answer = ses.json(c);
  std::vector<std::string> out;
  const Json* result =
      own_entry(result_list(answer, "optionChain", c.what), symbol, {"underlyingSymbol"}, c.what);
  const Json* dates = result ? json_at(*result, {"expirationDates"}) : nullptr;
  if (!dates || !dates->is_array()) return out;
  for (const auto& d : *dates) {
    if (!d.is_number_integer()) continue;
    // Epoch seconds are floored to their UTC day: 1761868800 gives "2025-10-31". option_chain
    // turns that text back into the same number, so the two conversions must stay in UTC.
    out.push_back(format_iso_day(Day{date::floor<date::days>(date::sys_seconds{std::chrono::seconds(d.get<std::int64_t>())})}));
  }
  return out;
}

OptionChain HttpClient::option_chain(const std::string& symbol, const std::string& expiration) {
  Session& ses = s();
  Call c;
  c.base = ses.settings().query2;
  c.path = "/v7/finance/options/" + http::path_segment(symbol);
  // Text that is no ISO day sends no date at all and raises no error; the choice of expiry is then
  // left to Yahoo. For "2025-10-31" the parameter is 1761868800.
  if (auto day = parse_iso_day(expiration)) c.params = {{"date", epoch_text(epoch_of(date::sys_days{*day}))}};
  c.crumb = true;
  c.what = "options";
  Json answer = ses.json(c);
  OptionChain chain;
  const Json* result =
      own_entry(result_list(answer, "optionChain", c.what), symbol, {"underlyingSymbol"}, c.what);
  // Only the first entry of "options" is read. If it is absent, both tables of the chain stay
  // empty.
  const Json* opts = result ? first_element(json_at(*result, {"options"})) : nullptr;
  if (!opts) return chain;
  chain.calls = option_table(json_at(*opts, {"calls"}));
  chain.puts = option_table(json_at(*opts, {"puts"}));
  return chain;
}

Series HttpClient::dividends(const std::string& symbol) {
  Session& ses = s();
  Call c;
  c.base = ses.settings().query2;
  c.path = "/v8/finance/chart/" + http::path_segment(symbol);
  // the events come with their own ex-dates whatever the bar length: long bars keep the answer small
  c.params = {{"range", "max"}, {"interval", "1mo"}, {"events", "div"}};
  c.what = "chart";
  Json answer = ses.json(c);
  // The entry returned is not used: chart_to_dividends takes the first result by itself and does
  // not know the symbol, so the symbol is given to own_entry beforehand. Here it sits under
  // "meta", not under a quote type.
  own_entry(result_list(answer, "chart", c.what), symbol, {"meta", "symbol"}, c.what);
  return chart_to_dividends(answer);
}

// Each kind asks for its own module and maps it to a table. Most are lists of records;
// InsiderPurchases and Major are single objects turned into rows.
Table HttpClient::holders(const std::string& symbol, HolderTable kind) {
  switch (kind) {
    case HolderTable::InsiderTransactions: {
      Json r = quote_summary(symbol, "insiderTransactions");
      return records_table(json_at(r, {"insiderTransactions", "transactions"}),
                           {{"Shares", "shares"},
                            {"Value", "value"},
                            {"URL", "filerUrl"},
                            {"Text", "transactionText"},
                            {"Insider", "filerName"},
                            {"Position", "filerRelation"},
                            {"Transaction", "moneyText"},
                            {"Start Date", "startDate"},
                            {"Ownership", "ownership"}},
                           {"startDate"});
    }
    case HolderTable::InsiderPurchases: {
      Json r = quote_summary(symbol, "netSharePurchaseActivity");
      const Json* a = json_at(r, {"netSharePurchaseActivity"});
      if (!a || !a->is_object() || a->empty()) return Table{};
      // The period becomes part of the first column's label, for example "Insider Purchases Last
      // 6m", which is also the label used when Yahoo names no period. Code looking for this column
      // cannot rely on one fixed name.
      std::string period = a->value("period", std::string("6m"));
      // Turns one flat object into seven rows: label, key of the share figure, key of the
      // transaction count. A null third entry marks rows that have no count; their "Trans" cell is
      // null.
      const std::tuple<const char*, const char*, const char*> rows[] = {
          {"Purchases", "buyInfoShares", "buyInfoCount"},
          {"Sales", "sellInfoShares", "sellInfoCount"},
          {"Net Shares Purchased (Sold)", "netInfoShares", "netInfoCount"},
          {"Total Insider Shares Held", "totalInsiderShares", nullptr},
          {"% Net Shares Purchased (Sold)", "netPercentInsiderShares", nullptr},
          {"% Buy Shares", "buyPercentInsiderShares", nullptr},
          {"% Sell Shares", "sellPercentInsiderShares", nullptr}};
      Table t;
      std::vector<Cell> labels, shares, trans;
      std::int64_t n = 0;
      for (const auto& [label, s_key, t_key] : rows) {
        t.index.emplace_back(n++);
        labels.emplace_back(std::string(label));
        shares.push_back(cell_of(raw_at(*a, s_key)));
        trans.push_back(t_key ? cell_of(raw_at(*a, t_key)) : Cell{});
      }
      t.set_column("Insider Purchases Last " + period, std::move(labels));
      t.set_column("Shares", std::move(shares));
      t.set_column("Trans", std::move(trans));
      return t;
    }
    case HolderTable::Institutional:
    case HolderTable::MutualFund: {
      // The module name serves both as the request and as the key in the answer, so the
      // institutional and fund tables share the rest of the code.
      const char* module = kind == HolderTable::Institutional ? "institutionOwnership" : "fundOwnership";
      Json r = quote_summary(symbol, module);
      return records_table(json_at(r, {module, "ownershipList"}),
                           {{"Date Reported", "reportDate"},
                            {"Holder", "organization"},
                            {"pctHeld", "pctHeld"},
                            {"Shares", "position"},
                            {"Value", "value"},
                            {"pctChange", "pctChange"}},
                           {"reportDate"});
    }
    case HolderTable::Major: {
      Json r = quote_summary(symbol, "majorHoldersBreakdown");
      const Json* b = json_at(r, {"majorHoldersBreakdown"});
      if (!b || !b->is_object()) return Table{};
      Table t;
      std::vector<Cell> values;
      // One row per member, named by Yahoo's own key, so new figures show up without a change
      // here. "maxAge" is skipped; if nothing else is there, the table is empty.
      for (auto it = b->begin(); it != b->end(); ++it) {
        if (it.key() == "maxAge") continue;
        t.index.emplace_back(it.key());
        values.push_back(cell_of(it.value()));
      }
      if (t.index.empty()) return Table{};
      t.index_name = "Breakdown";
      t.set_column("Value", std::move(values));
      return t;
    }
    case HolderTable::InsiderRoster: {
      Json r = quote_summary(symbol, "insiderHolders");
      return records_table(json_at(r, {"insiderHolders", "holders"}),
                           {{"Name", "name"},
                            {"Position", "relation"},
                            {"URL", "url"},
                            {"Most Recent Transaction", "transactionDescription"},
                            {"Latest Transaction Date", "latestTransDate"},
                            {"Shares Owned Directly", "positionDirect"},
                            {"Position Direct Date", "positionDirectDate"}},
                           {"latestTransDate", "positionDirectDate"});
    }
  }
  // Reached only with a value outside the enumeration; the cases above all return.
  return Table{};
}

// Keeps each filing as an object, with four plain fields copied where present. A field Yahoo
// leaves out is left out here too and not set to null.
Json HttpClient::sec_filings(const std::string& symbol) {
  Json r = quote_summary(symbol, "secFilings");
  const Json* list = json_at(r, {"secFilings", "filings"});
  Json out = Json::array();
  if (!list || !list->is_array()) return out;
  for (const auto& f : *list) {
    if (!f.is_object()) continue;
    Json e = Json::object();
    for (const char* key : {"date", "type", "title", "edgarUrl"}) {
      if (f.contains(key)) e[key] = raw(f[key]);
    }
    // A list of exhibits becomes an object from type to address: [{"type": "10-K", "url": "u"}]
    // gives {"10-K": "u"}. Entries without a text type are dropped, a missing address is null, and
    // of two exhibits with the same type the later one stays. If "exhibits" is not a list, it is
    // passed on as it came.
    if (auto ex = f.find("exhibits"); ex != f.end()) {
      if (ex->is_array()) {
        Json m = Json::object();
        for (const auto& x : *ex) {
          if (x.is_object() && x.contains("type") && x["type"].is_string()) m[x["type"].get<std::string>()] = x.value("url", Json());
        }
        e["exhibits"] = std::move(m);
      } else {
        e["exhibits"] = *ex;
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

FundData HttpClient::fund_data(const std::string& symbol) {
  // One request serves all six sections and is made here, so a failed request is thrown by this
  // call and not by a section. The closures share the answer through the shared_ptr and capture by
  // value, since they run after this function has returned; capturing by reference would leave
  // them dangling.
  auto r = std::make_shared<const Json>(quote_summary(symbol, "quoteType,summaryProfile,topHoldings,fundProfile"));
  FundData f;
  f.description = [r] {
    const Json* d = json_at(*r, {"summaryProfile", "longBusinessSummary"});
    return d ? raw(*d) : Json(nullptr);
  };
  f.overview = [r] {
    const Json* p = json_at(*r, {"fundProfile"});
    Json out = Json::object();
    if (!p || !p->is_object()) return out;
    for (const char* key : {"categoryName", "family", "legalType"}) {
      // Fields that are absent stay absent. The asset classes below behave the same way, except
      // that an empty {} there becomes null through raw_at.
      if (p->contains(key)) out[key] = raw((*p)[key]);
    }
    return out;
  };
  f.asset_classes = [r] {
    const Json* h = json_at(*r, {"topHoldings"});
    Json out = Json::object();
    if (!h || !h->is_object()) return out;
    for (const char* key : {"cashPosition", "stockPosition", "bondPosition", "preferredPosition",
                            "convertiblePosition", "otherPosition"}) {
      if (h->contains(key)) out[key] = raw_at(*h, key);
    }
    return out;
  };
  f.sector_weightings = [r] {
    const Json* list = json_at(*r, {"topHoldings", "sectorWeightings"});
    Json out = Json::object();
    if (!list || !list->is_array()) return out;
    // The weightings come as a list of small objects, which are merged into one: [{"technology":
    // 0.3}, {"energy": 0.1}] becomes {"technology": 0.3, "energy": 0.1}. A sector named twice
    // keeps the later value.
    for (const auto& e : *list) {
      if (!e.is_object()) continue;
      for (auto it = e.begin(); it != e.end(); ++it) out[it.key()] = raw(it.value());
    }
    return out;
  };
  f.top_holdings = [r] {
    const Json* list = json_at(*r, {"topHoldings", "holdings"});
    Table t = records_table(list, {{"Name", "holdingName"}, {"Holding Percent", "holdingPercent"}});
    // Must stay ahead of the loop, which dereferences list: with no holdings list the pointer is
    // null and the table is empty.
    if (t.empty()) return t;
    std::vector<Cell> symbols;
    for (const auto& e : *list) {
      if (e.is_object()) symbols.push_back(cell_of(e.value("symbol", Json())));
    }
    // The row numbers give way to the holdings' symbols, collected with the same is_object test as
    // the rows. A holding without a symbol has a null index entry.
    t.index = std::move(symbols);
    t.index_name = "Symbol";
    return t;
  };
  // Takes a copy of symbol as well, because the fund's own column is named after it.
  f.fund_operations = [r, symbol] {
    const Json* own = json_at(*r, {"fundProfile", "feesExpensesInvestment"});
    const Json* cat = json_at(*r, {"fundProfile", "feesExpensesInvestmentCat"});
    // One side is enough for a table: if the fund's or the category's figures are missing, that
    // column is filled with nulls. The three rows are there whether or not Yahoo gives their
    // values.
    if ((!own || !own->is_object()) && (!cat || !cat->is_object())) return Table{};
    const std::pair<const char*, const char*> rows[] = {{"Annual Report Expense Ratio", "annualReportExpenseRatio"},
                                                        {"Annual Holdings Turnover", "annualHoldingsTurnover"},
                                                        {"Total Net Assets", "totalNetAssets"}};
    Table t;
    std::vector<Cell> mine, avg;
    for (const auto& [label, key] : rows) {
      t.index.emplace_back(std::string(label));
      mine.push_back(own && own->is_object() ? cell_of(raw_at(*own, key)) : Cell{});
      avg.push_back(cat && cat->is_object() ? cell_of(raw_at(*cat, key)) : Cell{});
    }
    t.index_name = "Attributes";
    t.set_column(symbol, std::move(mine));
    t.set_column("Category Average", std::move(avg));
    return t;
  };
  return f;
}

Json HttpClient::news(const std::string& symbol, int count) {
  Session& ses = s();
  Call c;
  c.method = "POST";
  c.base = ses.settings().web;
  c.path = "/xhr/ncp";
  c.params = {{"queryRef", "latestNews"}, {"serviceKey", "ncp_fin"}};
  // The count is raised to at least 1, so a zero or negative count still asks for one story.
  c.json_body = pyjson::dumps(
      Json{{"serviceConfig", Json{{"snippetCount", std::max(count, 1)}, {"s", Json::array({symbol})}}}});
  c.crumb = true;
  c.what = "news";
  Json answer = ses.json(c);
  Json out = Json::array();
  const Json* stream = json_at(answer, {"data", "tickerStream", "stream"});
  if (!stream || !stream->is_array()) return out;
  for (const auto& item : *stream) {
    if (!item.is_object()) continue;
    // Having the key is not enough to be dropped: an item whose "ad" is null or false stays. As
    // this happens after the fetch, the list can be shorter than the count asked for.
    if (auto ad = item.find("ad"); ad != item.end() && pytext::truthy(*ad)) continue;  // advertisements
    out.push_back(item);
  }
  return out;
}

// Returns the whole answer and not just its quotes, after making sure the quote list is there.
// max_results goes out as the number of quotes to ask for; nothing is cut here.
Json HttpClient::search(const std::string& query, int max_results) {
  Session& ses = s();
  Call c;
  c.base = ses.settings().query2;
  c.path = "/v1/finance/search";
  c.params = {{"q", query},
              {"quotesCount", std::to_string(max_results)},
              {"newsCount", "0"},
              {"listsCount", "0"},
              {"enableFuzzyQuery", "false"},
              {"quotesQueryId", "tss_match_phrase_query"}};
  c.what = "search";
  Json answer;
  try {
    answer = ses.json(c);
  } catch (const NotFoundError& e) {
    // a search names no symbol that could be missing: a 404 is the search itself failing
    throw HttpError("Yahoo Finance 종목 검색이 오류로 응답했어요 (HTTP " + std::to_string(e.status()) + ").",
                    e.detail(), e.status());
  }
  // the list as Yahoo gives it (the caller's limit counts it); an answer without one is unreadable
  const Json* quotes = json_at(answer, {"quotes"});
  // An empty list passes, since it means nothing matched. Only a missing or malformed list throws,
  // so callers can tell "no match" from an answer that cannot be read.
  if (!quotes || !quotes->is_array()) {
    throw BadResponseError("Yahoo Finance의 응답을 읽을 수 없어요(필요한 내용이 없는 응답).",
                           "search answered without its quote list");
  }
  return answer;
}

Json HttpClient::market_summary(const std::string& market) {
  Session& ses = s();
  Call c;
  c.base = ses.settings().query1;
  c.path = "/v6/finance/quote/marketSummary";
  c.params = {{"fields",
               "shortName,longName,regularMarketPrice,regularMarketChange,regularMarketChangePercent,"
               "regularMarketPreviousClose,marketState,symbol"},
              {"formatted", "false"},
              {"lang", "en-US"},
              {"market", market}};
  c.crumb = true;
  c.what = "marketSummary";
  Json answer = ses.json(c);
  Json out = Json::object();
  // The list is turned into an object keyed by exchange. Entries without a text exchange have no
  // key to go under and are skipped; if two share an exchange, the later one replaces the earlier.
  for (const auto& q : result_list(answer, "marketSummaryResponse", c.what)) {
    if (!q.is_object() || !q.contains("exchange") || !q["exchange"].is_string()) continue;
    out[q["exchange"].get<std::string>()] = raw(q);
  }
  return out;
}

Json HttpClient::predefined_screen(const std::string& id, int count) {
  Session& ses = s();
  Call c;
  c.base = ses.settings().query1;
  c.path = "/v1/finance/screener/predefined/saved";
  c.params = {{"scrIds", id}, {"count", std::to_string(count)}, {"formatted", "false"}, {"lang", "en-US"},
              {"region", "US"}};
  c.crumb = true;
  c.what = "predefined screen";
  Json answer = ses.json(c);
  // result points into answer, so answer must stay alive until raw has made its copy. An empty
  // result list gives {}.
  const Json* result = first_element(&result_list(answer, "finance", c.what));
  return result && result->is_object() ? raw(*result) : Json::object();
}

Json HttpClient::screen(const ScreenRequest& request) {
  Session& ses = s();
  Call c;
  c.method = "POST";
  c.base = ses.settings().query1;
  c.path = "/v1/finance/screener";
  c.params = {{"corsDomain", "finance.yahoo.com"}, {"formatted", "false"}, {"lang", "en-US"}, {"region", "US"}};
  // The screener takes its paging, sorting and query in the POST body, while the address carries
  // just the locale and format settings. The query goes through screener_node so that the caller's
  // "is-in" and lower-case operators arrive in the form sent to Yahoo.
  Json body{{"offset", request.offset},
            {"size", request.size},
            {"sortField", request.sort_field},
            {"sortType", request.ascending ? "ASC" : "DESC"},
            {"quoteType", request.quote_type},
            {"query", screener_node(request.query)},
            {"userId", ""},
            {"userIdType", "guid"}};
  c.json_body = pyjson::dumps(body);
  c.crumb = true;
  c.what = "screener";
  Json answer = ses.json(c);
  const Json* result = first_element(&result_list(answer, "finance", c.what));
  // Gives one page as Yahoo answered it, unwrapped. To get further pages the caller sends new
  // requests with a higher offset.
  return result && result->is_object() ? raw(*result) : Json::object();
}

SectorData HttpClient::sector(const std::string& key) {
  Session& ses = s();
  Call c;
  c.base = ses.settings().query1;
  c.path = "/v1/finance/sectors/" + http::path_segment(key);
  c.params = {{"formatted", "true"}, {"withReturns", "true"}, {"lang", "en-US"}, {"region", "US"}};
  c.crumb = true;
  c.what = "sector";
  SectorData out;
  Json answer;
  // Only a 404 counts as an unknown sector and gives an empty SectorData; other errors go on to
  // the caller.
  try {
    answer = ses.json(c);
  } catch (const NotFoundError&) {
    return out;  // Yahoo has no such sector
  }
  const Json* ov = json_at(answer, {"data", "overview"});
  // Either overview stays {} or it gets all six keys, with null for figures Yahoo does not give.
  // Values wrapped as {raw, fmt} are unwrapped by raw_at.
  if (ov && ov->is_object() && !ov->empty()) {
    const std::pair<const char*, const char*> keys[] = {{"description", "description"},
                                                        {"companies_count", "companiesCount"},
                                                        {"market_cap", "marketCap"},
                                                        {"market_weight", "marketWeight"},
                                                        {"industries_count", "industriesCount"},
                                                        {"employee_count", "employeeCount"}};
    for (const auto& [name, src] : keys) out.overview[name] = raw_at(*ov, src);
  }
  const Json* top = json_at(answer, {"data", "topCompanies"});
  if (top && top->is_array() && !top->empty()) {
    Table t = records_table(top, {{"name", "name"}, {"rating", "rating"}, {"market weight", "marketWeight"}});
    // top_companies is set only if at least one row was read, so when the optional has a value,
    // its table is not empty.
    if (!t.empty()) {
      std::vector<Cell> symbols;
      for (const auto& e : *top) {
        if (e.is_object()) symbols.push_back(cell_of(e.value("symbol", Json())));
      }
      // As with the fund holdings, the symbols replace the row numbers, and both loops skip the
      // same entries so that each symbol stays with its company.
      t.index = std::move(symbols);
      t.index_name = "symbol";
      out.top_companies = std::move(t);
    }
  }
  return out;
}

}  // namespace priceloom::yahoo
