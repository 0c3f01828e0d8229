#pragma once
// Small views over portal text with Python's strip() semantics, without copying.
#include <string>
#include <string_view>

#include "platform/pytext.h"

namespace priceloom::hanweb::text {

// code point ending at `end` (exclusive) / starting at `begin`, with its byte length
char32_t decode_at(std::string_view s, std::size_t begin, std::size_t* len);
char32_t decode_before(std::string_view s, std::size_t end, std::size_t* len);

// str.strip() / lstrip() / rstrip() with Unicode white space
std::string_view strip(std::string_view s);
std::string_view lstrip(std::string_view s);
std::string_view rstrip(std::string_view s);
// str.strip(chars) for ASCII `chars`
std::string_view strip_set(std::string_view s, std::string_view chars);
std::string_view rstrip_set(std::string_view s, std::string_view chars);

bool has_ascii_digit(std::string_view s);
bool all_ascii_digits(std::string_view s);
// " ".join(s.split()): the words of s (Unicode white space between them) one blank apart,
// written as they are found (the list of a long text's words would take many times its size)
std::string single_spaced(std::string_view s);
// the first n code points of s
std::string_view first_chars(std::string_view s, std::size_t n);
// ASCII case-insensitive search
bool contains_nocase(std::string_view haystack, std::string_view needle_lower);
// a body that is an HTML/XML page rather than data: "<" first after white space, or "<html"
bool looks_like_markup(std::string_view body);

}  // namespace priceloom::hanweb::text
