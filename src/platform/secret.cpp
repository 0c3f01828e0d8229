#include "platform/secret.h"

#include <openssl/crypto.h>

#include <ostream>

namespace priceloom {

Secret::Secret(Secret&& other) noexcept : text_(other.text_) { other.wipe(); }

Secret& Secret::operator=(const Secret& other) {
  if (this != &other) {
    wipe();
    text_ = other.text_;
  }
  return *this;
}

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    wipe();
    text_ = other.text_;
    other.wipe();
  }
  return *this;
}

Secret::~Secret() { wipe(); }

// copies rather than moves everywhere: a moved std::string may leave a short (inline) text behind
void Secret::wipe() noexcept {
  if (!text_.empty()) OPENSSL_cleanse(text_.data(), text_.size());
  text_.clear();
}

bool Secret::operator==(const Secret& other) const noexcept {
  return text_.size() == other.text_.size() && CRYPTO_memcmp(text_.data(), other.text_.data(), text_.size()) == 0;
}

std::ostream& operator<<(std::ostream& out, const Secret&) { return out << "***"; }

void wipe_strings(Json& value) noexcept {
  if (value.is_string()) {
    auto& text = value.get_ref<std::string&>();
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  } else if (value.is_structured()) {
    for (auto& item : value) wipe_strings(item);
  }
}

}  // namespace priceloom
