#pragma once
// Shared pieces of the broker client tests: a scripted broker on a fake transport, a
// settable clock pair, a token cache on an in-memory keychain, and a credential mapping.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "connections/token_cache.h"
#include "connections/token_life.h"
#include "platform/http.h"
#include "platform/keychain.h"

namespace priceloom::connections::test {

// a credential mapping read with get(); a name it does not hold is missing
class Creds : public CredentialSource {
 public:
  Creds(std::initializer_list<std::pair<const std::string, std::string>> v) {
    for (const auto& [k, val] : v) values_.emplace(k, Secret(val));
  }
  const Secret& get(std::string_view name) const override {
    auto it = values_.find(std::string(name));
    if (it == values_.end()) throw LookupFailedError("missing");
    return it->second;
  }
  std::vector<std::string> field_names() const override {
    std::vector<std::string> out;
    for (const auto& [k, v] : values_) out.push_back(k);
    return out;
  }

 private:
  std::map<std::string, Secret> values_;
};

// Both clocks of a client in one place: `mono` for KIS/Toss slots, `wall` for the cache.
struct Clocks {
  double mono = 1000.0;
  double wall = 1'800'000'000.0;
  void advance(double s) {
    mono += s;
    wall += s;
  }
};

struct Harness {
  std::shared_ptr<http::FakeTransport> fake = std::make_shared<http::FakeTransport>();
  std::shared_ptr<MemoryKeychain> keychain = std::make_shared<MemoryKeychain>();
  Clocks clocks;
  std::shared_ptr<TokenStore> cache =
      std::make_shared<TokenStore>(keychain, [this] { return clocks.wall; });
  std::int64_t generation = 0;

  // epoch_clock: the client's clock is the wall clock (Kiwoom)
  ClientOptions options(bool with_cache = true, bool epoch_clock = false) {
    ClientOptions o;
    o.transport = fake;
    o.generation_provider = [this] { return generation; };
    if (epoch_clock) {
      o.clock = [this] { return clocks.wall; };
    } else {
      o.clock = [this] { return clocks.mono; };
    }
    o.wall_clock = [this] { return clocks.wall; };
    if (with_cache) o.token_cache = cache;
    return o;
  }

  // every header value and body the fake saw, and the keychain, in one text
  std::string everything_sent() const {
    std::string all;
    for (const auto& r : fake->requests()) {
      all += r.url;
      for (const auto& [k, v] : r.headers) all += k + v;
      if (r.body) all += *r.body;
    }
    return all;
  }
};

// the header of a recorded request, "" when absent
inline std::string header_of(const http::Request& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return "";
}

// The answer queued first for the request's `header` value (a TR or API id), taken off its
// queue; a request nothing was queued for fails the test and gets a 500.
inline http::Response next_queued(std::map<std::string, std::deque<http::Response>>& answers,
                                  const http::Request& r, std::string_view header) {
  auto& queue = answers[header_of(r, header)];
  if (queue.empty()) {
    ADD_FAILURE() << "unexpected request " << header_of(r, header);
    return http::make_response(500, "{}");
  }
  http::Response out = queue.front();
  queue.pop_front();
  return out;
}

// a connection test's verdict record
inline Json verdicts(const char* auth, const char* kr, const char* us) {
  return Json{{"auth", auth}, {"kr_intraday", kr}, {"us_intraday", us}};
}

// the record with these warnings of capability checks left open
inline Json warned(Json record, std::initializer_list<std::string> warnings) {
  record["warnings"] = Json::array();
  for (const auto& w : warnings) record["warnings"].push_back(w);
  return record;
}

// the record of a test that got no token: untested, with why and its one warning
inline Json untested_record(const char* why, const std::string& warning) {
  Json r = verdicts("unverified", "unverified", "unverified");
  r["warnings"] = Json::array({warning});
  r["untested"] = why;
  return r;
}

template <class E, class F>
E caught(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e;
  }
  ADD_FAILURE() << "no error of the expected type";
  throw std::runtime_error("no error");
}

}  // namespace priceloom::connections::test
