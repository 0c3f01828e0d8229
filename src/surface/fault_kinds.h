#pragma once
// Names the cause of a failed lookup with one of nine fixed words shared with the desktop
// manager (and the suite's sibling products), decides whether a run of failures is lasting,
// and gives the Korean action line the manager shows for a category.
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace priceloom::surface {

// In the order the rules are tried.
inline const std::vector<std::string> CATEGORIES{"cancelled", "tls",     "dns",    "timeout", "blocked",
                                                 "auth",      "connect", "schema", "other"};

// From an error's class name and message text (either may be empty). Never throws.
std::string classify_error(std::string_view error_type, std::string_view error_detail);

// A live error and its chain of causes (Error::cause(), std::nested_exception), at most six
// links: any "tls" wins, else the first word that is not "other", outermost first.
std::string classify_exception(const std::exception& exc);
std::string classify_exception(const std::exception_ptr& exc);

// The Korean sentence for a request that got no usable answer, for texts shown to the user:
// a time-out, a refused or reset connection, an unknown host, a failed secure connection, a body
// over the size cap (the cap named), a refused redirect, an error status. nullopt for other errors.
std::optional<std::string> transport_failure_text(const std::exception& exc);

// The text of a failure shown to the user, always Korean: an error's own Korean message, else
// the Korean sentence above for a failed request, else a Korean sentence for its kind (out of
// memory, unreadable JSON, a missing item, an unexpected shape, any other failure).
std::string korean_failure_text(const std::exception& exc);
// What every failure text built from a caught error says about it: those Korean words with the
// error's type name in parentheses after them ("연결이 거부됐어요(ConnectError).",
// "데이터 원천이 오류로 응답했어요(HTTP 503, HTTPStatusError).").
std::string failure_reason(const std::exception& exc);
// The same, its sentences ending in the formal style ("연결이 거부됐습니다(ConnectError)."), for a
// message whose fixed words end so ("... 받지 못했습니다: "): one message, one speech level.
std::string formal_failure_reason(const std::exception& exc);

// "<source>에 요청하지 못했어요(실패 종류: <kind>). 잠시 후 다시 시도해 주세요."; where the kind would be
// only "other" (a body over the size cap, a refused redirect, ...), the sentence naming the cause instead.
std::string request_failure_text(std::string_view source, const std::exception& exc);

// Whether one tool's failures since its last success (oldest first) count as lasting.
bool still_failing(const std::vector<std::string>& trailing);

// The Korean action line for a category; nullopt for "cancelled". `loom` is the product label.
std::optional<std::string> action_for(std::string_view category, std::string_view loom);

}  // namespace priceloom::surface
