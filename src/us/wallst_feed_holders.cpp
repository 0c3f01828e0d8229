// Insider transactions and purchases, institutional and fund holders, the holder breakdown and
// the insider roster.
#include "platform/cache.h"
#include "us/wallst_feed.h"
#include "us/wallst_feed_research.h"
#include "us/wallst_feed_research_internal.h"

namespace priceloom::us {
namespace {

using research::field;
using yahoo::HolderTable;

// The first `n` rows as records: column keys rewritten, the row index then added as a field.
Json keyed_records(const yahoo::Table& t, std::int64_t n) {
  // The keys are rewritten over the whole table before the cut, and the copy is a named local
  // because df_to_records takes a pointer.
  yahoo::Table k = research::keyed(t).head(n);
  return df_to_records(&k, true);
}

// Reads one holder table as at most ten records. The list starts as an empty array and is replaced
// only once all its records are built, so an empty table or an absorbed failure gives [] and never
// a half-filled list.
Json holder_list(yahoo::Client& client, const std::string& symbol, HolderTable kind) {
  Json list = Json::array();
  research::guarded([&] {
    yahoo::Table t = client.holders(symbol, kind);
    if (t.empty()) return;
    list = keyed_records(t, 10);
  }, true);
  return list;
}

}  // namespace

// The key carries the ticker as it was passed, since normalising happens inside the lambda; two
// spellings of one symbol are therefore handed to the cache as different keys.
Json get_insider(const std::string& ticker) {
  return cache::cached_us<Json>("get_insider", Json{{"ticker", ticker}}, {3600, 86400}, [&]() -> Json {
    std::string norm = normalize_ticker(ticker);
    auto client = yahoo::client();
    Json info = research::quote_of(norm);
    // The symbol is checked against its quote before any holder table is asked for, so null means
    // an unknown symbol, while a known one without insider data still gets a record.
    if (!research::known(info)) return nullptr;

    Json recent = Json::array();
    // Stays null, not 0, when the table is empty or could not be read.
    Json total = nullptr;
    research::guarded([&] {
      yahoo::Table t = client->holders(norm, HolderTable::InsiderTransactions);
      if (t.empty()) return;
      // Counts the whole table before the cut: 35 transactions give a total of 35 next to 20
      // records.
      total = static_cast<std::int64_t>(t.rows());
      recent = keyed_records(t, 20);
    }, true);
    Json purchases = Json::object();
    // A guard of its own keeps the two tables apart: a shape failure absorbed while reading the
    // transactions still leaves the purchases to be read.
    research::guarded([&] {
      yahoo::Table t = client->holders(norm, HolderTable::InsiderPurchases);
      if (t.empty()) return;
      // Either column may be absent. The pointer is then null, and each row gets a null in that
      // field instead of the table being dropped.
      const auto* shares = t.column("Shares");
      const auto* trans = t.column("Trans");
      for (std::size_t r = 0; r < t.rows(); ++r) {
        Json entry{{"shares", shares ? clean_cell((*shares)[r]) : Json(nullptr)},
                   {"trans", trans ? clean_cell((*trans)[r]) : Json(nullptr)}};
        // a repeated label takes the later values in the first one's place
        purchases[research::label_text(t.at(r, 0))] = std::move(entry);
      }
    }, true);

    Json out = Json::object();
    out["ticker"] = field(info, "symbol");
    out["purchases_last_6m"] = std::move(purchases);
    out["recent_transactions"] = std::move(recent);
    out["transactions_total"] = std::move(total);
    return out;
  });
}

Json get_holders(const std::string& ticker) {
  return cache::cached_us<Json>("get_holders", Json{{"ticker", ticker}}, {3600, 86400}, [&]() -> Json {
    std::string norm = normalize_ticker(ticker);
    auto client = yahoo::client();
    Json info = research::quote_of(norm);
    if (!research::known(info)) return nullptr;
    // Each list is read under its own guard inside holder_list, so one coming back empty does not
    // empty the other.
    Json institutional = holder_list(*client, norm, HolderTable::Institutional);
    Json funds = holder_list(*client, norm, HolderTable::MutualFund);
    Json out = Json::object();
    out["ticker"] = field(info, "symbol");
    out["held_pct_institutions"] = clean(field(info, "heldPercentInstitutions"));
    out["held_pct_insiders"] = clean(field(info, "heldPercentInsiders"));
    out["institutional_holders"] = std::move(institutional);
    out["mutualfund_holders"] = std::move(funds);
    return out;
  });
}

Json get_major_holders(const std::string& ticker) {
  return cache::cached_us<Json>("get_major_holders", Json{{"ticker", ticker}}, {3600, 86400}, [&]() -> Json {
    std::string norm = normalize_ticker(ticker);
    auto client = yahoo::client();
    Json info = research::quote_of(norm);
    if (!research::known(info)) return nullptr;
    Json summary = Json::object();
    // The labels come from the row index and the values from the first column, unlike the
    // purchases table, whose labels sit in the first column. Rows go straight into summary, so a
    // failure at the third row would leave two entries behind; the returned flag is what tells
    // that case from a complete read.
    bool ok = research::guarded([&] {
      yahoo::Table t = client->holders(norm, HolderTable::Major);
      if (t.empty()) return;
      for (std::size_t r = 0; r < t.rows(); ++r) summary[research::label_text(t.index[r])] = clean_cell(t.at(r, 0));
    }, true);
    if (!ok) summary = Json::object();  // nothing of a breakdown read halfway
    Json out = Json::object();
    out["ticker"] = field(info, "symbol");
    out["summary"] = std::move(summary);
    return out;
  });
}

// Unlike the other three readers this one makes no quote lookup, so it does not tell an unknown
// symbol from one without listed insiders: an empty table gives [] in both cases.
Json get_insider_roster(const std::string& ticker) {
  return cache::cached_us<Json>("get_insider_roster", Json{{"ticker", ticker}}, {3600, 86400}, [&]() -> Json {
    std::string norm = normalize_ticker(ticker);
    Json rows = Json::array();
    // an empty roster must mean "no insiders listed", not "Yahoo did not answer"
    research::guarded(
        [&] {
          yahoo::Table t = yahoo::client()->holders(norm, HolderTable::InsiderRoster);
          if (t.empty()) return;
          // The whole roster is kept; there is no row cut here as in keyed_records.
          yahoo::Table k = research::keyed(t);
          rows = df_to_records(&k, true);
        },
        true);
    return rows;
  });
}

}  // namespace priceloom::us
