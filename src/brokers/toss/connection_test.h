#pragma once
// The Toss connection test: one US minute-candle request with candidate credentials, on a
// fresh client without token cache, answered as a verdict record (Toss serves no KRX bars).
#include <memory>
#include <string>
#include <string_view>

#include "brokers/toss/client.h"
#include "connections/probe_verdicts.h"

namespace priceloom::brokers::toss {

using connections::CredentialSource;

class TossVerifier {
 public:
  explicit TossVerifier(std::shared_ptr<http::Transport> transport = nullptr) : transport_(std::move(transport)) {}
  Json verify(const CredentialSource& credentials, std::string_view profile) const;

 private:
  static connections::ProbeOutcome probe(TossClient& client, std::string_view symbol);
  std::shared_ptr<http::Transport> transport_;
};

}  // namespace priceloom::brokers::toss
