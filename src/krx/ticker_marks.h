#pragma once
// Listing flags of KRX stocks: which KOSPI and KOSDAQ stocks are in liquidation trading
// (정리매매), investment-caution alert issues (투자주의환기종목) or management issues (관리종목),
// read once a trading day from the stock master archives a broker publishes (one fixed-width
// cp949 line per listed instrument, Y/N cells near the end of the line).
//
// A list that cannot be had or trusted is an error (TickerMarksError), never an empty list:
// an empty answer would let stocks in liquidation trading into screen results unnoticed. A
// failed download falls back to the last good list (memo, else the copy on disk under
// cache/ticker_marks of the product home) while it is at most three trading days behind.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "calendar/bourse_hours.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/json.h"

namespace priceloom::krx {

// ---- constants ---------------------------------------------------------------------------
inline constexpr std::string_view SOURCE_ID = "ticker_marks";
inline constexpr std::string_view SOURCE_LABEL = "한국투자증권 종목 마스터";
inline constexpr std::string_view LIQUIDATION = "정리매매";
inline constexpr std::string_view CAUTION_ALERT = "투자주의환기종목";
inline constexpr std::string_view MANAGEMENT = "관리종목";

// market -> archive path on the download host (host setting PRICELOOM_ENDPOINT_MASTER)
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 2> MASTER_PATHS = {{
    {"KOSPI", "/common/master/kospi_code.mst.zip"},
    {"KOSDAQ", "/common/master/kosdaq_code.mst.zip"},
}};
// the archive address of a market, or nullopt for a market not listed above
std::optional<std::string> master_url(std::string_view market);

// The fixed tail that ends every master line: its length, the flag cells in order (label,
// position in the tail) and the SPAC cell.
struct MasterLayout {
  std::size_t tail;
  std::vector<std::pair<std::string_view, std::size_t>> flags;
  std::size_t spac;
};
// nullptr for a market without a layout
const MasterLayout* master_layout(std::string_view market);

struct RowRange {
  int low, high;  // both ends included
};
std::optional<RowRange> row_range(std::string_view market);
// the largest plausible share of the counted rows that carry a flag
double max_share(std::string_view label);

inline constexpr int RETRY_SECONDS = 600;
inline constexpr int FRESH_SECONDS = 604800;
inline constexpr int STALE_LIMIT_TRADING_DAYS = 3;
// an archive member inflating past this is refused like a damaged archive (real ones are < 1 MB)
inline constexpr std::size_t MAX_MEMBER_BYTES = std::size_t{10} << 20;

// ---- errors ------------------------------------------------------------------------------
// The flag lists cannot be used.
PRICELOOM_ERROR_CLASS(TickerMarksError, RuntimeError, "TickerMarksError");

// The file arrived but its shape is not the usual one. reason: "count" (row count) or "shape".
class ListingFormatError : public TickerMarksError {
 public:
  ListingFormatError(std::string message, std::string reason);
  std::string_view type_name() const noexcept override { return "ListingFormatError"; }
  const std::string& reason() const noexcept { return reason_; }

 private:
  std::string reason_;
};

// An archive that does not open or unpack (the cause of a ListingFormatError).
PRICELOOM_ERROR_CLASS(BadZipFile, RuntimeError, "BadZipFile");

// ---- the record --------------------------------------------------------------------------
using CodeSet = std::set<std::string>;  // ordered by character code, as written to disk

struct MarketFlags {
  std::string market;
  // flag label -> codes, in layout order (every label of the market present, maybe empty)
  std::vector<std::pair<std::string, CodeSet>> codes{};
  // code -> name of every code carrying at least one flag, in file order
  std::vector<std::pair<std::string, std::string>> names{};
  // when the master file was made (the archive stamp, read as Korean time)
  std::optional<calendar::IsoDateTime> generated_at{};
  std::int64_t rows = 0;
  std::optional<Day> list_day{};  // the day the list describes
  bool from_last_good = false;
  std::int64_t days_behind = 0;

  bool operator==(const MarketFlags&) const = default;

  // the codes of a label, or nullptr when the record has no such label
  const CodeSet* codes_of(std::string_view label) const;
  // the name of a flagged code
  std::optional<std::string> name_of(std::string_view code) const;
  // the labels whose sets hold the code, in layout order
  std::vector<std::string> flags_of(std::string_view code) const;

  // {"market", "codes" (label -> sorted list), "names", "generated_at", "rows", "list_day"}
  Json to_json() const;
  // Throws (InvalidValueError or a JSON error) for a document that cannot be rebuilt.
  static MarketFlags from_json(const Json& data);
};

// ISO text of a date-time as the record writes it (fraction only when not zero, offset when set).
std::string iso_datetime_text(const calendar::IsoDateTime& value);

// Reads an unzipped master file. Raises ListingFormatError (the checks of row count, Y/N cells,
// SPAC column and flag shares); a market without a layout raises LookupFailedError.
MarketFlags parse_master(std::string_view raw, std::string_view market,
                         const std::optional<calendar::IsoDateTime>& generated_at = std::nullopt);

// ---- archive -----------------------------------------------------------------------------
struct ArchiveMember {
  std::string bytes;
  // the member's stored DOS date and time (no zone); nullopt when they are not a valid time
  std::optional<LocalTime> stamp;
};
// The first member of a ZIP archive in directory order, inflated (at most MAX_MEMBER_BYTES).
// Raises BadZipFile for anything that does not unpack.
ArchiveMember read_first_member(std::string_view archive);

// ---- the service -------------------------------------------------------------------------
// The flags of "KOSPI" or "KOSDAQ" (any letter case) for the trading day of `now` (default:
// the clock's present time). One download per market and trading day; calls are serialised
// by one process-wide lock, so concurrent callers share one download. The same record is
// handed to every caller while its memo entry serves.
std::shared_ptr<const MarketFlags> get_market_flags(std::string_view market,
                                                    const std::optional<calendar::Moment>& now = std::nullopt);

// The trading day a list should belong to at `now`: that Korean date when it trades, else the
// last trading day before it (at most 15 days back; else the date itself).
Day effective_day(const calendar::Moment& now);
// The last trading day before `day` (at most 15 days back; else 16 days before).
Day previous_trading_day(Day day);
// Trading days after `list_day` up to and including `day` (0 when list_day is not before day).
std::int64_t trading_days_behind(Day list_day, Day day);
// "어제(M/D)" when the list day is both yesterday and the previous trading day, else "M/D".
std::string list_day_label(Day list_day, const std::optional<calendar::Moment>& now = std::nullopt);

// Empties the daily memo (the files on disk stay).
void clear_cache();
// The folder of the last good lists (created only when written).
std::filesystem::path store_dir();
// Writes the record as the market's last good list; never throws.
void save_last_good(const MarketFlags& flags) noexcept;
// The market's last good list, or nullopt when missing, unreadable or without a list day.
std::optional<MarketFlags> load_last_good(std::string_view market) noexcept;

}  // namespace priceloom::krx
