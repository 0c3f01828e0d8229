#pragma once
// Credential payloads: the secrets of one broker connection as the request gave them,
// checked against the provider's credential schema. Every text form is "***".
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "connections/registry.h"
#include "platform/error.h"
#include "platform/secret.h"

namespace priceloom::connections {

PRICELOOM_ERROR_CLASS(SecretValidationError, InvalidValueError, "SecretValidationError");
// A field holds U+FFFD, the mark of text that was damaged on its way (a lone surrogate escape
// in the JSON request reads as one): sending it would use keys the user never had.
PRICELOOM_ERROR_CLASS(SecretTextError, SecretValidationError, "SecretValidationError");

// What a broker client reads its keys from: BrokerCredentials and SecretPayload both offer it.
class CredentialSource {
 public:
  virtual ~CredentialSource() = default;
  // the secret of a field; LookupFailedError for a field the source does not hold
  virtual const Secret& get(std::string_view name) const = 0;
  // the field names, in schema order
  virtual std::vector<std::string> field_names() const = 0;
};

class SecretPayload : public CredentialSource {
 public:
  // `credentials` is the request's "credentials" value (nullptr when absent). It must be an
  // object whose schema fields are texts, non-empty after trimming, at most 512 characters,
  // without control characters or U+FFFD (SecretTextError, checked first); other members are
  // ignored. Values are kept as given.
  static SecretPayload from_request(const std::vector<CredentialField>& schema, const Json* credentials);

  const Secret& get(std::string_view name) const override;
  std::vector<std::string> field_names() const override;

 private:
  std::vector<std::pair<std::string, Secret>> fields_;
};

std::ostream& operator<<(std::ostream& out, const SecretPayload&);

}  // namespace priceloom::connections
