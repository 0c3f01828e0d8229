#pragma once
// The Kiwoom connection test: one KRX and one US minute-chart request with candidate
// credentials, on a fresh client without token cache, answered as a verdict record.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "brokers/kiwoom/client.h"
#include "connections/probe_verdicts.h"

namespace priceloom::brokers::kiwoom {

using connections::CredentialSource;

class KiwoomVerifier {
 public:
  // now_epoch: seconds since the epoch for the New York date of the US probe (tests only;
  // nullptr: the system clock)
  explicit KiwoomVerifier(std::shared_ptr<http::Transport> transport = nullptr,
                          std::function<double()> now_epoch = nullptr)
      : transport_(std::move(transport)), now_epoch_(std::move(now_epoch)) {}
  Json verify(const CredentialSource& credentials, std::string_view profile) const;

 private:
  static connections::ProbeOutcome probe(KiwoomClient& client, std::string_view endpoint_id, std::string_view api_id,
                           const Json& body);
  std::shared_ptr<http::Transport> transport_;
  std::function<double()> now_epoch_;
};

}  // namespace priceloom::brokers::kiwoom
