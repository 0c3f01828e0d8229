// Compiles Python-style patterns with PCRE2 and runs searches, splits and substitutions on UTF-8
// text. A pattern is first rewritten by translate, then compiled and, where possible,
// JIT-compiled; the constructor also reads out its group count and names. Single matches go
// through run, repeated ones through Impl::each, and both end in exec and build, which copies the
// result into a Match. The compiled code is not changed after construction, while match data
// belongs to one call and the match context to one thread. The code unit width must be defined
// before pcre2.h is included, since it selects the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "platform/regex.h"

#include <pcre2.h>

#include <stdexcept>
#include <type_traits>

#include <fmt/format.h>

namespace priceloom {

namespace {

// The size passed is in code units, which are single bytes here. A negative result means the code
// is unknown or the text did not fit, and then the bare number is reported.
std::string pcre2_message(int code) {
  PCRE2_UCHAR buf[256];
  const int n = pcre2_get_error_message(code, buf, sizeof buf);
  if (n < 0) return fmt::format("PCRE2 error {}", code);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Python pattern syntax that PCRE2 reads differently: \Z (end of subject only), \uXXXX and
// \UXXXXXXXX escapes, and the {,n} quantifier.
std::string translate(std::string_view p) {
  std::string out;
  out.reserve(p.size() + 8);
  // Tracks whether i is inside [...], where \Z must not become an end assertion and "{,3}" is a
  // set of members, not a quantifier.
  bool in_class = false;
  std::size_t i = 0;
  while (i < p.size()) {
    const char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      const char e = p[i + 1];
      const std::size_t width = e == 'u' ? 4 : e == 'U' ? 8 : 0;
      if (e == 'Z' && !in_class) {
        out += "\\z";
        i += 2;
        continue;
      }
      if (width && i + 2 + width <= p.size()) {
        bool all_hex = true;
        for (std::size_t k = 0; k < width; ++k) all_hex = all_hex && is_hex(p[i + 2 + k]);
        if (all_hex) {
          out += "\\x{";
          out.append(p.substr(i + 2, width));
          out += '}';
          i += 2 + width;
          continue;
        }
      }
      // Both characters are copied in one step, so an escaped bracket does not open or close a
      // class, and in "\\Z" the second backslash is not taken as the start of \Z.
      out.append(p.substr(i, 2));
      i += 2;
      continue;
    }
    if (in_class) {
      if (c == ']') in_class = false;
      out += c;
      ++i;
      continue;
    }
    if (c == '[') {
      in_class = true;
      out += c;
      ++i;
      // a ']' right after '[' or '[^' is a literal member
      if (i < p.size() && p[i] == '^') out += p[i++];
      // Without this, "[]{,3}]" would seem closed at its first ']' and the members "{,3}" would be
      // rewritten as a quantifier.
      if (i < p.size() && p[i] == ']') out += p[i++];
      continue;
    }
    if (c == '{' && i + 1 < p.size() && p[i + 1] == ',') {
      std::size_t j = i + 2;
      while (j < p.size() && is_digit(p[j])) ++j;
      // At least one digit and a closing brace are required; other text starting with "{," is
      // copied as it stands.
      if (j > i + 2 && j < p.size() && p[j] == '}') {
        // Only "{," is consumed: for "{,5}" this writes "{0," and the main loop then copies "5}"
        // as ordinary characters.
        out += "{0,";
        i += 2;
        continue;
      }
    }
    out += c;
    ++i;
  }
  return out;
}

// Per-thread match context: limits and a JIT stack large enough for 100 KB subjects.
struct ThreadContext {
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* jit_stack = nullptr;
  ThreadContext() {
    context = pcre2_match_context_create(nullptr);
    if (!context) throw std::bad_alloc();
    // These limits make a pattern that backtracks without end fail with an error, which exec turns
    // into a RegexError. The depth and heap limits act on the interpreter; the heap limit of 512 *
    // 1024 KiB is 512 MiB.
    pcre2_set_match_limit(context, 50'000'000);
    pcre2_set_depth_limit(context, 10'000'000);
    pcre2_set_heap_limit(context, 512 * 1024);  // KiB
    jit_stack = pcre2_jit_stack_create(32 * 1024, 8 * 1024 * 1024, nullptr);
    // A failed stack allocation is tolerated: JIT code then runs on its small default stack, and
    // exec falls back to the interpreter if that overflows.
    if (jit_stack) pcre2_jit_stack_assign(context, nullptr, jit_stack);
  }
  ~ThreadContext() {
    pcre2_match_context_free(context);
    if (jit_stack) pcre2_jit_stack_free(jit_stack);
  }
  ThreadContext(const ThreadContext&) = delete;
  ThreadContext& operator=(const ThreadContext&) = delete;
};

// Built on a thread's first match and freed when the thread ends. A JIT stack must not serve two
// matches at once, so it cannot be shared between threads.
pcre2_match_context* thread_context() {
  thread_local ThreadContext ctx;
  return ctx.context;
}

struct MatchDataDeleter {
  void operator()(pcre2_match_data* md) const { pcre2_match_data_free(md); }
};
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataDeleter>;

// One piece of a parsed sub() template: literal text or a group reference.
struct TemplatePiece {
  // Used only when group is empty; a group piece leaves it "".
  std::string literal;
  std::optional<std::size_t> group;
};

}  // namespace

struct Regex::Impl {
  pcre2_code* code = nullptr;
  std::uint32_t captures = 0;
  std::vector<std::pair<std::string, std::size_t>> names;

  // code is still null when the constructor throws for a pattern that does not compile;
  // pcre2_code_free accepts null.
  ~Impl() { pcre2_code_free(code); }

  MatchData new_match_data() const {
    // Sized from the pattern, so there is an offset pair for group 0 and for each capture; build
    // relies on this when it reads captures + 1 pairs.
    MatchData md(pcre2_match_data_create_from_pattern(code, nullptr));
    if (!md) throw std::bad_alloc();
    return md;
  }

  // true on a match; throws on anything but "no match"
  bool exec(std::string_view subject, std::size_t pos, std::uint32_t options, pcre2_match_data* md) const {
    auto* s = reinterpret_cast<PCRE2_SPTR>(subject.data());
    int rc = pcre2_match(code, s, subject.size(), pos, options, md, thread_context());
    // The JIT stack has a fixed maximum, while the interpreter keeps its backtracking state on the
    // heap, so the same match is tried again without JIT before giving up.
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
      rc = pcre2_match(code, s, subject.size(), pos, options | PCRE2_NO_JIT, md, thread_context());
    }
    if (rc >= 0) return true;
    if (rc == PCRE2_ERROR_NOMATCH) return false;
    const std::string why = pcre2_message(rc);
    // A limit means the search was cut short, not that nothing matches, so it must not be reported
    // as false.
    if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT) {
      throw RegexError("정규식 검사가 처리 한도를 넘었습니다.", why);
    }
    throw RegexError(fmt::format("정규식 검사에 실패했습니다: {}", why), why);
  }

  // Copies the group texts out of the subject, so a Match stays valid after the subject and the
  // match data are gone. It must run before md is used for another match.
  Match build(std::string_view subject, pcre2_match_data* md) const {
    Match m;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    const std::size_t n = captures + 1;
    m.groups_.reserve(n);
    m.spans_.reserve(n);
    for (std::size_t g = 0; g < n; ++g) {
      const PCRE2_SIZE a = ov[2 * g], b = ov[2 * g + 1];
      // A group that took no part, like the second in "(a)|(b)" on "a", keeps its slot as nullopt
      // with npos offsets, so group numbers remain indexes.
      if (a == PCRE2_UNSET || b == PCRE2_UNSET || a > b) {
        m.groups_.emplace_back(std::nullopt);
        m.spans_.emplace_back(std::string::npos, std::string::npos);
      } else {
        m.groups_.emplace_back(std::string(subject.substr(a, b - a)));
        m.spans_.emplace_back(a, b);
      }
    }
    // Copied into each Match so that lookup by name does not depend on the Regex still existing.
    m.names_ = names;
    return m;
  }

  // Python's iteration over successive matches: after an empty match the next one may not be
  // empty at the same place (it may be non-empty there, or start further on).
  template <class Fn>
  void each(std::string_view subject, int count, Fn&& fn) const {
    // Zero means no limit; a negative count gives no matches, so sub returns the subject unchanged
    // and split returns it as one piece.
    if (count < 0) return;
    MatchData md = new_match_data();
    std::size_t pos = 0;
    std::uint32_t options = 0;
    int n = 0;
    // pos may equal the size, because an empty match can still be found at the very end.
    while (pos <= subject.size() && (count == 0 || n < count)) {
      if (!exec(subject, pos, options, md.get())) break;
      const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
      const std::size_t start = ov[0], end = std::max(ov[0], ov[1]);
      // Chosen at compile time from the callback's return type: for_each can stop the loop by
      // returning false, while the void callbacks run until the count or the matches run out.
      if constexpr (std::is_same_v<std::invoke_result_t<Fn&, Match&&>, bool>) {
        if (!fn(build(subject, md.get()))) break;  // the caller has what it needs
      } else {
        fn(build(subject, md.get()));
      }
      ++n;
      // With "x*" on "axb" the matches are 0-0, 1-2, 2-2 and 3-3. After the empty one at 0 the
      // flag forbids another there, so the search moves on to "x"; without it the loop would find
      // 0-0 forever.
      options = end == start ? PCRE2_NOTEMPTY_ATSTART : 0;
      pos = end;
    }
  }

  std::size_t group_by_name(std::string_view name) const {
    for (const auto& [n, idx] : names)
      if (n == name) return idx;
    throw RegexError(fmt::format("정규식 치환 문자열의 그룹 이름을 찾을 수 없습니다: {}", name),
                     fmt::format("unknown group name '{}'", name));
  }

  // Parses a Python re.sub template.
  std::vector<TemplatePiece> parse_template(std::string_view t) const {
    // Starts with one empty literal so that pieces.back() exists from the first character;
    // neighbouring literals are then merged into one piece.
    std::vector<TemplatePiece> pieces(1);
    auto literal = [&](std::string_view s) {
      if (pieces.back().group) pieces.emplace_back();
      pieces.back().literal.append(s);
    };
    auto group = [&](std::size_t g) {
      // Checked while parsing, so sub can index groups_ by this number without checking again.
      if (g > captures) {
        throw RegexError(fmt::format("정규식 치환 문자열의 그룹 번호가 잘못되었습니다: {}", g),
                         fmt::format("invalid group reference {}", g));
      }
      pieces.push_back(TemplatePiece{"", g});
    };
    auto bad = [&](std::string_view what) {
      return RegexError(fmt::format("정규식 치환 문자열이 잘못되었습니다: {}", what), std::string(what));
    };
    auto is_oct = [](char c) { return c >= '0' && c <= '7'; };
    // an octal escape's code point (at most 0o377) as UTF-8
    auto octal_char = [](unsigned v) {
      std::string ch;
      if (v < 0x80) {
        ch += static_cast<char>(v);
      } else {
        // Two-byte UTF-8: \351 is 233 (0xE9) and gives the bytes C3 A9.
        ch += static_cast<char>(0xC0 | (v >> 6));
        ch += static_cast<char>(0x80 | (v & 0x3F));
      }
      return ch;
    };
    std::size_t i = 0;
    while (i < t.size()) {
      const char c = t[i];
      if (c != '\\') {
        literal(t.substr(i, 1));
        ++i;
        continue;
      }
      if (i + 1 >= t.size()) throw bad("bad escape (end of pattern)");
      const char e = t[i + 1];
      if (e == 'g') {
        if (i + 2 >= t.size() || t[i + 2] != '<') throw bad("missing <");
        const std::size_t close = t.find('>', i + 3);
        if (close == std::string_view::npos) throw bad("missing >, unterminated name");
        const std::string_view name = t.substr(i + 3, close - i - 3);
        if (name.empty()) throw bad("missing group name");
        bool numeric = true;
        for (char d : name) numeric = numeric && is_digit(d);
        if (numeric) {
          std::size_t g = 0;
          // Capped at 1u << 20 at each digit so that a long number cannot wrap round to a valid
          // group; a capped value is still refused by group().
          for (char d : name) g = std::min<std::size_t>(g * 10 + static_cast<std::size_t>(d - '0'), 1u << 20);
          group(g);
        } else {
          group(group_by_name(name));
        }
        i = close + 1;
      } else if (e == '0') {
        // octal escape: \0 followed by up to two octal digits
        std::size_t j = i + 2;
        // "\012" reads 1 and 2 and gives 10, a newline; a plain "\0" leaves v at 0 and gives a NUL
        // byte.
        unsigned v = 0;
        while (j < t.size() && j < i + 4 && is_oct(t[j])) v = v * 8 + static_cast<unsigned>(t[j++] - '0');
        literal(octal_char(v));
        i = j;
      } else if (is_digit(e)) {
        std::size_t j = i + 2;
        if (j < t.size() && is_digit(t[j])) {
          // Three octal digits are a character, not a group: "\101" is 65, "A". Otherwise two
          // digits are a group number, so "\108" is group 10 followed by a literal "8".
          if (is_oct(e) && is_oct(t[j]) && j + 1 < t.size() && is_oct(t[j + 1])) {
            const unsigned v = static_cast<unsigned>((e - '0') * 64 + (t[j] - '0') * 8 + (t[j + 1] - '0'));
            // Three digits can reach 0777; "\400" is 256 and is refused.
            if (v > 0377) throw bad("octal escape value outside of range 0-0o377");
            literal(octal_char(v));
            i = j + 2;
            continue;
          }
          group(static_cast<std::size_t>((e - '0') * 10 + (t[j] - '0')));
          i = j + 1;
        } else {
          group(static_cast<std::size_t>(e - '0'));
          i = j;
        }
      } else {
        static constexpr std::string_view kFrom = "abfnrtv\\";
        static constexpr std::string_view kTo = "\a\b\f\n\r\t\v\\";
        // The two strings run in parallel: the position found in kFrom picks the character from
        // kTo.
        const std::size_t k = kFrom.find(e);
        if (k != std::string_view::npos) {
          literal(kTo.substr(k, 1));
        } else if ((e >= 'a' && e <= 'z') || (e >= 'A' && e <= 'Z')) {
          throw bad(fmt::format("bad escape \\{}", e));
        } else {
          // An escape that is neither a letter nor a digit keeps its backslash, so "\." yields
          // both characters.
          literal(t.substr(i, 2));
        }
        i += 2;
      }
    }
    return pieces;
  }
};

// ---- Match ----

std::optional<std::string> Regex::Match::group(std::size_t index) const {
  if (index >= groups_.size()) throw std::out_of_range("no such group");
  return groups_[index];
}

std::optional<std::string> Regex::Match::group(std::string_view name) const {
  for (const auto& [n, idx] : names_)
    if (n == name) return group(idx);
  throw std::out_of_range("no such group");
}

std::string Regex::Match::str(std::size_t index) const { return group(index).value_or(std::string()); }

std::size_t Regex::Match::start(std::size_t index) const {
  if (index >= spans_.size()) throw std::out_of_range("no such group");
  return spans_[index].first;
}

std::size_t Regex::Match::end(std::size_t index) const {
  if (index >= spans_.size()) throw std::out_of_range("no such group");
  return spans_[index].second;
}

// ---- Regex ----

Regex::Regex(std::string_view pattern, unsigned flags) : pattern_(pattern), impl_(std::make_unique<Impl>()) {
  // UTF and UCP make \w, \d and \s follow Unicode; MATCH_INVALID_UTF lets a subject with broken
  // UTF-8 be searched instead of ending in an error.
  std::uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (flags & kIgnoreCase) options |= PCRE2_CASELESS;
  if (flags & kMultiline) options |= PCRE2_MULTILINE;
  if (flags & kDotAll) options |= PCRE2_DOTALL;
  if (flags & kVerbose) options |= PCRE2_EXTENDED;

  std::unique_ptr<pcre2_compile_context, void (*)(pcre2_compile_context*)> cctx(pcre2_compile_context_create(nullptr),
                                                                               pcre2_compile_context_free);
  if (!cctx) throw std::bad_alloc();
  // Only "\n" ends a line, whatever default the library was built with, so "." matches "\r".
  pcre2_set_newline(cctx.get(), PCRE2_NEWLINE_LF);

  const std::string translated = translate(pattern);
  int error = 0;
  PCRE2_SIZE offset = 0;
  impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(), options, &error,
                              &offset, cctx.get());
  if (!impl_->code) {
    const std::string why = pcre2_message(error);
    // The offset counts bytes in the translated pattern, which can differ from the place in
    // pattern_ after a rewrite.
    throw RegexError(fmt::format("정규식을 해석할 수 없습니다: {} (위치 {})", why, offset),
                     fmt::format("{} at position {} in pattern {}", why, offset, pattern_));
  }
  pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE);  // the interpreter is used when JIT is unavailable

  pcre2_pattern_info(impl_->code, PCRE2_INFO_CAPTURECOUNT, &impl_->captures);
  std::uint32_t name_count = 0, entry_size = 0;
  PCRE2_SPTR table = nullptr;
  pcre2_pattern_info(impl_->code, PCRE2_INFO_NAMECOUNT, &name_count);
  if (name_count > 0) {
    pcre2_pattern_info(impl_->code, PCRE2_INFO_NAMEENTRYSIZE, &entry_size);
    pcre2_pattern_info(impl_->code, PCRE2_INFO_NAMETABLE, &table);
    for (std::uint32_t k = 0; k < name_count; ++k) {
      const PCRE2_SPTR entry = table + static_cast<std::size_t>(k) * entry_size;
      // Each table entry starts with the group number in two bytes, high byte first (1, 4 is 260),
      // followed by the zero-terminated name.
      const std::size_t index = (static_cast<std::size_t>(entry[0]) << 8) | entry[1];
      impl_->names.emplace_back(std::string(reinterpret_cast<const char*>(entry + 2)), index);
    }
  }
}

// Defaulted here because unique_ptr needs the complete Impl to destroy it. A moved-from Regex has
// a null impl_ and must not be matched with until it is assigned again.
Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

std::optional<Regex::Match> Regex::run(std::string_view subject, std::size_t pos, unsigned options) const {
  // PCRE2 reports a start beyond the subject as an error, which exec would throw; here it simply
  // means no match.
  if (pos > subject.size()) return std::nullopt;
  MatchData md = impl_->new_match_data();
  if (!impl_->exec(subject, pos, options, md.get())) return std::nullopt;
  return impl_->build(subject, md.get());
}

std::optional<Regex::Match> Regex::search(std::string_view subject, std::size_t pos) const {
  return run(subject, pos, 0);
}

std::optional<Regex::Match> Regex::match(std::string_view subject, std::size_t pos) const {
  return run(subject, pos, PCRE2_ANCHORED);
}

std::optional<Regex::Match> Regex::fullmatch(std::string_view subject) const {
  // The end is part of the match condition, so the engine backtracks to reach it: "a|ab" matches
  // all of "ab", though its first alternative stops after "a".
  return run(subject, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
}

std::vector<Regex::Match> Regex::find_all(std::string_view subject) const {
  std::vector<Match> out;
  impl_->each(subject, 0, [&](Match&& m) { out.push_back(std::move(m)); });
  return out;
}

void Regex::for_each(std::string_view subject, const std::function<bool(const Match&)>& fn) const {
  impl_->each(subject, 0, [&](Match&& m) -> bool { return fn(m); });
}

std::string Regex::sub(std::string_view replacement, std::string_view subject, int count) const {
  // Parsed once before matching, so a bad template throws even when the subject has no match.
  const std::vector<TemplatePiece> pieces = impl_->parse_template(replacement);
  return sub(
      [&](const Match& m) {
        std::string r;
        for (const auto& p : pieces) {
          if (p.group) {
            // An unmatched group adds nothing to the replacement.
            if (const auto& g = m.groups_[*p.group]) r += *g;
          } else {
            r += p.literal;
          }
        }
        return r;
      },
      subject, count);
}

std::string Regex::sub(const std::function<std::string(const Match&)>& fn, std::string_view subject, int count) const {
  std::string out;
  out.reserve(subject.size());
  std::size_t last = 0;
  impl_->each(subject, count, [&](Match&& m) {
    // Copies the text between the previous match and this one. Replacing "x*" by "-" in "axb"
    // gives "-a--b-".
    out.append(subject.substr(last, m.start() - last));
    out += fn(m);
    last = m.end();
  });
  out.append(subject.substr(last));
  return out;
}

std::vector<std::string> Regex::split(std::string_view subject, int maxsplit) const {
  std::vector<std::string> out;
  std::size_t last = 0;
  // maxsplit counts matches, not pieces: splitting "a,b,c" on "," with 1 gives "a" and "b,c".
  impl_->each(subject, maxsplit, [&](Match&& m) {
    out.emplace_back(subject.substr(last, m.start() - last));
    // Group 0, the separator itself, is left out; "(,)" on "a,b" gives "a", ",", "b".
    for (std::size_t g = 1; g < m.size(); ++g) out.push_back(m.str(g));
    last = m.end();
  });
  // The rest is added even when empty, so a result has at least one piece, also for an empty
  // subject.
  out.emplace_back(subject.substr(last));
  return out;
}

}  // namespace priceloom
