#pragma once
// The verdict record every broker's connection test answers with, and how its probes' words
// settle it, so all brokers judge a connection alike: only a token the broker issued for these
// keys proves them, and only a refusal disproves them.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http.h"
#include "platform/json.h"

namespace priceloom::connections {

// {"auth", "kr_intraday", "us_intraday"}, each starting as "unverified"
Json unverified_record();
// The word of a probe the client refused with `provider_status`: the authentication failure
// itself, "unavailable" for a capability refusal, else "unverified".
std::string probe_failure_word(const std::string& provider_status, bool capability_refused);

// What one probe came to: its word, and the provider status of the client error that ended it
// (empty when the broker answered the probe).
struct ProbeOutcome {
  std::string word;
  std::string status;
};

// A broker's own way of saying "too many requests" in an answer's body, whatever its HTTP
// status: the code as the user is shown it (say "return_code 5"), or nullopt.
using LimitCodeReader = std::function<std::optional<std::string>(const Json& body)>;

// A connection test's transport: passes every request on and keeps what came back to the last
// one (its status, whether its body was a web page, the broker's own rate-limit code in it, or
// why nothing came), to tell the user what the broker answered when it issued no token or left
// a capability check open.
class AnswerWatch : public http::Transport {
 public:
  // inner nullptr: the process transport; limit_code nullptr: the broker has no such code
  explicit AnswerWatch(std::shared_ptr<http::Transport> inner, LimitCodeReader limit_code = nullptr);
  http::Response send(const http::Request& request) override;
  // In Korean, for a test that got no token: what came back to the last request (the token
  // request), that the keys stay untested, and when to try again; `rate_limited`: the client
  // read the answer as a rate limit.
  std::string no_token_warning(bool rate_limited) const;
  // the broker's own rate-limit code in the last answer, if it carried one
  std::optional<std::string> limit_code() const;
  // In Korean, for a capability check (`capability` "kr_intraday" or "us_intraday") left
  // "unverified" after the keys were proven: what came back to its last request, that the
  // capability stays unchecked, and that connecting again later checks it.
  std::string unchecked_warning(std::string_view capability, bool rate_limited) const;

 private:
  std::shared_ptr<http::Transport> inner_;
  LimitCodeReader read_limit_code_;
  mutable std::mutex mu_;
  std::optional<int> status_;
  bool web_page_ = false;
  std::optional<std::string> limit_code_;
  std::optional<std::string> silence_;  // why no answer came
};

// A record's member the dispatcher takes out with its warnings: why the keys stayed untested,
// "rate_limited" or "no_token".
inline constexpr std::string_view UNTESTED_KEY = "untested";

// Sets "auth" from the first probe and from whether the broker issued a token for these keys;
// false when the test ends there. A credential or IP refusal settles "auth" (a "refusal" whose
// answer carried the broker's own rate-limit code is none); without a token anything else
// leaves it "unverified", with a warning naming what came back and when to try again
// (`rate_note`, when given, says that for a rate limit), and UNTESTED_KEY.
bool settle_auth(Json& record, const ProbeOutcome& first, bool token_issued, const AnswerWatch& watch,
                 std::string_view rate_note = {});

// Writes a capability check's word to record[capability], called right after its probe while
// `watch` still holds that probe's answer. A rate limit (the client's word, or the broker's own
// limit code in the answer, whatever else the answer said), an outage or no answer says nothing
// of the capability: the word is "unverified", never "unavailable", and a warning names the
// check, what came back and that connecting again later checks it. Authentication words are
// written as they come.
void settle_capability(Json& record, std::string_view capability, const ProbeOutcome& outcome,
                       const AnswerWatch& watch);

}  // namespace priceloom::connections
