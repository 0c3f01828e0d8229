/*
 * Tests how filing lists and single financial facts are read from SEC responses. Filing columns
 * become one row object per filing, both for the recent filings inside get_submissions and for the
 * older pages, whose names it returns and get_submissions_page accepts. Concept look-ups choose a
 * single fact from a list by unit, form and dates. Pure parsers are tested on literal JSON; the
 * fetching functions run against a fake service, where a failure becomes a SecFetchError whose
 * message names the item asked for.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/pytext.h"
#include "sec_fixture.h"

namespace priceloom::us {
namespace {

using namespace sectest;

// The columns differ in length on purpose: five forms, three report dates and four items. The form
// column sets the number of rows, and a shorter column gives null for the rows it does not reach.
TEST(FilingRows, ShortColumnsGiveNullAndEmptyDatesAndItemsAreNull) {
  Json columns = Json::parse(R"({
    "form": ["8-K", "10-K", "10-Q", "8-K", "S-1"],
    "filingDate": ["2024-05-01", "2024-02-01", "2023-11-01", "2023-10-01", "2023-01-01"],
    "reportDate": ["2024-04-30", "", "2023-09-30"],
    "accessionNumber": ["0000320193-24-000001", "0000320193-24-000002", "0000320193-23-000003",
                        "0000320193-23-000004", "0000320193-23-000005"],
    "primaryDocument": ["a.htm", "b.htm", "c.htm", "d.htm", "e.htm"],
    "primaryDocDescription": ["8-K", "", "10-Q", "8-K", "S-1"],
    "items": ["2.02,9.01", "", "", "1.01"],
    "acceptanceDateTime": ["ignored"]
  })");
  Json rows = parse_filing_rows(columns);
  ASSERT_EQ(rows.size(), 5u);
  // Pins the renamed keys and their order; acceptanceDateTime is not among them, so columns the
  // parser does not know are dropped.
  EXPECT_EQ(rows[0].dump(),
            R"({"form":"8-K","filing_date":"2024-05-01","report_date":"2024-04-30","accession":"0000320193-24-000001","primary_document":"a.htm","primary_doc_description":"8-K","items":"2.02,9.01"})");
  EXPECT_TRUE(rows[1]["report_date"].is_null());       // empty text
  EXPECT_EQ(rows[1]["primary_doc_description"], "");  // other empties stay
  EXPECT_TRUE(rows[1]["items"].is_null());
  EXPECT_TRUE(rows[3]["report_date"].is_null());  // column ran out
  EXPECT_TRUE(rows[4]["report_date"].is_null());
  EXPECT_TRUE(rows[4]["items"].is_null());
  EXPECT_EQ(rows[4]["accession"], "0000320193-23-000005");

  // Without a form column there are no rows, even when other columns hold values.
  EXPECT_TRUE(parse_filing_rows(Json::parse(R"({"filingDate": ["2024-01-01"], "items": ["x"]})")).empty());
  EXPECT_TRUE(parse_filing_rows(Json::object()).empty());
}

// The path needs the CIK filled to ten digits. Of the four page entries, the one without a name
// and the one with an empty name are dropped, because a page can only be fetched by its name.
TEST_F(SecTest, SubmissionsCarryRowsAndNamedPages) {
  json_route("/submissions/CIK0000000042.json", R"({
    "cik": "42", "name": "Answer Corp", "tickers": ["ANS"], "sic": "3571", "sicDescription": "Computers",
    "filings": {
      "recent": {"form": ["10-K"], "filingDate": ["2024-02-01"], "reportDate": ["2023-12-31"],
                 "accessionNumber": ["0000000042-24-000001"], "primaryDocument": ["k.htm"],
                 "primaryDocDescription": ["10-K"], "items": [""]},
      "files": [{"name": "CIK0000000042-submissions-001.json", "filingCount": 1000,
                 "filingFrom": "2001-01-01", "filingTo": "2015-12-31"},
                {"filingCount": 3}, {"name": ""},
                {"name": "CIK0000000042-submissions-002.json"}]
    }})");
  Json s = get_submissions(42);
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  // ElementsAre checks order too, so a key that is added, moved or renamed fails here.
  EXPECT_THAT(keys, ::testing::ElementsAre("name", "tickers", "sic", "sic_description", "rows", "recent_count", "has_older",
                                           "pages"));
  EXPECT_EQ(s["name"], "Answer Corp");
  EXPECT_EQ(s["sic_description"], "Computers");
  EXPECT_EQ(s["recent_count"], 1);
  EXPECT_EQ(s["rows"][0]["accession"], "0000000042-24-000001");
  EXPECT_EQ(s["has_older"], true);
  // The second page has nothing but a name; its count and dates become null, so callers must
  // expect null there.
  EXPECT_EQ(s["pages"].dump(),
            R"([{"name":"CIK0000000042-submissions-001.json","count":1000,"filing_from":"2001-01-01","filing_to":"2015-12-31"},)"
            R"({"name":"CIK0000000042-submissions-002.json","count":null,"filing_from":null,"filing_to":null}])");
}

TEST_F(SecTest, SubmissionsWithoutFilingsAreEmptyNotAnError) {
  // Three stages of absence: no filings at all, filings without content, and a page list whose one
  // entry has no name. In the last case has_older stays false, so it follows the pages that were
  // kept and not the raw list.
  for (const char* body : {R"({"name": "X"})", R"({"filings": {}})", R"({"filings": {"files": [{"filingCount": 2}]}})"}) {
    json_route("/submissions/CIK0000000007.json", body);
    Json s = get_submissions(7);
    EXPECT_TRUE(s["rows"].empty());
    EXPECT_EQ(s["recent_count"], 0);
    EXPECT_EQ(s["has_older"], false);
    EXPECT_EQ(s["tickers"], Json::array());
  }
}

TEST_F(SecTest, SubmissionsFailureNamesTheCikWithoutZeroFill) {
  json_route("/submissions/CIK0000000042.json", "gone", 404);
  auto e = expect_sec_error([] { get_submissions(42); });
  EXPECT_EQ(e.message(), "submissions 조회 실패(CIK 42): 데이터 원천이 오류로 응답했어요(HTTP 404, HTTPStatusError).");
  // A list where an object is expected arrives without an HTTP error, yet it is reported in the
  // same form as the 404 above, with its own cause.
  json_route("/submissions/CIK0000000042.json", "[]");
  EXPECT_EQ(expect_sec_error([] { get_submissions(42); }).message(), "submissions 조회 실패(CIK 42): SEC 응답이 객체가 아니에요(UnexpectedJsonShape).");
}

// The page name becomes part of the URL, so it must match the CIK and the exact file pattern
// before anything is sent.
TEST_F(SecTest, PageNameGuardRunsBeforeAnyRequest) {
  const std::string good = "CIK0000000042-submissions-001.json";
  json_route("/submissions/" + good, R"({"form": ["8-K", "10-Q"], "items": ["1.01", ""]})");
  Json rows = get_submissions_page(42, good);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[1]["items"].is_null());
  EXPECT_EQ(fake->requests().at(0).url, "https://data.sec.gov/submissions/" + good);
  // Drops the accepted read, so that the check for no requests after the loop speaks of the
  // refused names alone.
  fake->clear_requests();

  // Each entry breaks one rule: another company's CIK, lower case, nine or eleven digits instead
  // of ten, a leading path, a trailing newline, a query, a two-digit page number, or no name at
  // all. The newline case needs a match over the whole text, since a pattern end that tolerates a
  // final line break would let it through.
  const std::vector<std::pair<int64_t, std::string>> refused = {
      {43, good},
      {42, "cik0000000042-submissions-001.json"},
      {42, "CIK000000042-submissions-001.json"},
      {42, "CIK00000000042-submissions-001.json"},
      {42, "../CIK0000000042-submissions-001.json"},
      {42, "x/CIK0000000042-submissions-001.json"},
      {42, good + "\n"},
      {42, good + "?a=b"},
      {42, "CIK0000000042-submissions-01.json"},
      {42, ""},
  };
  for (const auto& [cik, name] : refused) {
    SCOPED_TRACE(name);
    try {
      get_submissions_page(cik, name);
      ADD_FAILURE() << "accepted";
    } catch (const InvalidValueError& e) {
      EXPECT_EQ(e.message(), "구간 파일 이름이 아니에요: " + pytext::py_repr(std::string_view(name)) +
                                 ". get_submissions의 pages[].name을 그대로 입력해 주세요.");
    }
  }
  EXPECT_THROW(get_submissions_page(42, std::nullopt), InvalidValueError);
  EXPECT_TRUE(fake->requests().empty());
  try {
    get_submissions_page(43, good);
  } catch (const InvalidValueError& e) {
    // The loop builds its expected text with py_repr, so one message is spelled out here to fix
    // the quoting itself.
    EXPECT_EQ(e.message(),
              "구간 파일 이름이 아니에요: 'CIK0000000042-submissions-001.json'. get_submissions의 pages[].name을 그대로 입력해 주세요.");
  }
}

TEST_F(SecTest, PageFetchFailureIsSecFetchError) {
  const std::string good = "CIK0000000042-submissions-002.json";
  json_route("/submissions/" + good, "busy", 503);
  EXPECT_EQ(expect_sec_error([&] { get_submissions_page(42, good); }).message(),
            "구간 파일 조회 실패(" + good + "): 데이터 원천이 오류로 응답했어요(HTTP 503, HTTPStatusError).");
}

// Builds one fact as the concept endpoint lists it. A null filed or start leaves the key out
// altogether, which is how the tests make an undated fact; val is Json so that a null value can be
// passed.
Json fact(const char* form, const char* end, Json val, const char* filed, const char* start = nullptr) {
  Json f = {{"form", form}, {"end", end}, {"val", val}, {"fy", 2024}, {"fp", "FY"}};
  if (filed) f["filed"] = filed;
  if (start) f["start"] = start;
  return f;
}

// USD is chosen although shares come first and end later, in 2030. The 8-K and S-1 facts end later
// too but are not periodic reports. Four facts end on 2024-12-31: the one filed last, on
// 2025-09-01, has a null value and is skipped, so 210, filed on 2025-05-01, beats 220 from March
// and 200 from February.
TEST(ConceptSelection, LatestEndThenLatestFilingAmongPeriodicForms) {
  Json doc = {{"units",
               {{"shares", Json::array({fact("10-K", "2030-01-01", 1, "2030-02-01")})},
                {"USD", Json::array({
                            fact("10-K", "2023-12-31", 100, "2024-02-01"),
                            fact("8-K", "2025-06-30", 999, "2025-07-01"),
                            fact("S-1", "2025-09-30", 998, "2025-10-01"),
                            fact("10-K", "2024-12-31", 200, "2025-02-01", "2024-01-01"),
                            fact("10-K/A", "2024-12-31", 210, "2025-05-01", "2024-01-01"),
                            fact("10-Q", "2024-12-31", 220, "2025-03-01"),
                            fact("10-Q", "2024-12-31", nullptr, "2025-09-01"),
                        })}}}};
  auto best = select_concept_latest(doc, "Revenues");
  ASSERT_TRUE(best);
  EXPECT_EQ(best->dump(),
            R"({"tag":"Revenues","value":210,"end":"2024-12-31","form":"10-K/A","filed":"2025-05-01","fy":2024,"fp":"FY","unit":"USD","start":"2024-01-01"})");
}

TEST(ConceptSelection, UnitOrderTiesAndZeroValues) {
  // only a share unit: read under it
  Json shares = {{"units", {{"shares", Json::array({fact("10-Q", "2024-03-31", 0, "2024-05-01")})}}}};
  auto s = select_concept_latest(shares, "SharesOutstanding");
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["unit"], "shares");
  EXPECT_EQ((*s)["value"], 0);  // zero is a value
  EXPECT_TRUE((*s)["start"].is_null());

  // equal end and filed: the first listed wins (quarter before full year)
  Json tie = {{"units",
               {{"USD", Json::array({fact("10-K", "2024-12-31", 25, "2025-02-01", "2024-10-01"),
                                     fact("10-K", "2024-12-31", 100, "2025-02-01", "2024-01-01")})}}}};
  // Both facts share end and filing date, so only a strictly later one may replace the current
  // best; accepting equals would return 100.
  EXPECT_EQ((*select_concept_latest(tie, "T"))["value"], 25);

  // a fact without "filed" ranks below one with any filing date
  Json unfiled = {{"units",
                   {{"USD", Json::array({fact("10-K", "2024-12-31", 1, nullptr), fact("10-Q", "2024-12-31", 2, "1999-01-01"),
                                         fact("10-Q", "2024-12-31", 3, nullptr)})}}}};
  auto u = select_concept_latest(unfiled, "T");
  // Even a filing date of 1999 ranks above a missing one, whether the undated fact stands before
  // it or after it.
  EXPECT_EQ((*u)["value"], 2);

  // No units, an empty unit table, no periodic form and a fact without an end date all give
  // "nothing found" and not an error.
  EXPECT_FALSE(select_concept_latest(Json::object(), "T"));
  EXPECT_FALSE(select_concept_latest(Json{{"units", Json::object()}}, "T"));
  EXPECT_FALSE(select_concept_latest(Json{{"units", {{"USD", Json::array({fact("8-K", "2024-01-01", 5, "x")})}}}}, "T"));
  Json no_end = {{"units", {{"USD", Json::array({{{"form", "10-K"}, {"val", 3}}})}}}};
  EXPECT_FALSE(select_concept_latest(no_end, "T"));
}

// A 404 means the company does not report this tag, which is an ordinary answer. Any other failure
// must throw, or an outage would look like a missing figure. Each read uses its own tag, so the
// routes do not disturb one another.
TEST_F(SecTest, ConceptNotFoundIsNullOtherStatusesFail) {
  json_route("/api/xbrl/companyconcept/CIK0000000042/us-gaap/Revenues.json",
             Json{{"units", {{"USD", Json::array({fact("10-K", "2024-12-31", 7, "2025-01-01")})}}}}.dump());
  auto v = get_concept_latest(42, "Revenues");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["value"], 7);

  json_route("/api/xbrl/companyconcept/CIK0000000042/us-gaap/Nothing.json", "{}", 404);
  EXPECT_FALSE(get_concept_latest(42, "Nothing"));

  json_route("/api/xbrl/companyconcept/CIK0000000042/us-gaap/Busy.json", "{}", 503);
  auto e = expect_sec_error([] { get_concept_latest(42, "Busy"); });
  EXPECT_EQ(e.message(), "concept 조회 실패(Busy): 데이터 원천이 오류로 응답했어요(HTTP 503, HTTPStatusError).");
  EXPECT_EQ(cause_type(e), "HTTPStatusError");

  fake->fail("GET", "/api/xbrl/companyconcept/CIK0000000042/us-gaap/Slow.json",
             [] { throw http::TimeoutError("timeout"); });
  EXPECT_EQ(expect_sec_error([] { get_concept_latest(42, "Slow"); }).message(), "concept 조회 실패(Slow): 제한 시간 안에 응답이 오지 않았어요(TimeoutError).");

  json_route("/api/xbrl/companyconcept/CIK0000000042/us-gaap/Garbled.json", "{not json");
  EXPECT_EQ(expect_sec_error([] { get_concept_latest(42, "Garbled"); }).message(),
            "concept 조회 실패(Garbled): 응답을 JSON으로 읽지 못했어요(JSONDecodeError).");
}

TEST_F(SecTest, ConceptTagStaysOnePathSegment) {
  // Slashes, the question mark, the hash and the blank are percent-encoded, so the tag can neither
  // add path segments nor start a query or fragment. Dots stay as they are, harmless between
  // encoded slashes.
  EXPECT_FALSE(get_concept_latest(42, "a/../b?c#d e"));  // the fake answers 404 to anything unrouted
  ASSERT_EQ(fake->requests().size(), 1u);
  EXPECT_EQ(fake->requests()[0].url,
            "https://data.sec.gov/api/xbrl/companyconcept/CIK0000000042/us-gaap/a%2F..%2Fb%3Fc%23d%20e.json");
  // The route is registered under its encoded path. If the request went elsewhere, the fake's 404
  // would give null and no error would be thrown. The message shows the tag as the caller wrote
  // it.
  json_route("/api/xbrl/companyconcept/CIK0000000042/us-gaap/a%2Fb.json", "{}", 500);
  EXPECT_EQ(expect_sec_error([] { get_concept_latest(42, "a/b"); }).message(), "concept 조회 실패(a/b): 데이터 원천이 오류로 응답했어요(HTTP 500, HTTPStatusError).");
}

}  // namespace
}  // namespace priceloom::us
