#pragma once
// Fake SEC service for the filing-client tests: a FakeTransport in place of curl and a
// fixed clock, both restored afterwards.
#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <string>

#include "platform/clock.h"
#include "platform/http.h"
#include "us/us_filings.h"

namespace priceloom::us::sectest {

class SecTest : public ::testing::Test {
 public:
  void SetUp() override {
    fake = std::make_shared<http::FakeTransport>();
    http::set_transport(fake);
    fixed = std::make_shared<FixedClock>(Instant{std::chrono::seconds(1'700'000'000)});
    set_clock(fixed);
    clear_ticker_cache();
  }
  void TearDown() override {
    clear_ticker_cache();
    set_clock(nullptr);
    http::set_transport(nullptr);
  }

  void json_route(const std::string& path, const std::string& body, int status = 200) {
    fake->route("GET", path, http::make_response(status, body));
  }
  void html_route(const std::string& path, const std::string& body, int status = 200) {
    fake->route("GET", path, http::make_response(status, body, "text/html; charset=utf-8"));
  }

  std::shared_ptr<http::FakeTransport> fake;
  std::shared_ptr<FixedClock> fixed;
};

// Runs fn, expects SecFetchError, returns it (message and cause are checked by the caller).
template <class Fn>
SecFetchError expect_sec_error(Fn&& fn) {
  try {
    fn();
  } catch (const SecFetchError& e) {
    return e;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "expected SecFetchError, got " << e.what();
    throw;
  }
  ADD_FAILURE() << "expected SecFetchError, nothing thrown";
  throw std::runtime_error("no error");
}

// The type name of an error's cause ("" when none).
inline std::string cause_type(const Error& e) {
  if (!e.cause()) return "";
  try {
    std::rethrow_exception(e.cause());
  } catch (const std::exception& inner) {
    return error_type_name(inner);
  }
  return "";
}

}  // namespace priceloom::us::sectest
