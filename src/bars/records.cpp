#include "bars/records.h"

namespace priceloom::bars {

std::optional<int> interval_minutes(std::string_view interval) {
  for (const auto& [name, minutes] : SUPPORTED_INTERVALS)
    if (name == interval) return minutes;
  return std::nullopt;
}

namespace {

using U128 = unsigned __int128;

int digit_count(U128 v) {
  int n = 0;
  while (v != 0) {
    v /= 10;
    ++n;
  }
  return n;
}

// magnitudes only
int compare_abs(const Decimal& a, const Decimal& b) {
  U128 ca = a.coefficient(), cb = b.coefficient();
  if (ca == 0 || cb == 0) return ca == cb ? 0 : (ca == 0 ? -1 : 1);
  // the position of the leading digit decides unless it is equal
  int la = digit_count(ca) + a.exponent(), lb = digit_count(cb) + b.exponent();
  if (la != lb) return la < lb ? -1 : 1;
  // same magnitude: scale the one with the larger exponent; its digit count stays below 39
  int ea = a.exponent(), eb = b.exponent();
  while (ea > eb) {
    ca *= 10;
    --ea;
  }
  while (eb > ea) {
    cb *= 10;
    --eb;
  }
  return ca == cb ? 0 : (ca < cb ? -1 : 1);
}

}  // namespace

int compare(const Decimal& a, const Decimal& b) {
  bool na = a.negative() && !a.is_zero(), nb = b.negative() && !b.is_zero();
  if (na != nb) return na ? -1 : 1;
  int c = compare_abs(a, b);
  return na ? -c : c;
}

}  // namespace priceloom::bars
