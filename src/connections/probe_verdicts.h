#pragma once
// The verdict record every broker's connection test answers with, and how its probes' words
// settle it, so all brokers judge a connection alike.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/http.h"
#include "platform/json.h"

namespace priceloom::connections {

// {"auth", "kr_intraday", "us_intraday"}, each starting as "unverified"
Json unverified_record();
// The word of a probe the client refused with `provider_status`: the authentication failure
// itself, "unavailable" for a capability refusal, else "unverified".
std::string probe_failure_word(const std::string& provider_status, bool capability_refused);

// A connection test's transport: passes every request on and notes whether the broker
// answered in a way that can judge the keys (any HTTP status below 500, or a body stopped for
// its size), and else why not: no answer at all, or a server error (5xx) that says the broker
// was not reached behind its front.
class AnswerWatch : public http::Transport {
 public:
  // inner nullptr: the process transport
  explicit AnswerWatch(std::shared_ptr<http::Transport> inner);
  http::Response send(const http::Request& request) override;
  bool answered() const noexcept { return answered_.load(); }
  // why the last request got no judging answer, in Korean (nullopt when every one had one)
  std::optional<std::string> silence() const;

 private:
  std::shared_ptr<http::Transport> inner_;
  std::atomic<bool> answered_{false};
  mutable std::mutex mu_;
  std::optional<std::string> silence_;
};

// Sets "auth" from the first probe's word; false when the test ends there. A first probe that
// met no judging answer (none, or 5xx), with nothing else answered either, says nothing of the
// keys: "auth" stays "unverified" and a warning says why.
bool settle_auth(Json& record, const std::string& first_word, const AnswerWatch& watch);

}  // namespace priceloom::connections
