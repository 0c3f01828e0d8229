// Reading an ISO 8601 date-time given as text.
#include "calendar/bourse_hours.h"

namespace priceloom::calendar {

using namespace std::chrono;

Moment IsoDateTime::moment() const {
  // With an offset the result is a UTC moment: 09:00 at +09:00 becomes 00:00 UTC, and the written
  // offset is not kept as a zone.
  if (utc_offset) return Moment{Instant{local.time_since_epoch() - duration_cast<Micros>(*utc_offset)}, UTC()};
  return coerce_datetime(local);
}

namespace {

// A cursor over text it does not own, so the text must outlive it. The position must not pass the
// end, or the length subtraction in digits would wrap.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  bool done() const { return i_ == s_.size(); }
  char peek() const { return done() ? '\0' : s_[i_]; }
  // Must not be given '\0': peek returns that at the end, so it would match and move past the
  // text.
  bool eat(char c) {
    if (peek() != c) return false;
    ++i_;
    return true;
  }
  // exactly n digits
  std::optional<int> digits(int n) {
    // On failure the cursor stays where it was, since it advances only after all n digits are
    // read.
    if (s_.size() - i_ < static_cast<std::size_t>(n)) return std::nullopt;
    int v = 0;
    for (int k = 0; k < n; ++k) {
      char c = s_[i_ + static_cast<std::size_t>(k)];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    i_ += static_cast<std::size_t>(n);
    return v;
  }
  bool next_is_digit() const { return peek() >= '0' && peek() <= '9'; }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

// HH[:MM[:SS[.f]]] or HHMM[SS[.f]]; fills h, m, s and micros
bool read_time(Reader& r, int& h, int& m, int& sec, long& us, bool allow_fraction = true) {
  // Ranges are left to the caller, and so is unread text: "09:3015" succeeds here with "15" left
  // over, which parse_iso_datetime then rejects.
  auto hh = r.digits(2);
  if (!hh) return false;
  h = *hh;
  m = sec = 0;
  us = 0;
  bool extended = r.eat(':');
  if (!extended && !r.next_is_digit()) return true;
  auto mm = r.digits(2);
  if (!mm) return false;
  m = *mm;
  if (extended ? !r.eat(':') : !r.next_is_digit()) return true;
  auto ss = r.digits(2);
  if (!ss) return false;
  sec = *ss;
  if (allow_fraction && (r.eat('.') || r.eat(','))) {
    int n = 0;
    long frac = 0;
    while (r.next_is_digit()) {
      // Digits past the sixth are consumed but dropped, not rounded.
      if (n < 6) frac = frac * 10 + (r.peek() - '0');
      ++n;
      r.eat(r.peek());
    }
    if (n == 0) return false;
    // Scales short fractions to microseconds: .5 becomes 500000.
    for (int k = n; k < 6; ++k) frac *= 10;
    us = frac;
  }
  return true;
}

}  // namespace

std::optional<IsoDateTime> parse_iso_datetime(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  Reader r(text);
  auto y = r.digits(4);
  if (!y) return std::nullopt;
  // The first dash decides the form, so 2025-05-06 and 20250506 pass but 2025-0506 does not.
  bool extended = r.eat('-');
  auto mo = r.digits(2);
  if (!mo || (extended && !r.eat('-'))) return std::nullopt;
  auto d = r.digits(2);
  if (!d) return std::nullopt;
  const Day day{date::year{*y}, date::month{static_cast<unsigned>(*mo)}, date::day{static_cast<unsigned>(*d)}};
  // Catches dates the digits alone allow, such as 30 February, and year 0.
  if (*y < 1 || !day.ok()) return std::nullopt;

  int h = 0, m = 0, sec = 0;
  long us = 0;
  // Stays empty when the text names no offset, which moment() treats differently from the zero of
  // a Z.
  std::optional<seconds> offset;
  if (!r.done()) {
    if (!(r.eat('T') || r.eat('t') || r.eat(' '))) return std::nullopt;
    if (!read_time(r, h, m, sec, us)) return std::nullopt;
    if (h > 23 || m > 59 || sec > 59) return std::nullopt;
    if (r.eat('Z') || r.eat('z')) {
      offset = seconds{0};
    } else if (r.peek() == '+' || r.peek() == '-') {
      const int sign = r.peek() == '-' ? -1 : 1;
      r.eat(r.peek());
      int oh = 0, om = 0, os = 0;
      long ous = 0;
      if (!read_time(r, oh, om, os, ous, false)) return std::nullopt;
      if (oh > 23 || om > 59 || os > 59) return std::nullopt;
      // The sign covers all parts: -03:30 gives -12600 seconds.
      offset = seconds{sign * (oh * 3600 + om * 60 + os)};
    }
    if (!r.done()) return std::nullopt;
  }
  // Keeps the wall clock as written; the offset is subtracted only in moment(). A date alone means
  // midnight.
  LocalTime local{date::local_days{day}.time_since_epoch() + hours{h} + minutes{m} + seconds{sec} + Micros{us}};
  return IsoDateTime{local, offset};
}

}  // namespace priceloom::calendar
