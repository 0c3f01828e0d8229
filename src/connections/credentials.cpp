/*
 * Turns the credentials object of a request into secrets held in schema order. from_request walks
 * the schema rather than the request, looks for damaged text in a pass of its own, then collects
 * the remaining faults so that one error can name every bad field. get and field_names read the
 * pairs it stored.
 */
#include "connections/credentials.h"

#include <ostream>

#include "platform/pytext.h"

namespace priceloom::connections {
namespace {

constexpr std::size_t kMaxFieldLength = 512;

// a CR or LF would end up in a request header
bool has_control(std::string_view s) {
  // Steps by whole characters, because a control such as U+0085 arrives as the two bytes C2 85,
  // and neither byte alone falls below 0x20 or equals 0x7f.
  for (std::size_t i = 0; i < s.size();) {
    const auto c = pytext::decode_utf8(s, i);
    if (!c.valid || c.code < 0x20 || c.code == 0x7f || (c.code >= 0x80 && c.code < 0xa0)) return true;
    i += c.length;
  }
  return false;
}

}  // namespace

SecretPayload SecretPayload::from_request(const std::vector<CredentialField>& schema, const Json* credentials) {
  std::vector<std::string> names;
  for (const auto& f : schema) names.push_back(f.name);
  const std::string expected = pytext::join(names, ", ");
  if (!credentials || !credentials->is_object()) {
    throw SecretValidationError("자격 증명(credentials)은 " + expected + " 항목을 가진 객체여야 해요.");
  }
  for (const auto& f : schema) {
    auto it = credentials->find(f.name);
    if (it != credentials->end() && it->is_string() &&
        it->get_ref<const std::string&>().find("\xEF\xBF\xBD") != std::string::npos) {
      throw SecretTextError("자격 증명 " + f.name +
                            "에 글자로 읽을 수 없는 부분(깨진 문자)이 있어요. 증권사에서 받은 값을 다시 복사해 입력하세요.");
    }
  }
  SecretPayload out;
  std::vector<std::string> bad;
  for (const auto& f : schema) {
    auto it = credentials->find(f.name);
    if (it == credentials->end() || !it->is_string()) {
      bad.push_back(f.name);
      continue;
    }
    const auto& value = it->get_ref<const std::string&>();
    // Trimming only decides whether the field is empty: a value of spaces is refused, while " abc
    // " passes and is stored with its spaces.
    if (pytext::strip(value).empty() || pytext::length(value) > kMaxFieldLength || has_control(value)) {
      bad.push_back(f.name);
      continue;
    }
    out.fields_.emplace_back(f.name, Secret(value));
  }
  // names only: never a value
  if (!bad.empty()) throw SecretValidationError("자격 증명 항목이 비었거나 올바르지 않아요: " + pytext::join(bad, ", "));
  return out;
}

const Secret& SecretPayload::get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (n == name) return v;
  }
  // Reached for a field outside the schema given to from_request, even if the request carried it.
  throw LookupFailedError("자격 증명에 없는 항목이에요: " + std::string(name));
}

std::vector<std::string> SecretPayload::field_names() const {
  std::vector<std::string> out;
  for (const auto& f : fields_) out.push_back(f.first);
  return out;
}

std::ostream& operator<<(std::ostream& out, const SecretPayload&) { return out << "SecretPayload(***)"; }

}  // namespace priceloom::connections
