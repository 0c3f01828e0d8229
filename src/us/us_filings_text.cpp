#include "us/us_filings_text.h"

#include <algorithm>
#include <limits>

#include "platform/encoding.h"
#include "platform/error.h"
#include "platform/pytext.h"
#include "platform/read_meter.h"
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
  // each step makes a new text no longer than the last while the last is still held
  http::ReadMeter meter(html.size());
  meter.add(2 * html.size());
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

namespace {

// Whether a lower-casing may stop after byte `i` and go on at `i + 1`: between white space and a
// digit, a letter or white space nothing that depends on its neighbours (a final sigma) looks
// across, so the text lower-cased in parts is the text lower-cased whole.
bool case_cut(std::string_view s, std::size_t i) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  const char next = s[i + 1];
  return blank(s[i]) && (blank(next) || (next >= '0' && next <= '9') || (next >= 'a' && next <= 'z') ||
                         (next >= 'A' && next <= 'Z'));
}

// str.lower() of a long text, a part at a time (lower-casing one part takes some five times its
// size for a moment), metered: the result and the part being lower-cased.
std::string lower_in_parts(std::string_view text, http::ReadMeter& meter) {
  constexpr std::size_t kPart = std::size_t{1} << 20;
  meter.add(text.size() + text.size() / 8);
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  while (from < text.size()) {
    std::size_t to = std::min(text.size(), from + kPart);
    while (to < text.size() && !case_cut(text, to - 1)) ++to;
    meter.add(5 * (to - from));
    out += pytext::lower(text.substr(from, to - from));
    meter.remove(5 * (to - from));
    from = to;
  }
  return out;
}

// Byte offsets of code point indices (each decoded as to_u32 would), ascending; past the end: the size.
std::vector<std::size_t> byte_offsets(std::string_view text, const std::vector<std::int64_t>& sorted_indices) {
  std::vector<std::size_t> out;
  out.reserve(sorted_indices.size());
  std::size_t pos = 0;
  std::int64_t index = 0;
  for (std::int64_t want : sorted_indices) {
    while (index < want && pos < text.size()) {
      pos += pytext::decode_utf8(text, pos).length;
      ++index;
    }
    out.push_back(pos);
  }
  return out;
}

std::int64_t code_points(std::string_view text) { return static_cast<std::int64_t>(pytext::length(text)); }

}  // namespace

KeywordMatches count_matches(std::string_view text, std::string_view keyword, std::size_t keep) {
  KeywordMatches out;
  if (keyword.empty()) return out;
  http::ReadMeter meter(text.size());
  const std::string low = lower_in_parts(text, meter);
  const std::string key = pytext::lower(keyword);
  if (key.empty()) return out;
  const std::size_t step = std::max<std::size_t>(cp_length(keyword), 1);
  // positions count the code points of the lower-cased text, as its decoding reads them
  std::size_t counted_byte = 0;
  std::int64_t counted = 0;
  std::size_t from = 0;
  while (from <= low.size()) {
    const std::size_t j = low.find(key, from);
    if (j == std::string::npos) break;
    while (counted_byte < j) {
      counted_byte += pytext::decode_utf8(low, counted_byte).length;
      ++counted;
    }
    ++out.count;
    if (out.first.size() < keep) {
      meter.add(sizeof(std::int64_t));
      out.first.push_back(counted);
    }
    // on by the keyword's own length in code points
    from = j;
    for (std::size_t n = 0; n < step && from < low.size(); ++n) from += pytext::decode_utf8(low, from).length;
    if (from == j) ++from;
  }
  return out;
}

std::vector<std::int64_t> find_all_matches(std::string_view text, std::string_view keyword) {
  return count_matches(text, keyword, std::numeric_limits<std::size_t>::max()).first;
}

Json match_snippets(std::string_view text, std::string_view keyword, const std::vector<std::int64_t>& positions) {
  Json out = Json::array();
  if (positions.empty()) return out;
  const std::int64_t n = code_points(text);
  const auto k = static_cast<std::int64_t>(cp_length(keyword));
  for (std::int64_t p : positions) {
    const std::int64_t start = std::max<std::int64_t>(p - FIND_CONTEXT_CHARS, 0);
    const std::int64_t end = std::min<std::int64_t>(p + k + FIND_CONTEXT_CHARS, n);
    // the three slices text[start:p], text[p:p+k], text[p+k:end], clamped as Python slices are
    const auto a = py_slice_bounds(start, p, n), b = py_slice_bounds(p, p + k, n), c = py_slice_bounds(p + k, end, n);
    std::vector<std::int64_t> indices{a.first, a.second, b.first, b.second, c.first, c.second};
    std::vector<std::int64_t> sorted = indices;
    std::sort(sorted.begin(), sorted.end());
    const std::vector<std::size_t> offsets = byte_offsets(text, sorted);
    const auto at = [&](std::int64_t index) {
      return offsets[static_cast<std::size_t>(std::lower_bound(sorted.begin(), sorted.end(), index) - sorted.begin())];
    };
    const auto piece = [&](std::pair<std::int64_t, std::int64_t> range) {
      const std::size_t from = at(range.first), to = at(range.second);
      return pytext::to_utf8(pytext::to_u32(text.substr(from, to - from)));
    };
    std::string body = piece(a) + "**" + piece(b) + "**" + piece(c);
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
