// Requests of the portal that are sent once: a busy answer (503) is reported, never asked again.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "hanweb/consensus.h"
#include "hanweb/fx_index.h"
#include "hanweb/market_list.h"
#include "hanweb/reports.h"
#include "hanweb_fixture.h"

namespace priceloom::hanweb {
namespace {

// Every request gets a 503, as a portal under load answers.
class BusyTransport : public http::Transport {
 public:
  http::Response send(const http::Request&) override {
    ++requests;
    return http::make_response(503, "<html>busy</html>", "text/html");
  }
  std::atomic<int> requests{0};
};

class SendOnce : public testing::HanwebTest {};

TEST_F(SendOnce, ABusyAnswerIsNotAskedAgain) {
  const std::pair<const char*, std::function<void()>> calls[] = {
      {"market list page", [] { market_stock_list(ORDER_VOLUME, "KOSPI", 10); }},
      {"fx daily", [] { get_krw_fx_daily(5); }},
      {"market index", [] { get_market_index(); }},
      {"investor trend", [] { get_market_investor_trend("KOSPI"); }},
      {"consensus", [] { get_consensus("005930"); }},
      {"statement basis", [] { get_fs_basis("005930"); }},
      {"report list", [] { get_reports("005930"); }},
      {"report detail", [] { get_report_detail("12345"); }},
  };
  for (const auto& [what, call] : calls) {
    auto busy = std::make_shared<BusyTransport>();
    http::set_transport(busy);
    cache::clear();
    try {
      call();
    } catch (const std::exception&) {
      // a failure or an empty answer: either way only the count matters here
    }
    EXPECT_EQ(busy->requests.load(), 1) << what;
  }
}

}  // namespace
}  // namespace priceloom::hanweb
