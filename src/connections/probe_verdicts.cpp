#include "connections/probe_verdicts.h"

namespace priceloom::connections {

Json unverified_record() {
  return Json{{"auth", "unverified"}, {"kr_intraday", "unverified"}, {"us_intraday", "unverified"}};
}

std::string probe_failure_word(const std::string& ps, bool capability_refused) {
  if (ps == "credential_invalid" || ps == "authentication_failed") return ps;
  return capability_refused ? "unavailable" : "unverified";
}

bool settle_auth(Json& record, const std::string& first_word) {
  if (first_word == "credential_invalid" || first_word == "authentication_failed") {
    record["auth"] = "credential_invalid";
    return false;
  }
  if (first_word == "ip_not_allowed") {
    record["auth"] = "ip_not_allowed";
    return false;
  }
  record["auth"] = "ok";
  return true;
}

}  // namespace priceloom::connections
