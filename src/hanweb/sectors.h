#pragma once
// The portal's industry sectors (업종): the sector list, the sector of one stock with the
// portal's own PER, and the member stocks of a sector found by (part of) its name.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/json.h"

namespace priceloom::hanweb {

inline constexpr std::string_view NO_SECTOR_REASON = "업종 정보 없음 (ETF·ETN이거나 업종 미분류)";

struct SectorList {
  Json rows;              // {name, sector_id, change_rate, total_count, up_count, flat_count, down_count}
  bool page_full = false;  // the one page of 100 came back full: sectors past the 100th may be missing
};
// list_sectors with the one page's fill stated. Cached (300 s / 3600 s).
SectorList list_sectors_page();
// list_sectors: the rows alone.
Json list_sectors();

// get_stock_sector: {code, sector_name, sector_id, per_ttm, eps_ttm_hanweb, sector_per_hanweb
// (always null), reason?, _parse_miss?}. The sector number comes only from the industry
// request: when that request fails the failure is raised (an outage is not "no sector"); a
// failed detail request folds into the record. Cached (300 s / 3600 s), except records whose
// detail request failed.
Json get_stock_sector(const std::string& code);

// get_sector_stocks: {sector_name, sector_id, stocks, total_count, fetched_count, start_index,
// page, count, complete}, or {sector_name, sector_id: null, stocks: []} when no sector matches.
// Not cached (its member snapshot is).
Json get_sector_stocks(const std::string& sector_name, std::int64_t count = 30, std::int64_t page = 1);

}  // namespace priceloom::hanweb
