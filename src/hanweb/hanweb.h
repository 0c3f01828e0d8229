#pragma once
// The Korean portal source, first part: include this to use all of it.
//   access.h   base addresses (host settings), api_json / api_list, HanwebParseError,
//              HanwebCodeNotFoundError, is_unknown_code, wisereport_bounced, PARSE_MISS_KEY,
//              cache lifetimes, the market-section memo
//   numbers.h  display-number readers: num, num_int, rate_text, signed_rate, price, parse_int_strict
//   charts.h   get_ohlcv, get_ohlcv_range (bar rows), get_regular_session_close
//   quote.h    get_current_price, stock_detail, rate_info, status_flags, quote_date,
//              price_session, MARKET_ALERT_LABELS, get_krx_sosok
//   flow.h     get_investor_flow (flow rows)
//   search.h   search_stock, us_tickers_by_name, search_stock_by_former_name
#include "hanweb/access.h"
#include "hanweb/charts.h"
#include "hanweb/flow.h"
#include "hanweb/numbers.h"
#include "hanweb/quote.h"
#include "hanweb/search.h"
