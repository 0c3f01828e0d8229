#pragma once
// A secret text (application key, token). Only reveal() gives the text; every text form is
// "***"; the bytes are wiped when the object goes away. There is deliberately no JSON form.
#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>

#include "platform/json.h"

namespace priceloom {

class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string text) : text_(std::move(text)) {}
  // straight from a buffer: no temporary string left holding the text
  Secret(const char* data, std::size_t size) : text_(data, size) {}
  Secret(const Secret& other) : text_(other.text_) {}
  Secret(Secret&& other) noexcept;
  Secret& operator=(const Secret& other);
  Secret& operator=(Secret&& other) noexcept;
  ~Secret();

  const std::string& reveal() const noexcept { return text_; }
  bool empty() const noexcept { return text_.empty(); }
  // constant-time comparison
  bool operator==(const Secret& other) const noexcept;

 private:
  void wipe() noexcept;
  std::string text_;
};

std::ostream& operator<<(std::ostream& out, const Secret&);
// Overwrites every text (and key) held in a JSON value that carried secrets, before it goes.
void wipe_strings(Json& value) noexcept;
// Overwrites the bytes of `text` (a write the compiler keeps) and empties it.
void wipe_text(std::string& text) noexcept;

// the text form of any secret
inline std::string to_string(const Secret&) { return "***"; }

}  // namespace priceloom
