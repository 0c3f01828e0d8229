#pragma once
// Market-wide reads of the portal stock-site API: public offerings in progress by stage,
// the daily investor-deposit series (in 억원) and the latest brokers' reports of one kind.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/cache.h"
#include "platform/json.h"

namespace priceloom::hanweb {

std::string ipo_url();              // STOCK_API + "/domestic/market/ipo/progress"
std::string deposit_url();          // STOCK_API + "/domestic/market/trendDeposit"
std::string research_latest_url();  // STOCK_API + "/stockSecurity/researches/v2/latestResearch"

inline constexpr std::string_view DEPOSIT_UNIT = "억원";
inline constexpr long long DEPOSIT_MAX_DAYS = 500;
inline constexpr long long DEPOSIT_PAGE_SIZE = 100;

// Source stage list -> stage label, in the result's order.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 6> IPO_STAGES = {{
    {"examinationList", "심사"},
    {"demandForecastingList", "수요예측"},
    {"forecastingCompleteList", "수요예측완료"},
    {"subscriptionList", "청약"},
    {"subscriptionCompleteList", "청약완료"},
    {"listingList", "상장예정"},
}};

// Source field of the deposit answer -> label, in order; the change is <field>Diff.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 5> DEPOSIT_FIELDS = {{
    {"customerDeposit", "고객예탁금"},
    {"creditLoan", "신용잔고"},
    {"beneficiaryCertificateStock", "주식형펀드"},
    {"beneficiaryCertificateBond", "채권형펀드"},
    {"beneficiaryCertificateMixing", "혼합형펀드"},
}};

namespace lifetimes {
inline constexpr cache::Lifetimes get_ipo_schedule{1800, 7200};
inline constexpr cache::Lifetimes get_investor_deposit{1800, 7200};
inline constexpr cache::Lifetimes get_research_by_kind{600, 3600};
}  // namespace lifetimes

// _ipo_date: the value's text, trimmed, unreformatted; null for null, empty or zero values.
Json ipo_date(const Json& value);

// IpoScheduleRow of one source entry (eighteen keys; prices and ratios not yet set are null).
Json ipo_schedule_row(const Json& entry);

// {stages: {label: [rows]} (stages with rows only, in IPO_STAGES order), total}.
// Cached 1800 s / 7200 s.
Json get_ipo_schedule();

// {unit "억원", labels, rows}: at most `days` (clamped to 1..500) business days in the
// source's order; a value that does not read is absent, never 0. Cached 1800 s / 7200 s.
Json get_investor_deposit(long long days = 20);

// {kind, kind_label, reports}: the latest `count` (clamped to 1..20) reports of one kind.
// A kind outside RESEARCH_KINDS is InvalidValueError before any request. Cached 600 s / 3600 s.
Json get_research_by_kind(const std::string& kind = "company", long long count = 5);

}  // namespace priceloom::hanweb
