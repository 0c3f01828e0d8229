#pragma once
// The verdict record every broker's connection test answers with, and how its probes' words
// settle it, so all brokers judge a connection alike.
#include <string>

#include "platform/json.h"

namespace priceloom::connections {

// {"auth", "kr_intraday", "us_intraday"}, each starting as "unverified"
Json unverified_record();
// The word of a probe the client refused with `provider_status`: the authentication failure
// itself, "unavailable" for a capability refusal, else "unverified".
std::string probe_failure_word(const std::string& provider_status, bool capability_refused);
// Sets "auth" from the first probe's word; false when the test ends there.
bool settle_auth(Json& record, const std::string& first_word);

}  // namespace priceloom::connections
