/*
 * Scans plain text with tables of regular expressions and reports, for each category, how often
 * its patterns match plus a few excerpts, or lists the category as unconfirmed. The two short
 * wrappers differ only in the table they hand to extract_facts. That function takes each pattern
 * from a process-wide cache, walks its matches from left to right, cuts excerpts on code-point
 * boundaries and sorts them by position. The tables are constant, so the cache is the only state
 * that changes between calls, and a mutex guards it.
 */
#include "us/us_filings_facts.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "platform/pytext.h"
#include "platform/regex.h"
#include "us/us_filings_text.h"

namespace priceloom::us {

// Category order sets the order of the unconfirmed list, and pattern order decides which hits fill
// the limited excerpts first. The [^.] gaps stop at any period, a decimal point included: in "net
// proceeds of $4.5 million" the last pattern matches up to "$4", and the excerpt's context brings
// in the rest.
const PatternTable DILUTION_PATTERNS = {
    {"기본주식수",
     {R"(shares?\s+of\s+(?:our\s+|the\s+)?(?:Class\s+[A-Z]\s+)?common\s+stock\s+(?:were\s+|was\s+)?(?:issued\s+and\s+)?outstanding)",
      R"(outstanding\s+shares?\s+of\s+(?:Class\s+[A-Z]\s+)?common\s+stock)"}},
    {"확정발행",
     {R"((?:issued|sold|agreed\s+to\s+(?:issue|sell))[^.]{0,120}shares)",
      R"(shares[^.]{0,80}(?:in\s+this\s+offering|offered\s+hereby))"}},
    {"잠재발행_전환", {R"(conversion\s+price)", R"(convertible\s+(?:notes?|preferred|securities))", R"(upon\s+conversion)"}},
    {"잠재발행_워런트", {R"(warrants?\s+to\s+purchase)", R"(exercise\s+price)", R"(exercisable)"}},
    {"리픽싱_조정",
     {R"(anti-?dilution)", R"(full\s+ratchet)", R"(price\s+reset)", R"(adjust(?:ed|ment)s?[^.]{0,80}conversion\s+price)",
      R"(conversion\s+price[^.]{0,80}adjust)"}},
    {"자금용도", {R"(use\s+of\s+proceeds)", R"(net\s+proceeds[^.]{0,120})"}},
};

// One passage can count under several patterns: "aggregate purchase price of $5 million" matches
// the first and third patterns of the first category and adds two to its total.
const PatternTable CONTRACT_PATTERNS = {
    {"계약금액",
     {R"(aggregate\s+(?:purchase\s+price|value|consideration)[^.]{0,120})", R"(total\s+(?:contract\s+)?value[^.]{0,120})",
      R"(purchase\s+price\s+of[^.]{0,120})", R"(\$[\d,.]+(?:\s?(?:million|billion))?[^.]{0,80}(?:agreement|contract|order))"}},
    {"기간",
     {R"((?:initial\s+)?term\s+of\s+(?:the|this)\s+agreement[^.]{0,120})", R"(term\s+expir(?:es|ing)[^.]{0,100})",
      R"((?:through|until)\s+(?:December|January|February|March|April|May|June|July|August|September|October|November)\s+\d{1,2},?\s+20\d{2})"}},
    {"해지조항", {R"(terminat(?:e|ed|ion)[^.]{0,140})"}},
    {"최소구매", {R"(minimum\s+(?:purchase|order|commitment|quantity)[^.]{0,120})", R"(take[-\s+]or[-\s+]pay)"}},
    {"상대방_비공개",
     {R"(confidential\s+treatment)", R"(\[\*+\])",
      R"((?:customer|counterparty)[^.]{0,80}(?:not\s+(?:been\s+)?disclosed|undisclosed))"}},
};

namespace {

// Code points kept on each side of a match, so an excerpt is at most 320 longer than its match,
// ellipses aside.
constexpr int kSnippetContext = 160;

// Each pattern text is compiled once per process.
const Regex& compiled(const std::string& pattern) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<Regex>> cache;
  std::lock_guard<std::mutex> lock(mu);
  // A new pattern gets an empty slot here. A filled slot is never replaced or erased, so the
  // returned reference stays valid after the lock is released.
  auto& slot = cache[pattern];
  if (!slot) {
    try {
      slot = std::make_unique<Regex>(pattern, Regex::kIgnoreCase);
    } catch (...) {
      cache.erase(pattern);
      throw;
    }
  }
  return *slot;
}

// Walks a UTF-8 text by code points, forward and backward, from byte offsets.
std::size_t back_cps(std::string_view s, std::size_t byte, std::int64_t count) {
  // UTF-8 continuation bytes look like 10xxxxxx, so skipping them lands on a lead byte: from
  // offset 2, just after a two-byte letter, one step gives 0, not 1.
  while (count > 0 && byte > 0) {
    --byte;
    while (byte > 0 && (static_cast<unsigned char>(s[byte]) & 0xC0) == 0x80) --byte;
    --count;
  }
  return byte;
}
std::size_t forward_cps(std::string_view s, std::size_t byte, std::int64_t count) {
  while (count > 0 && byte < s.size()) {
    ++byte;
    while (byte < s.size() && (static_cast<unsigned char>(s[byte]) & 0xC0) == 0x80) ++byte;
    --count;
  }
  return byte;
}

}  // namespace

Json extract_facts(std::string_view text, const PatternTable& patterns, int max_per_category) {
  Json found = Json::object();
  Json unconfirmed = Json::array();
  // A limit of zero or less keeps no hits, which puts every category in the unconfirmed list.
  const std::size_t keep = max_per_category > 0 ? static_cast<std::size_t>(max_per_category) : 0;
  for (const auto& [category, pattern_texts] : patterns) {
    struct Hit {
      std::int64_t pos;
      std::string snippet;
    };
    std::vector<Hit> hits;
    std::int64_t total = 0;
    for (const std::string& pattern : pattern_texts) {
      const Regex& re = compiled(pattern);
      // code-point position of `counted_byte`, advanced as the matches move right
      std::size_t counted_byte = 0;
      std::int64_t counted_cps = 0;
      // every hit counted, none kept beyond those shown: the hits of a long text, held at once,
      // would take many times its size
      re.for_each(text, [&](const Regex::Match& m) {
        ++total;
        // Excerpts are full, but counting goes on. With a limit of 3 and five matches of the first
        // pattern, its first three are kept and later patterns only raise the total.
        if (hits.size() >= keep) return true;
        const std::size_t begin = m.start(0), end = m.end(0);
        // Only the stretch since the previous kept match is measured, so a pattern never counts
        // the same text twice.
        counted_cps += static_cast<std::int64_t>(cp_length(text.substr(counted_byte, begin - counted_byte)));
        counted_byte = begin;
        const std::size_t from = back_cps(text, begin, kSnippetContext);
        const std::size_t to = forward_cps(text, end, kSnippetContext);
        std::string snippet = (from > 0 ? "…" : "") + pytext::strip(text.substr(from, to - from)) + (to < text.size() ? "…" : "");
        hits.push_back(Hit{counted_cps, std::move(snippet)});
        return true;
      });
    }
    if (hits.empty()) {
      unconfirmed.push_back(category);
      continue;
    }
    // Hits were gathered pattern by pattern. Kept positions 500 and 900 from one pattern and 200
    // from the next are shown as 200, 500, 900.
    std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.pos < b.pos; });
    Json shown = Json::array();
    for (std::size_t i = 0; i < hits.size() && i < keep; ++i)
      shown.push_back(Json{{"pos", hits[i].pos}, {"snippet", std::move(hits[i].snippet)}});
    found[category] = Json{{"total_matches", total}, {"shown", std::move(shown)}};
  }
  return Json{{"found", std::move(found)}, {"unconfirmed", std::move(unconfirmed)}};
}

Json extract_dilution_facts(std::string_view text) { return extract_facts(text, DILUTION_PATTERNS); }
Json extract_contract_facts(std::string_view text) { return extract_facts(text, CONTRACT_PATTERNS); }

}  // namespace priceloom::us
