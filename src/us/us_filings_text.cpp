#include "us/us_filings_text.h"

#include <algorithm>

#include "platform/encoding.h"
#include "platform/error.h"
#include "platform/pytext.h"
#include "us/us_filings_documents.h"
#include "us/us_filings_request.h"

namespace priceloom::us {
namespace {

const Regex& script_style_re() {
  static const Regex re(R"((?is)<(script|style)[^>]*>.*?</\1>)");
  return re;
}
const Regex& line_end_tag_re() {
  static const Regex re("(?i)<(?:br|/p|/tr|/div|/li)[^>]*>");
  return re;
}
const Regex& blank_run_re() {
  // \v in a PCRE2 class means any vertical space, line breaks included; \x0b is the vertical tab alone
  static const Regex re("[ \\t\\r\\f\\x0b]+");
  return re;
}
const Regex& blank_lines_re() {
  static const Regex re("\\n\\s*\\n+");
  return re;
}

// text[start:stop] of Python over code points: negative indices count from the end, then
// both are clamped to [0, n].
std::pair<std::int64_t, std::int64_t> py_slice_bounds(std::int64_t start, std::int64_t stop, std::int64_t n) {
  auto norm = [n](std::int64_t i) {
    if (i < 0) i += n;
    return std::clamp<std::int64_t>(i, 0, n);
  };
  std::int64_t a = norm(start), b = norm(stop);
  return {a, std::max(a, b)};
}

}  // namespace

const Regex& tag_re() {
  static const Regex re("<[^>]+>");
  return re;
}

std::string html_to_text(std::string_view html) {
  std::string s = script_style_re().sub(std::string_view(" "), html);
  s = line_end_tag_re().sub(std::string_view("\n"), s);
  s = tag_re().sub(std::string_view(" "), s);
  s = encoding::html_unescape(s);
  s = blank_run_re().sub(std::string_view(" "), s);
  s = blank_lines_re().sub(std::string_view("\n"), s);
  return pytext::strip(s);
}

std::string fetch_filing_text(std::int64_t cik, std::string_view accession, std::string_view document) {
  const std::string url = filing_url(cik, accession, document);
  std::string html =
      sec_guard("원문 조회 실패(" + std::string(document) + "): ", [&] { return sec_get_text(url); });
  return html_to_text(html);
}

std::vector<std::int64_t> find_all_matches(std::string_view text, std::string_view keyword) {
  std::vector<std::int64_t> out;
  if (keyword.empty()) return out;
  const std::u32string low = pytext::to_u32(pytext::lower(text));
  const std::u32string key = pytext::to_u32(pytext::lower(keyword));
  const std::size_t step = cp_length(keyword);
  std::size_t from = 0;
  while (from <= low.size()) {
    std::size_t j = low.find(key, from);
    if (j == std::u32string::npos) break;
    out.push_back(static_cast<std::int64_t>(j));
    from = j + step;
  }
  return out;
}

Json match_snippets(std::string_view text, std::string_view keyword, const std::vector<std::int64_t>& positions) {
  Json out = Json::array();
  if (positions.empty()) return out;
  const std::u32string t = pytext::to_u32(text);
  const auto n = static_cast<std::int64_t>(t.size());
  const auto k = static_cast<std::int64_t>(cp_length(keyword));
  auto piece = [&t, n](std::int64_t a, std::int64_t b) {
    auto [x, y] = py_slice_bounds(a, b, n);
    return pytext::to_utf8(std::u32string_view(t).substr(static_cast<std::size_t>(x), static_cast<std::size_t>(y - x)));
  };
  for (std::int64_t p : positions) {
    const std::int64_t start = std::max<std::int64_t>(p - FIND_CONTEXT_CHARS, 0);
    const std::int64_t end = std::min<std::int64_t>(p + k + FIND_CONTEXT_CHARS, n);
    std::string body = piece(start, p) + "**" + piece(p, p + k) + "**" + piece(p + k, end);
    std::string snippet = (start > 0 ? "…" : "") + pytext::strip(body) + (end < n ? "…" : "");
    out.push_back(Json{{"pos", p}, {"snippet", std::move(snippet)}});
  }
  return out;
}

std::size_t cp_length(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::size_t cp_to_byte(std::string_view text, std::size_t index) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == index) return i;
      ++seen;
    }
  }
  return text.size();
}

}  // namespace priceloom::us
