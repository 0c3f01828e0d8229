#pragma once
// One-minute bars of one KRX stock for one trading day from Kiwoom's minute chart (ka10080),
// newest first, followed through the continuation flag and key; regular session only.
// Also the row reading that the Kiwoom US chart shares.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brokers/kiwoom/client.h"
#include "bars/provider_frame.h"

namespace priceloom::brokers::kiwoom {

using bars::BarDataset;
using bars::BarFrame;
using bars::BarRequest;
using bars::FetchRun;
using bars::NormalizedBar;
using bars::ProviderCapabilities;
using calendar::Moment;

inline constexpr int KIWOOM_KR_DEFAULT_MAX_PAGES = 40;

class KiwoomDomesticProvider : public BarFrame<KiwoomClient> {
 public:
  static constexpr const char* PROVIDER_ID = "kiwoom";
  KiwoomDomesticProvider(std::shared_ptr<KiwoomClient> client, std::string profile,
                         int max_pages = KIWOOM_KR_DEFAULT_MAX_PAGES)
      : BarFrame(std::move(client), std::move(profile), max_pages) {}

  std::string provider_id() const override { return PROVIDER_ID; }
  ProviderCapabilities capabilities(const std::string& profile) const override;
  BarDataset fetch_bars(const BarRequest& request) const override;
};

// ---- Kiwoom chart rows (KRX and US) ---------------------------------------------------------

inline constexpr std::string_view KIWOOM_STALL_WARNING = "연속조회 키가 앞 페이지에서 이어지지 않아 조회를 멈췄어요.";

// A signed price text read as its absolute value: the sign is the broker's rise-or-fall mark.
// Throws InvalidValueError ("empty price" for an empty text) when it is no unsigned decimal
// after one leading sign.
Decimal kiwoom_decimal_price(const Json& value);
// A row of a Kiwoom minute chart (cntr_tm, *_pric, cur_prc, trde_qty) as a one-minute bar whose
// start is cntr_tm's wall clock in `zone`, seconds dropped; nullopt when it does not convert.
std::optional<NormalizedBar> parse_kiwoom_minute_row(const Json& row, calendar::Zone zone);
// A market's zone and regular session, both ends included.
struct KiwoomSession {
  std::string_view market;  // the calendar that gives a day's own hours; open/close serve other days
  calendar::Zone zone;
  calendar::TimeOfDay open;
  calendar::TimeOfDay close;
};
// A row as the walk sees it: `day` (YYYYMMDD, the row's business date) against the trading
// date, and the start its cntr_tm reads as in `zone`; nullopt for a row whose day is unknown.
std::optional<bars::WalkRow> kiwoom_walk_row(const Json& row, std::string_view day, calendar::Zone zone,
                                             std::string_view trading_date);
// A row of the trading day: its bar goes into `page`, or it is counted unreadable or, outside the
// session, in `session_dropped`.
void take_kiwoom_minute_row(FetchRun& run, const Json& row, const KiwoomSession& session,
                            std::vector<NormalizedBar>& page, std::size_t& session_dropped);
// return_code absent, null, 0 or "0"
bool kiwoom_answer_ok(const Json& payload);
// The row list of an answer; nullptr when it is missing or empty. A value that is not a list of
// objects raises "source_parse_error": such an answer cannot be read at all.
const Json* kiwoom_rows(const Json& payload, const char* key);
// Moves (cont_yn, next_key) on to the answer's key; false when the answer has no page after it.
bool kiwoom_continue(const KiwoomResponse& answer, std::optional<std::string>& cont_yn,
                     std::optional<std::string>& next_key);
// What follows a page's rows (`walked`, of `page_rows` rows), the same for both charts: a walk
// that stalled stops with the warning; a page with no bar, no row of another day (`others_seen`)
// and nothing outside the session is unreadable; a walk past the open (confirmed) or the row
// limit ends it; otherwise the answer's key decides. True: ask for the next page.
bool kiwoom_page_end(FetchRun& run, const std::vector<bars::WalkRow>& walked, std::size_t page_rows,
                     std::vector<NormalizedBar> page, bool others_seen, std::size_t session_dropped,
                     const KiwoomResponse& answer, std::optional<std::string>& cont_yn,
                     std::optional<std::string>& next_key, const std::string& cursor);
// null, empty or white space only
bool kiwoom_blank(const Json& value);

}  // namespace priceloom::brokers::kiwoom
