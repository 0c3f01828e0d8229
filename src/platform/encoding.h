#pragma once
// Text encodings of the web sources: UTF-8 checks, CP949 / EUC-KR decoding, HTML entities,
// percent-encoding of outside values and base64.
#include <string>
#include <string_view>

#include "platform/error.h"

namespace priceloom::encoding {

PRICELOOM_ERROR_CLASS(DecodeError, InvalidValueError, "UnicodeDecodeError");

bool is_valid_utf8(std::string_view bytes);
// Invalid sequences become U+FFFD (bytes.decode("utf-8", "replace")).
std::string utf8_lossy(std::string_view bytes);
// CP949 bytes to UTF-8. strict: DecodeError on bad bytes; otherwise U+FFFD in their place.
std::string cp949_to_utf8(std::string_view bytes, bool strict = true);
// Strict EUC-KR (bytes 0x80-0x9F refused, unlike glibc's EUC-KR).
std::string euckr_to_utf8(std::string_view bytes, bool strict = true);
// UTF-8 text to CP949 bytes (form fields of sources that take EUC-KR). DecodeError when unmappable.
std::string utf8_to_cp949(std::string_view text);
// Body text by a charset label: utf-8 (default, lossy), euc-kr / ks_c_5601-1987 / cp949 (CP949, lossy).
std::string decode_by_charset(std::string_view bytes, std::string_view charset);

// html.unescape: the full HTML5 named table, numeric forms, Python's rules for bad numbers.
std::string html_unescape(std::string_view text);
// html.escape(text, quote)
std::string html_escape(std::string_view text, bool quote = true);

// urllib.parse.quote(value, safe=safe): every byte outside unreserved and `safe` as %XX.
std::string percent_encode(std::string_view value, std::string_view safe = "");
// urllib.parse.quote_plus: spaces as +, for query values and form fields.
std::string percent_encode_plus(std::string_view value);
// urllib.parse.unquote / unquote_plus
std::string percent_decode(std::string_view value, bool plus_as_space = false);

std::string base64_encode(std::string_view bytes);
std::string base64_decode(std::string_view text);  // InvalidValueError on bad input

}  // namespace priceloom::encoding
