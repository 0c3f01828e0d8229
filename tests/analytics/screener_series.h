#pragma once
// A generated bar series shared by the screener tests; its indicator values were computed
// independently and are pasted into the tests as expected numbers.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/json.h"

namespace priceloom::analytics::test {

inline double close_at(int i) { return 1000 + 37 * ((i * 7) % 11) - 23 * ((i * 5) % 7) + 3 * i; }
inline double high_at(int i) { return close_at(i) + (i % 4) * 5 + 2; }
inline double low_at(int i) { return close_at(i) - (i % 3) * 6 - 1; }
inline int volume_at(int i) { return 1000 + ((i * 13) % 17) * 100; }

inline std::vector<double> closes(int n) {
  std::vector<double> out;
  for (int i = 0; i < n; ++i) out.push_back(close_at(i));
  return out;
}

// Daily rows oldest first, dated from 2024-01-01 on (one row per calendar day is enough here).
inline Json rows(int n) {
  Json out = Json::array();
  for (int i = 0; i < n; ++i) {
    char date[16];
    std::snprintf(date, sizeof date, "2024%02d%02d", 1 + i / 28, 1 + i % 28);
    out.push_back({{"date", date},
                   {"open", static_cast<int>(close_at(i))},
                   {"high", static_cast<int>(high_at(i))},
                   {"low", static_cast<int>(low_at(i))},
                   {"close", static_cast<int>(close_at(i))},
                   {"volume", volume_at(i)}});
  }
  return out;
}

}  // namespace priceloom::analytics::test
