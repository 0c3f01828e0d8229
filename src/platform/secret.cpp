#include "platform/secret.h"

#include <string.h>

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
void Secret::wipe() noexcept { wipe_text(text_); }

bool Secret::operator==(const Secret& other) const noexcept {
  if (text_.size() != other.text_.size()) return false;
  // every byte is looked at whatever differs, so the time says nothing of where
  const volatile unsigned char* a = reinterpret_cast<const unsigned char*>(text_.data());
  const volatile unsigned char* b = reinterpret_cast<const unsigned char*>(other.text_.data());
  unsigned char differ = 0;
  for (std::size_t i = 0; i < text_.size(); ++i) differ |= a[i] ^ b[i];
  return differ == 0;
}

void wipe_text(std::string& text) noexcept {
  if (!text.empty()) ::explicit_bzero(text.data(), text.size());
  text.clear();
}

std::ostream& operator<<(std::ostream& out, const Secret&) { return out << "***"; }

void wipe_strings(Json& value) noexcept {
  if (value.is_string()) {
    auto& text = value.get_ref<std::string&>();
    if (!text.empty()) ::explicit_bzero(text.data(), text.size());
  } else if (value.is_structured()) {
    for (auto& item : value) wipe_strings(item);
  }
}

}  // namespace priceloom
