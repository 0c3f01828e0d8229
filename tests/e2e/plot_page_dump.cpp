// Test-only program (not shipped): writes rendered chart pages into a folder so that the
// browser tests can open them in a real browser.
//   priceloom-plot-page-dump <folder>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>

#include <date/date.h>

#include "surface/plot_page.h"

namespace {

using priceloom::Json;
namespace surface = priceloom::surface;

std::string day_text(int offset) {
  const date::year_month_day d{date::sys_days{date::year{2025} / 1 / 2} + date::days{offset}};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d%02u%02u", int(d.year()), unsigned(d.month()), unsigned(d.day()));
  return buf;
}

// n bars oldest first, a wave around 70,000 won so that support and resistance form
Json bars(int n, double volume_scale = 1.0) {
  Json rows = Json::array();
  for (int i = 0; i < n; ++i) {
    const double mid = 70000 + 4000 * std::sin(i / 6.0) + 30 * i;
    const int open = static_cast<int>(mid + (i % 3 - 1) * 250);
    const int close = static_cast<int>(mid + (i % 2 ? 300 : -300));
    rows.push_back({{"date", day_text(i)},
                    {"open", open},
                    {"high", std::max(open, close) + 400},
                    {"low", std::min(open, close) - 400},
                    {"close", close},
                    {"volume", static_cast<std::int64_t>((100000 + 5000 * (i % 11)) * volume_scale)}});
  }
  return rows;
}

void write(const std::filesystem::path& path, const std::string& page) {
  std::ofstream out(path, std::ios::binary);
  out << page;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: priceloom-plot-page-dump <folder>\n";
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);
  const std::string hostile = "<script>window.__injected = 1</script>삼성 & \"전자\"";

  // 120 daily bars with computed zones
  write(dir / "chart120.html", surface::render_plot_page("005930", hostile, bars(120)));

  // custom levels whose labels hold markup, one label given as null, one zone without touches
  surface::PlotOptions custom;
  custom.custom_sr = Json::parse(R"([
    {"kind": "resistance", "price": 76000, "label": "<img src=x onerror=\"window.__injected = 2\">", "touches": 2},
    {"kind": "support", "low": 66000, "high": 67000, "label": null, "touches": 3, "strength": "strong"},
    {"kind": "support", "low": 64000, "high": 64001, "strength": "unheard-of"}])");
  write(dir / "custom.html", surface::render_plot_page("005930", "삼성전자", bars(60), custom));

  // no volume traded at all
  write(dir / "zero_volume.html", surface::render_plot_page("005930", "삼성전자", bars(30, 0.0)));

  // a single bar
  write(dir / "one_bar.html", surface::render_plot_page("005930", "삼성전자", bars(1)));

  // day, week and month frames in one page
  const std::vector<surface::PlotFrame> frames{{"day", bars(120)}, {"week", bars(52)}, {"month", bars(24)}};
  write(dir / "multi.html", surface::render_multi_plot_page("005930", hostile, frames));
  return 0;
}
