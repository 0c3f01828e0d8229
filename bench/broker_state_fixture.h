/*
 * Builds the state in memory and leaves saving it to the caller. Each connect_profile_v2 call
 * takes the state so far and returns the next one, and the padding comes last because it is
 * measured against everything before it. References and times are constants, so every run reads
 * the same content.
 */
#pragma once
// The connection state the broker benchmarks read: three providers connected (two profiles
// each but toss) in the given routing mode, padded with pending operations to about 4 KB as
// written.
#include <string>

#include "connections/state_file.h"
#include "platform/pyjson.h"

namespace priceloom::bench {

inline Json four_kb_broker_state(const char* data_source_mode) {
  Json state = connections::default_state_v2();
  state["data_source_mode"] = data_source_mode;
  const Json caps{{"auth", "ok"}, {"kr_intraday", "available"}, {"us_intraday", "unavailable"}};
  for (const char* provider : {"kis", "kiwoom", "toss"}) {
    for (const char* profile : {"real", "demo"}) {
      if (std::string(provider) == "toss" && std::string(profile) == "demo") continue;
      state = connections::connect_profile_v2(state, provider, profile,
                                              connections::ProfileUpdate{std::string("r0123456789abcdef0123456") + profile[0], true,
                                                                         "2026-01-02T03:04:05Z", caps});
    }
  }
  pyjson::DumpOptions layout;
  layout.ensure_ascii = false;
  layout.indent = 2;
  // Serializes the whole state again before each append and stops at 3836 bytes or more. One entry
  // adds about 230 bytes in this layout, so the last one still ends below 4096.
  while (pyjson::dumps(state, layout).size() < 4096 - 260) {
    state["pending_operations"].push_back(Json{{"op", "retire"},
                                               {"provider", "kis"},
                                               {"profile", "real"},
                                               {"credential_ref", "r0123456789abcdef01234567"},
                                               {"retired_ref", "r76543210fedcba9876543210"},
                                               {"created_at", "2026-01-02T03:04:05Z"}});
  }
  return state;
}

}  // namespace priceloom::bench
