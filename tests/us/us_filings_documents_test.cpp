/*
 * Checks how a filing's documents are addressed, listed, typed and picked as press releases. An
 * accession number becomes a folder address, the folder's index.json gives the document list, and
 * the filing's index page gives a map from file name to type. press_release_exhibits takes that
 * list and map and chooses the exhibits, falling back on file names when the map is absent or
 * empty. Tests on SecTest fetch through the fake transport, so a route must be set before the call
 * that reads it; the plain tests pass their input directly.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/pytext.h"
#include "sec_fixture.h"

namespace priceloom::us {
namespace {

using namespace sectest;

// Both spellings of an accession number lead to the same folder, whose name has no dashes. A
// missing document and an empty one both give the folder address with its closing slash.
// accession_dashed goes the other way, splitting 18 digits as 10-2-6 and leaving a dashed number
// as it is.
TEST(FilingUrl, AccessionBecomesTheFolderAndNullDocumentTheFolderItself) {
  EXPECT_EQ(filing_url(320193, "0000320193-24-000123", "aapl-20240928.htm"),
            "https://www.sec.gov/Archives/edgar/data/320193/000032019324000123/aapl-20240928.htm");
  EXPECT_EQ(filing_url(320193, "000032019324000123", std::nullopt),
            "https://www.sec.gov/Archives/edgar/data/320193/000032019324000123/");
  EXPECT_EQ(filing_url(320193, "000032019324000123", ""), "https://www.sec.gov/Archives/edgar/data/320193/000032019324000123/");
  EXPECT_EQ(accession_dashed("000032019324000123"), "0000320193-24-000123");
  EXPECT_EQ(accession_dashed("0000320193-24-000123"), "0000320193-24-000123");
}

TEST(FilingUrl, RefusesAddressShapingInput) {
  // Each entry breaks the form in one way, such as a digit too few, a dash in the wrong place, a
  // letter, or text after a valid number. The full-width digits count as digits in Unicode, so a
  // check must accept ASCII digits only. The leading blank shows that filing_url doesn't trim its
  // input.
  const std::vector<std::string> bad_accessions = {
      "", " 0000320193-24-000123", "0000320193-24-00012", "0000320193-24-000123/../x", "00003201932-4-000123",
      "0000320193-24-000123?x", "00003201932400012a", "０００００００００１-24-000123", "0000320193--24000123"};
  for (const auto& acc : bad_accessions) {
    SCOPED_TRACE(acc);
    try {
      filing_url(1, acc, "a.htm");
      ADD_FAILURE() << "accepted";
    } catch (const InvalidValueError& e) {
      // The message quotes the refused input in Python repr form, which makes blanks and empty
      // input visible to the user.
      EXPECT_EQ(e.message(), "접수번호 형식이 아니에요: " + pytext::py_repr(std::string_view(acc)) +
                                 ". 0000000000-00-000000 형식(또는 숫자 18자리)으로 입력해 주세요.");
    }
  }
  // Names that would change the address instead of naming a file in the folder: path separators, a
  // leading dot, query and fragment marks, percent escapes, blanks and non-ASCII letters.
  const std::vector<std::string> bad_documents = {"../index.json", ".htaccess", "a/b.htm", "a.htm?x=1", "a.htm#f",
                                                  "a b.htm",        "%2e%2e",    "a\\b",     "문서.htm"};
  for (const auto& doc : bad_documents) {
    SCOPED_TRACE(doc);
    EXPECT_THROW(filing_url(1, "000032019324000123", doc), InvalidValueError);
  }
  EXPECT_NO_THROW(filing_url(1, "000032019324000123", "d123456dex99-1_v2.HTM"));
}

// Entries with a missing or empty name are dropped. Only name and size are kept, and size is
// passed through as it came: "1234" stays a string, an absent size becomes null and an empty one
// stays empty.
TEST_F(SecTest, FilingIndexListsNamedEntries) {
  json_route("/Archives/edgar/data/42/000000004224000001/index.json", R"({"directory": {"name": "/Archives/x", "item": [
      {"name": "a.htm", "size": "1234", "type": "text.gif"},
      {"size": "99"},
      {"name": "b.htm"},
      {"name": "", "size": 1},
      {"name": "sub", "size": ""}]}})");
  Json docs = fetch_filing_index(42, "0000000042-24-000001");
  EXPECT_EQ(docs.dump(), R"([{"name":"a.htm","size":"1234"},{"name":"b.htm","size":null},{"name":"sub","size":""}])");

  // A directory without an item list counts as an empty filing, not as an error.
  json_route("/Archives/edgar/data/42/000000004224000002/index.json", R"({"directory": {}})");
  EXPECT_EQ(fetch_filing_index(42, "000000004224000002"), Json::array());

  json_route("/Archives/edgar/data/42/000000004224000003/index.json", "no", 404);
  auto e = expect_sec_error([] { fetch_filing_index(42, "000000004224000003"); });
  EXPECT_EQ(e.message(), "filing index 조회 실패: 데이터 원천이 오류로 응답했어요(HTTP 404, HTTPStatusError).");
  // The error text gives the status but must not reveal the address that was asked.
  EXPECT_EQ(std::string(e.what()).find("sec.gov"), std::string::npos);
}

// Checking happens before fetching, so the transport must have recorded no request at all. The
// third call has a valid accession and fails on its document name alone.
TEST_F(SecTest, InvalidAccessionIsRefusedBeforeAnyRequest) {
  EXPECT_THROW(fetch_filing_index(42, "../../etc"), InvalidValueError);
  EXPECT_THROW(fetch_filing_doc_types(42, "1-2-3"), InvalidValueError);
  EXPECT_THROW(fetch_filing_text(42, "0000000042-24-000001", "../x"), InvalidValueError);
  EXPECT_TRUE(fake->requests().empty());
}

// Each row is a different edge case: a link through the `/ix?doc=` viewer, a link with a query, a
// cell without a link, a link whose path names no file, a blank type, a PDF, a file listed twice,
// and a row with too few cells.
constexpr const char* kIndexPage = R"(<html><body>
<table class="tableFile" summary="Document Format Files">
  <tr><th scope="col">Seq</th><th scope="col">Description</th><th scope="col">Document</th><th scope="col">Type</th><th>Size</th></tr>
  <tr class="blueRow"><td scope="row">1</td><td scope="row">8-K</td>
      <td scope="row"><a href="/ix?doc=/Archives/edgar/data/42/000000004224000001/d8k.htm">d8k.htm</a> &nbsp;&nbsp;iXBRL</td>
      <td scope="row">8-K</td><td scope="row">30000</td></tr>
  <tr><td>2</td><td>PRESS RELEASE</td><td><a href="/Archives/edgar/data/42/000000004224000001/dex991.htm?version=2">dex991.htm</a></td>
      <td>ex-99.1</td><td>12000</td></tr>
  <tr><td>3</td><td>SLIDES</td><td><span>slides ex99 2.htm</span></td><td><b>EX-99.2</b></td><td>5</td></tr>
  <tr><td>4</td><td>ODD</td><td><a href="/Archives/edgar/data/42/?only=query">x</a></td><td>EX-99.3</td><td>1</td></tr>
  <tr><td>5</td><td>Complete submission text file</td><td><a href="/Archives/edgar/data/42/000000004224000001/0000000042-24-000001.txt">0000000042-24-000001.txt</a></td>
      <td>&nbsp;</td><td>99999</td></tr>
  <tr><td>6</td><td>PDF</td><td><a href="/Archives/edgar/data/42/000000004224000001/release.pdf">release.pdf</a></td><td>EX-99.1</td><td>1</td></tr>
  <tr><td>7</td><td>AGAIN</td><td><a href="/Archives/edgar/data/42/000000004224000001/d8k.htm">d8k.htm</a></td><td>8-K/A</td><td>1</td></tr>
  <tr><td>only</td><td>three</td><td>cells</td></tr>
</table></body></html>)";

TEST(DocTypes, ParsesTheDocumentTable) {
  Json types = parse_filing_doc_types(kIndexPage);
  // The viewer link and the query are reduced to the file name, and the unlinked cell gives its
  // first word, "slides". Rows 4 and 5 and the three-cell row add nothing. Row 7 replaces the type
  // of d8k.htm with 8-K/A, but the key keeps its first place. Types keep their letter case.
  EXPECT_EQ(types.dump(), R"({"d8k.htm":"8-K/A","dex991.htm":"ex-99.1","slides":"EX-99.2","release.pdf":"EX-99.1"})");
  EXPECT_EQ(parse_filing_doc_types(""), Json::object());
  EXPECT_EQ(parse_filing_doc_types("<p>no table</p>"), Json::object());
}

TEST_F(SecTest, DocTypesAreFetchedFromTheIndexPage) {
  html_route("/Archives/edgar/data/42/000000004224000001/0000000042-24-000001-index.htm", kIndexPage);
  // Blanks around the accession are trimmed here. The page address uses both spellings, undashed
  // for the folder and dashed for the file name.
  Json types = fetch_filing_doc_types(42, "  000000004224000001 ");
  EXPECT_EQ(types["dex991.htm"], "ex-99.1");
  html_route("/Archives/edgar/data/42/000000004224000009/0000000042-24-000009-index.htm", "", 404);
  EXPECT_EQ(expect_sec_error([] { fetch_filing_doc_types(42, "0000000042-24-000009"); }).message(),
            "문서 유형 표 조회 실패: 데이터 원천이 오류로 응답했어요(HTTP 404, HTTPStatusError).");
}

// Builds a document list in the shape fetch_filing_index returns.
Json docs_named(std::initializer_list<const char*> names) {
  Json docs = Json::array();
  for (const char* n : names) docs.push_back(Json{{"name", n}, {"size", 1}});
  return docs;
}

TEST(PressReleaseExhibits, TypeMapDecidesWhenPresent) {
  Json types = {{"d8k.htm", "8-K"}, {"dex991.htm", "ex-99.1"}, {"release.pdf", "EX-99.1"}, {"DEX992.HTM", "EX-99.2"}};
  // With a map present, ex99.htm is left out although its name fits, because the map gives it no
  // type. release.pdf is left out despite its EX-99.1 type, so the file extension counts as well.
  // Types match in any letter case.
  Json docs = docs_named({"d8k.htm", "dex991.htm", "release.pdf", "ex99.htm", "DEX992.HTM"});
  EXPECT_EQ(press_release_exhibits(docs, types).dump(),
            R"([{"name":"dex991.htm","type":"ex-99.1","basis":"index_type"},{"name":"DEX992.HTM","type":"EX-99.2","basis":"index_type"}])");
  // exclude is exact, case counts
  EXPECT_EQ(press_release_exhibits(docs, types, "dex991.htm").size(), 1u);
  EXPECT_EQ(press_release_exhibits(docs, types, "DEX991.htm").size(), 2u);
}

TEST(PressReleaseExhibits, FileNamesOnlyWithoutATypeMap) {
  // The 99 must follow "ex" directly or after a separator, so exhibit99.htm doesn't match, while
  // EX_99-2.TXT does. The image is dropped for its extension.
  Json docs = docs_named({"d123dex991.htm", "exhibit99.htm", "EX_99-2.TXT", "ex-99.jpg", "ex99.html"});
  Json expected = Json::parse(R"([{"name":"d123dex991.htm","type":null,"basis":"file_name"},
      {"name":"EX_99-2.TXT","type":null,"basis":"file_name"},{"name":"ex99.html","type":null,"basis":"file_name"}])");
  EXPECT_EQ(press_release_exhibits(docs, nullptr), expected);
  // An empty map is treated like null; otherwise a type table that yielded nothing would hide
  // every exhibit.
  EXPECT_EQ(press_release_exhibits(docs, Json::object()), expected);
}

TEST(PressReleaseExhibits, LimitSlicesAsPython) {
  Json docs = docs_named({"a-ex99.htm", "b-ex99.htm", "c-ex99.htm", "d-ex99.htm", "e-ex99.htm"});
  Json nameless = docs;
  nameless.push_back(Json{{"size", 3}});
  auto names = [](const Json& out) {
    std::vector<std::string> v;
    for (const auto& r : out) v.push_back(r["name"]);
    return v;
  };
  // Without a limit argument three exhibits are returned, in list order.
  EXPECT_EQ(names(press_release_exhibits(nameless, nullptr)), (std::vector<std::string>{"a-ex99.htm", "b-ex99.htm", "c-ex99.htm"}));
  // A negative limit counts from the end as in a Python slice: -1 leaves 4 of 5, and -7 reaches
  // past the start and leaves none. An explicit nullopt means no limit, unlike leaving the
  // argument out.
  EXPECT_EQ(press_release_exhibits(docs, nullptr, std::nullopt, -1).size(), 4u);
  EXPECT_EQ(press_release_exhibits(docs, nullptr, std::nullopt, -7).size(), 0u);
  EXPECT_EQ(press_release_exhibits(docs, nullptr, std::nullopt, 0).size(), 0u);
  EXPECT_EQ(press_release_exhibits(docs, nullptr, std::nullopt, 99).size(), 5u);
  EXPECT_EQ(press_release_exhibits(docs, nullptr, std::nullopt, std::nullopt).size(), 5u);
  EXPECT_EQ(press_release_exhibits(Json::array(), nullptr), Json::array());
}

}  // namespace
}  // namespace priceloom::us
