/*
 * Turns Json trees into text and text into trees, keeping to the conventions of Python's json
 * module. Writing runs through a recursive Writer steered by DumpOptions, or through a compact
 * path that leaves the work to nlohmann's dump unless the tree holds bytes, a NaN or an infinity.
 * Reading is a recursive descent over one cursor, which meters the heap it builds and can hand the
 * elements of one array to a callback instead of storing them. A number that a double would alter
 * can travel through the tree as bytes tagged kExactNumberSubtype, and both writers put those
 * bytes out unquoted. float_repr supplies the float text for the Writer and for the check whether
 * a double still stands for the number as written.
 */
#include "platform/pyjson.h"

#include <locale.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/decimal.h"
#include "platform/memory.h"
#include "platform/pytext.h"
#include "platform/read_meter.h"

namespace priceloom::pyjson {

namespace {

using pytext::decode_utf8;
using pytext::Utf8Char;

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned code) {
  out += "\\u";
  out.push_back(kHex[(code >> 12) & 0xF]);
  out.push_back(kHex[(code >> 8) & 0xF]);
  out.push_back(kHex[(code >> 4) & 0xF]);
  out.push_back(kHex[code & 0xF]);
}

// Invalid UTF-8 cannot occur in a Python str; it is written as U+FFFD rather than passed on.
void write_string(std::string& out, std::string_view s, const DumpOptions& options) {
  out.push_back('"');
  for (std::size_t pos = 0; pos < s.size();) {
    auto byte = static_cast<unsigned char>(s[pos]);
    if (byte < 0x80) {
      ++pos;
      switch (byte) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        case '\b': out += "\\b"; continue;
        case '\f': out += "\\f"; continue;
        default: break;
      }
      bool html = options.html_safe && (byte == '<' || byte == '>' || byte == '&');
      if (byte < 0x20 || html || (byte == 0x7F && options.ensure_ascii)) {
        append_u_escape(out, byte);
      } else {
        out.push_back(static_cast<char>(byte));
      }
      continue;
    }
    Utf8Char ch = decode_utf8(s, pos);
    if (options.ensure_ascii) {
      if (ch.code >= 0x10000) {
        unsigned v = static_cast<unsigned>(ch.code) - 0x10000;
        append_u_escape(out, 0xD800 + (v >> 10));
        append_u_escape(out, 0xDC00 + (v & 0x3FF));
      } else {
        append_u_escape(out, static_cast<unsigned>(ch.code));
      }
    } else if (ch.valid) {
      out.append(s.substr(pos, ch.length));
    } else {
      pytext::append_utf8(out, ch.code);
    }
    pos += ch.length;
  }
  out.push_back('"');
}

[[noreturn]] void refuse_non_finite(double value, const std::string& where) {
  // The first text is for the user, the second is the detail with the value and its place. dumps
  // catches this type to add the place, so a change of type here must be made there too.
  throw NonFiniteNumberError(
      "결과에 JSON으로 쓸 수 없는 수(NaN 또는 무한대)가 있어 결과를 보내지 않았어요. 원천이 잘못된 값을 준 것 같아요. "
      "잠시 후 다시 시도하거나 다른 원천(source)으로 조회해 주세요.",
      "non-finite number " + float_repr(value) + (where.empty() ? std::string() : " at " + where) + " is not JSON");
}

// The first NaN or infinity in the value and where it sits ("" at the top).
std::optional<std::pair<std::string, double>> non_finite_at(const Json& value, const std::string& at) {
  // Goes depth first and extends the path on the way down: in {"a":[1,NaN]} the NaN is found at
  // "/a/1". Keys enter the path unescaped, so it serves for messages, not for looking a value up.
  if (value.is_number_float()) {
    if (!std::isfinite(value.get<double>())) return std::make_pair(at, value.get<double>());
  } else if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i)
      if (auto found = non_finite_at(value[i], at + "/" + std::to_string(i))) return found;
  } else if (value.is_object()) {
    for (const auto& [key, item] : value.items())
      if (auto found = non_finite_at(item, at + "/" + key)) return found;
  }
  return std::nullopt;
}

void write_float(std::string& out, double value, bool allow_nan) {
  // The place is left empty because the Writer keeps no path; dumps works it out after the
  // failure. With allow_nan the words below are Python's own spellings, which strict JSON readers
  // refuse.
  if (!allow_nan && !std::isfinite(value)) refuse_non_finite(value, "");
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value < 0 ? "-Infinity" : "Infinity";
  } else {
    out += float_repr(value);
  }
}

template <typename Int>
void write_int(std::string& out, Int value) {
  // The longest 64-bit values, -9223372036854775808 and 18446744073709551615, take 20 characters,
  // so to_chars always has room and its error code needs no test.
  char buf[24];
  auto result = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, result.ptr);
}

// Builds one document in `out`. It holds the options by reference, so they must outlive it, and it
// has its own item_separator because the default depends on the indent.
struct Writer {
  const DumpOptions& options;
  std::string item_separator;
  std::string out;

  void newline(int level) {
    out.push_back('\n');
    // Callers test for indent >= 0 first, since a negative one would turn into a huge count in the
    // cast. Indent 0 gives line breaks without any spaces.
    out.append(static_cast<std::size_t>(options.indent) * static_cast<std::size_t>(level), ' ');
  }

  // `level` is the nesting depth of the value itself: its closing bracket is indented by it and
  // its members by one more.
  void write(const Json& value, int level) {
    switch (value.type()) {
      case Json::value_t::null:
      case Json::value_t::discarded:
        out += "null";
        return;
      case Json::value_t::boolean:
        out += value.get<bool>() ? "true" : "false";
        return;
      case Json::value_t::number_integer:
        write_int(out, value.get<std::int64_t>());
        return;
      case Json::value_t::number_unsigned:
        write_int(out, value.get<std::uint64_t>());
        return;
      case Json::value_t::number_float:
        write_float(out, value.get<double>(), options.allow_nan);
        return;
      case Json::value_t::string:
        write_string(out, value.get_ref<const std::string&>(), options);
        return;
      case Json::value_t::binary: {
        // This test has to come before the byte list: an exact number is stored as bytes too, and
        // would otherwise come out as an array of character codes.
        if (auto text = exact_number_text(value)) {
          out += *text;
          return;
        }
        // no peer sends bytes; written as the list of byte values
        Json list = Json::array();
        for (auto b : value.get_binary()) list.push_back(static_cast<unsigned>(b));
        // The list takes the place of the value, so it is written at the same level.
        write(list, level);
        return;
      }
      case Json::value_t::array:
        write_array(value, level);
        return;
      case Json::value_t::object:
        write_object(value, level);
        return;
    }
  }

  void write_array(const Json& value, int level) {
    // An empty container stays on one line even when indenting, as in Python.
    if (value.empty()) {
      out += "[]";
      return;
    }
    out.push_back('[');
    bool first = true;
    for (const auto& item : value) {
      if (!first) out += item_separator;
      first = false;
      if (options.indent >= 0) newline(level + 1);
      write(item, level + 1);
    }
    if (options.indent >= 0) newline(level);
    out.push_back(']');
  }

  // `first` belongs to the caller and is shared by all members of one object, so that the
  // separator lands between members and not before the first.
  void write_member(const std::string& key, const Json& item, int level, bool& first) {
    if (!first) out += item_separator;
    first = false;
    if (options.indent >= 0) newline(level + 1);
    write_string(out, key, options);
    out += options.key_separator;
    write(item, level + 1);
  }

  void write_object(const Json& value, int level) {
    if (value.empty()) {
      out += "{}";
      return;
    }
    out.push_back('{');
    bool first = true;
    if (options.sort_keys) {
      // byte order of UTF-8 is code point order, which is how Python sorts str
      std::vector<const std::pair<const std::string, Json>*> members;
      // Only pointers are sorted, so no member is copied and the tree keeps its own order. They
      // stay valid because the tree is const for the whole write.
      members.reserve(value.size());
      for (const auto& member : value.get_ref<const Json::object_t&>()) members.push_back(&member);
      std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->first < b->first; });
      for (const auto* member : members) write_member(member->first, member->second, level, first);
    } else {
      for (const auto& member : value.get_ref<const Json::object_t&>()) {
        write_member(member.first, member.second, level, first);
      }
    }
    if (options.indent >= 0) newline(level);
    out.push_back('}');
  }
};

// ---------------------------------------------------------------- reader

bool written_back(double value, std::string_view text);

// What a parse may build: a tree takes many times its text ("{}," is 3 bytes of text and some
// 80 of heap), so the heap it takes is estimated as it grows and metered (http::ReadMeter).
class BuildMeter {
 public:
  explicit BuildMeter(std::size_t text_bytes) : meter_(text_bytes) {}

  // a value in its parent's slot (with the slack of a growing container)
  void value() { meter_.add(2 * sizeof(Json)); }
  void container() { meter_.add(2 * sizeof(Json) + 48); }
  // Strings of up to 15 characters are counted as lying inside the string object itself; longer
  // ones add their own buffer. A text of 100 characters adds 117 bytes to the fixed part, one of
  // 10 adds nothing.
  void text(std::size_t length) { meter_.add(2 * sizeof(Json) + 48 + (length > 15 ? length + 17 : 0)); }
  void key(std::size_t length) { meter_.add(sizeof(std::string) + (length > 15 ? length + 17 : 0)); }
  std::size_t mark() const { return meter_.mark(); }
  // Takes back what was counted since mark(), for values that have left the tree.
  void rewind(std::size_t mark) { meter_.rewind(mark); }
  std::shared_ptr<const void> hand_over() { return meter_.hand_over(); }

 private:
  http::ReadMeter meter_;
};

// Each parse function starts with pos_ on the first character of its item and leaves it just past
// the last one. The text, the path and the callback are only referred to, so they must outlive the
// parse. An object serves for one parse, as the cursor is not set back.
class Parser {
 public:
  explicit Parser(std::string_view text, bool keep_numbers = false)
      : s_(text), keep_numbers_(keep_numbers), meter_(text.size()) {}
  // the array at `path` goes element by element to `each` (see loads)
  Parser(std::string_view text, const std::vector<std::string>& path, const std::function<void(Json&&)>& each)
      : s_(text), path_(&path), each_(&each), meter_(text.size()) {}

  Json parse() {
    // a UTF-8 byte-order mark is skipped, as json.loads does for bytes
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
    skip_ws();
    // The root is zero keys along the path. With an empty path it is therefore the root array
    // itself that gets streamed.
    Json value = parse_value(0, path_ ? 0 : kOffPath);
    skip_ws();
    if (pos_ != s_.size()) fail("Extra data", pos_);
    return value;
  }
  // the budget taken for the tree parse() built, counted until the hold is dropped
  std::shared_ptr<const void> hand_over() { return meter_.hand_over(); }

 private:
  // Bounds the recursion, and so the stack, on deeply nested text: 1000 containers inside one
  // another pass, the next one fails.
  static constexpr int kMaxDepth = 1000;
  // `at` of a value outside the streamed path
  static constexpr std::size_t kOffPath = static_cast<std::size_t>(-1);

  std::string_view s_;
  bool keep_numbers_ = false;  // a number no double writes back stays its exact text
  std::size_t pos_ = 0;
  const std::vector<std::string>* path_ = nullptr;
  const std::function<void(Json&&)>* each_ = nullptr;
  BuildMeter meter_;

  [[noreturn]] void fail(std::string_view what, std::size_t at) const {
    // Python counts characters, not bytes
    std::size_t line = 1;
    std::size_t line_start = 0;
    std::size_t chars = 0;
    for (std::size_t i = 0; i < at && i < s_.size(); ++i) {
      auto b = static_cast<unsigned char>(s_[i]);
      if ((b & 0xC0) == 0x80) continue;
      ++chars;
      if (b == '\n') {
        ++line;
        line_start = chars;
      }
    }
    std::size_t column = chars - line_start + 1;
    // the message is Python's own text: callers quote it and the failure classification reads it
    throw JsonDecodeError(fmt::format("{}: line {} column {} (char {})", what, line, column, chars));
  }

  bool at_end() const { return pos_ >= s_.size(); }
  // The '\0' at the end matches no token the callers look for, so they reach their own error
  // message without a separate test for the end.
  char peek() const { return at_end() ? '\0' : s_[pos_]; }

  void skip_ws() {
    while (!at_end()) {
      char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  bool consume_word(std::string_view word) {
    // The cursor moves only on a full match, so after a miss the error still points at the start
    // of the word.
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // at: how many keys of the streamed path lead here, or kOffPath
  Json parse_value(int depth, std::size_t at = kOffPath) {
    // The first character decides the kind of value. A container is metered before its content is
    // read, so the estimate grows along with the tree and not after it.
    if (at_end()) fail("Expecting value", pos_);
    char c = s_[pos_];
    if (c == '"') {
      std::string text = parse_string();
      meter_.text(text.size());
      return text;
    }
    if (c == '{' || c == '[') {
      meter_.container();
      // path_ is null when nothing is streamed; the kOffPath test in front keeps it from being
      // read then. An array passes no position on to its elements, so the path can lead through
      // object keys but not through array indexes.
      return c == '{' ? parse_object(depth + 1, at) : parse_array(depth + 1, at != kOffPath && at == path_->size());
    }
    meter_.value();
    switch (c) {
      case 'n':
        if (consume_word("null")) return nullptr;
        break;
      case 't':
        if (consume_word("true")) return true;
        break;
      case 'f':
        if (consume_word("false")) return false;
        break;
      case 'N':
        if (consume_word("NaN")) return std::numeric_limits<double>::quiet_NaN();
        break;
      case 'I':
        if (consume_word("Infinity")) return std::numeric_limits<double>::infinity();
        break;
      case '-':
        // "-Infinity" is tried before numbers because both begin with '-'. On a miss the cursor
        // has not moved and the number branch sees the same '-'.
        if (consume_word("-Infinity")) return -std::numeric_limits<double>::infinity();
        [[fallthrough]];
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          if (auto number = parse_number()) return *number;
        }
        break;
    }
    fail("Expecting value", pos_);
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // Takes the longest valid number and leaves the rest to the caller: "01" yields 0, and the 1
  // left over is then refused there. Returns nullopt, with the cursor unmoved, only when no digit
  // follows the sign.
  std::optional<Json> parse_number() {
    std::size_t start = pos_;
    std::size_t i = pos_;
    if (s_[i] == '-') ++i;
    if (i >= s_.size() || !is_digit(s_[i])) return std::nullopt;
    if (s_[i] == '0') {
      ++i;
    } else {
      while (i < s_.size() && is_digit(s_[i])) ++i;
    }
    bool is_float = false;
    // A point counts only with a digit behind it, so "1." ends after the 1.
    if (i + 1 < s_.size() && s_[i] == '.' && is_digit(s_[i + 1])) {
      is_float = true;
      i += 2;
      while (i < s_.size() && is_digit(s_[i])) ++i;
    }
    if (i < s_.size() && (s_[i] == 'e' || s_[i] == 'E')) {
      // j looks ahead while i stays at the end of the number so far. In "1e+" no digit turns up,
      // so the number remains the integer 1.
      std::size_t j = i + 1;
      if (j < s_.size() && (s_[j] == '+' || s_[j] == '-')) ++j;
      if (j < s_.size() && is_digit(s_[j])) {
        while (j < s_.size() && is_digit(s_[j])) ++j;
        is_float = true;
        i = j;
      }
    }
    pos_ = i;
    std::string_view text = s_.substr(start, i - start);
    if (!is_float) {
      // Integers are stored signed whenever they fit, so the stored type depends on the value
      // alone: 5 is signed, 9223372036854775808 is unsigned. Only nonnegative numbers can use the
      // unsigned range.
      if (text[0] == '-') {
        std::int64_t v = 0;
        auto r = std::from_chars(text.data(), text.data() + text.size(), v);
        if (r.ec == std::errc() && r.ptr == text.data() + text.size()) return Json(v);
      } else {
        std::uint64_t v = 0;
        auto r = std::from_chars(text.data(), text.data() + text.size(), v);
        if (r.ec == std::errc() && r.ptr == text.data() + text.size()) {
          if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return Json(static_cast<std::int64_t>(v));
          }
          return Json(v);
        }
      }
      // past 64 bits: kept as the nearest float rather than refused
      if (keep_numbers_) return exact_number(text);
    }
    const double value = to_double(text);
    // Runs for floats and for integers past 64 bits that reached this point. Without keep_numbers_
    // the nearest double is taken, whatever digits it loses.
    if (keep_numbers_ && !written_back(value, text)) return exact_number(text);
    return Json(value);
  }

  static double to_double(std::string_view text) {
    // strtod handles overflow (inf) and underflow (0 or subnormal) as Python's float() does;
    // the C locale keeps '.' the decimal point whatever the process locale is
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    // strtod_l needs a terminating zero, which a view into the middle of the text does not have.
    std::string copy(text);
    return strtod_l(copy.c_str(), nullptr, c_locale);
  }

  // four hex digits at i, or -1
  int hex4(std::size_t i) const {
    // Checked before any digit is read, so an escape cut off by the end of the text gives -1 and
    // not a read past it.
    if (i + 4 > s_.size()) return -1;
    int v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      char c = s_[i + k];
      int d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        return -1;
      }
      v = v * 16 + d;
    }
    return v;
  }

  std::string parse_string() {
    std::size_t quote = pos_;
    std::size_t i = pos_ + 1;
    std::string out;
    while (true) {
      if (i >= s_.size()) fail("Unterminated string starting at", quote);
      auto b = static_cast<unsigned char>(s_[i]);
      if (b == '"') {
        pos_ = i + 1;
        return out;
      }
      // Raw control characters, line breaks included, must be escaped inside a string, as in
      // Python's strict mode.
      if (b < 0x20) fail("Invalid control character at", i);
      if (b == '\\') {
        if (i + 1 >= s_.size()) fail("Unterminated string starting at", quote);
        char e = s_[i + 1];
        switch (e) {
          case '"': out.push_back('"'); break;
          case '\\': out.push_back('\\'); break;
          case '/': out.push_back('/'); break;
          case 'b': out.push_back('\b'); break;
          case 'f': out.push_back('\f'); break;
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          case 'u': {
            // i stands on the backslash, so the digits begin two further on. The step of 6 below
            // covers the backslash, the u and the four digits.
            int unit = hex4(i + 2);
            if (unit < 0) fail("Invalid \\uXXXX escape", i + 1);
            auto code = static_cast<char32_t>(unit);
            i += 6;
            if (code >= 0xD800 && code <= 0xDBFF && i + 1 < s_.size() && s_[i] == '\\' && s_[i + 1] == 'u') {
              int low = hex4(i + 2);
              if (low < 0) fail("Invalid \\uXXXX escape", i + 1);
              if (low >= 0xDC00 && low <= 0xDFFF) {
                code = 0x10000 + ((code - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
                i += 6;
              }
            }
            // a lone surrogate has no UTF-8 form; append_utf8 writes U+FFFD for it
            pytext::append_utf8(out, code);
            // i is already past the escape; leaving the switch normally would add 2 more and
            // swallow text.
            continue;
          }
          default:
            fail("Invalid \\escape", i);
        }
        i += 2;
        continue;
      }
      if (b < 0x80) {
        out.push_back(static_cast<char>(b));
        ++i;
        continue;
      }
      Utf8Char ch = decode_utf8(s_, i);
      // Broken UTF-8 is an error when reading, whereas write_string replaces it.
      if (!ch.valid) fail("Invalid UTF-8 in string", i);
      out.append(s_.substr(i, ch.length));
      i += ch.length;
    }
  }

  Json parse_array(int depth, bool streamed = false) {
    if (depth > kMaxDepth) fail("Maximum nesting depth exceeded", pos_);
    ++pos_;  // '['
    Json out = Json::array();
    skip_ws();
    // The empty array is settled before the loop. Inside it a value must follow each comma, so
    // "[1,]" fails with "Expecting value".
    if (peek() == ']') {
      ++pos_;
      return out;
    }
    try {
      while (true) {
        skip_ws();
        if (streamed) {
          // an element handed on is not part of the tree
          const std::size_t mark = meter_.mark();
          (*each_)(parse_value(depth));
          // Sets the meter back after each element, so the estimate reflects the largest element
          // and not the whole array. A streamed array itself is returned empty.
          meter_.rewind(mark);
        } else {
          Json item = parse_value(depth);
          try {
            out.push_back(std::move(item));
          } catch (...) {
            // If the array cannot grow, the item may still hold its subtree, which is then
            // released here before the outer handler releases the array.
            memory::discard(item);
            throw;
          }
        }
        skip_ws();
        if (peek() == ']') {
          ++pos_;
          return out;
        }
        if (peek() != ',') fail("Expecting ',' delimiter", pos_);
        ++pos_;
      }
    } catch (...) {
      // the half-built tree goes without the allocation its destructor would make
      memory::discard(out);
      throw;
    }
  }

  Json parse_object(int depth, std::size_t at = kOffPath) {
    if (depth > kMaxDepth) fail("Maximum nesting depth exceeded", pos_);
    ++pos_;  // '{'
    Json out = Json::object();
    skip_ws();
    if (peek() == '}') {
      ++pos_;
      return out;
    }
    try {
      while (true) {
        skip_ws();
        // Also catches a trailing comma: in {"a":1,} the loop comes back here and finds '}' where
        // a key must stand.
        if (peek() != '"') fail("Expecting property name enclosed in double quotes", pos_);
        std::string key = parse_string();
        meter_.key(key.size());
        skip_ws();
        if (peek() != ':') fail("Expecting ':' delimiter", pos_);
        ++pos_;
        skip_ws();
        // Follows the path one key per level. For the path a, b the value of "a" gets position 1
        // and that of "b" inside it position 2, the path's length, which makes an array there
        // stream. Any other value at that place is simply stored and the callback is not called.
        const bool on_path = at != kOffPath && at < path_->size() && key == (*path_)[at];
        Json item = parse_value(depth, on_path ? at + 1 : kOffPath);
        try {
          // a repeated key keeps its first place and takes the last value, as a Python dict does
          out[key] = std::move(item);
        } catch (...) {
          memory::discard(item);
          throw;
        }
        skip_ws();
        if (peek() == '}') {
          ++pos_;
          return out;
        }
        if (peek() != ',') fail("Expecting ',' delimiter", pos_);
        ++pos_;
      }
    } catch (...) {
      memory::discard(out);
      throw;
    }
  }
};

}  // namespace

std::string float_repr(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // shortest round-trip digits, then laid out as Python's repr does
  char buf[64];
  // The sign is left out here and put back through signbit, which also keeps -0.0 as "-0.0".
  auto result = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(result.ptr - buf));
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  // from_chars takes a '-' but no '+', so only the plus is stepped over. For 1234.5 the text
  // 1.2345e+03 gives digits 12345, exponent 3 and decpt 4, and so 1234 before the point and 5
  // after it.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  int decpt = exponent + 1;  // value = 0.DIGITS * 10^decpt
  auto ndigits = static_cast<int>(digits.size());

  std::string out = std::signbit(value) ? "-" : "";
  // Python's limits for plain notation: 0.0001 has decpt -3 and stays plain, 0.00001 has -4 and
  // becomes 1e-05. At the top, 1e15 is written out with its zeros and 1e16 becomes 1e+16.
  if (decpt > -4 && decpt <= 16) {
    if (decpt <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-decpt), '0');
      out += digits;
    } else if (decpt >= ndigits) {
      out += digits;
      // Fills up to the units place: 100.0 has the single digit 1 and decpt 3, so two zeros
      // follow. The ".0" keeps the text recognizable as a float.
      out.append(static_cast<std::size_t>(decpt - ndigits), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(decpt));
      out.push_back('.');
      out += digits.substr(static_cast<std::size_t>(decpt));
    }
    return out;
  }
  out.push_back(digits[0]);
  if (ndigits > 1) {
    out.push_back('.');
    out += digits.substr(1);
  }
  int exp10 = decpt - 1;
  // The exponent has a sign and at least two digits, as in Python.
  out += fmt::format("e{}{:02d}", exp10 < 0 ? '-' : '+', exp10 < 0 ? -exp10 : exp10);
  return out;
}

std::string dumps(const Json& value, const DumpOptions& options) {
  std::string item_separator = options.item_separator;
  // Python's defaults: no space after the comma when the line breaks anyway, one space otherwise.
  // An empty separator in the options means the default, not no separator.
  if (item_separator.empty()) item_separator = options.indent >= 0 ? "," : ", ";
  Writer writer{options, std::move(item_separator), {}};
  try {
    writer.write(value, 0);
  } catch (const NonFiniteNumberError&) {
    // found again only on failure, so writing keeps no path
    const auto found = non_finite_at(value, "");
    if (!found) throw;
    // An empty path means the top value itself, shown as "/". The text written so far is dropped
    // with the writer, so the caller gets no partial document.
    refuse_non_finite(found->second, found->first.empty() ? "/" : found->first);
  }
  return std::move(writer.out);
}

std::string dumps_sorted_unicode(const Json& value) {
  // Built once and shared by later calls. With sorted keys, two objects with equal members in a
  // different order give the same text, at every depth.
  static const DumpOptions options = [] {
    DumpOptions o;
    o.sort_keys = true;
    o.ensure_ascii = false;
    o.allow_nan = false;
    return o;
  }();
  return dumps(value, options);
}

Json exact_number(std::string_view text) {
  // The text is not checked. Since the writers put it out without quotes, the caller must pass a
  // valid JSON number.
  return Json::binary(Json::binary_t::container_type(text.begin(), text.end()), kExactNumberSubtype);
}

// The view points into the value's own bytes, so it is good only while that value lives unchanged.
// Bytes with another subtype or none are not taken for a number.
std::optional<std::string_view> exact_number_text(const Json& value) {
  if (!value.is_binary()) return std::nullopt;
  const auto& bytes = value.get_binary();
  if (!bytes.has_subtype() || bytes.subtype() != kExactNumberSubtype) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

namespace {

// whether nlohmann's dump would not do: an exact number or a NaN or infinity somewhere
bool needs_own_writer(const Json& value) {
  // Stops at the first hit. Any bytes count, exact number or not; write_compact sorts them out
  // later.
  switch (value.type()) {
    case Json::value_t::binary: return true;
    case Json::value_t::number_float: return !std::isfinite(value.get<double>());
    case Json::value_t::array:
    case Json::value_t::object:
      for (const auto& item : value)
        if (needs_own_writer(item)) return true;
      return false;
    default: return false;
  }
}

// No whitespace, and characters beyond ASCII stay as UTF-8. The replace handler writes U+FFFD for
// broken UTF-8, where the default would throw.
std::string dump_leaf(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

void write_compact(std::string& out, const Json& value, const std::string& at) {
  if (auto text = exact_number_text(value)) {
    out += *text;
  } else if (value.is_number_float() && !std::isfinite(value.get<double>())) {
    // nlohmann's dump would quietly write null for such a value. The path is carried along here,
    // so the error can name the place at once, without a second search.
    refuse_non_finite(value.get<double>(), at.empty() ? "/" : at);
  } else if (value.is_array()) {
    out.push_back('[');
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i > 0) out.push_back(',');
      write_compact(out, value[i], at + "/" + std::to_string(i));
    }
    out.push_back(']');
  } else if (value.is_object()) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, item] : value.items()) {
      if (!first) out.push_back(',');
      first = false;
      // The key goes through a Json string to get the same quoting and escaping as any other text.
      out += dump_leaf(Json(key));
      out.push_back(':');
      write_compact(out, item, at + "/" + key);
    }
    out.push_back('}');
  } else {
    out += dump_leaf(value);
  }
}

// Json's own DOM builder, but a float whose double does not write its value back stays text.
struct KeepingNumbers : nlohmann::detail::json_sax_dom_parser<Json> {
  using json_sax_dom_parser::json_sax_dom_parser;
  // Integers past 64 bits arrive here as well, since nlohmann's lexer reads them as floats, so
  // their digits are kept in the same way.
  bool number_float(number_float_t value, const string_t& text) {
    if (written_back(value, text)) return json_sax_dom_parser::number_float(value, text);
    // The base handler takes its bytes by non-const reference, hence the named local.
    binary_t exact(binary_t::container_type(text.begin(), text.end()), kExactNumberSubtype);
    return json_sax_dom_parser::binary(exact);
  }
};

bool written_back(double value, std::string_view text) {
  try {
    // Compares values, not spelling. 9007199254740993.0 reads as the double 9007199254740992,
    // whose repr gives a different decimal, so the original text must be kept.
    return Decimal::parse(text) == Decimal::parse(float_repr(value));
  } catch (const InvalidValueError&) {
    return false;  // past what a decimal holds: certainly not the double's own text
  }
}

}  // namespace

std::string dumps_compact(const Json& value) {
  // One walk over the tree decides. An ordinary tree then goes to nlohmann whole, and only the
  // others take the slower path above.
  if (!needs_own_writer(value)) return dump_leaf(value);
  std::string out;
  write_compact(out, value, "");
  return out;
}

Json parse_keeping_numbers(std::string_view text) {
  Json result;
  // Uses nlohmann's grammar rather than Parser's: the words NaN and Infinity are refused, and a
  // syntax error arrives as nlohmann's own exception, not as JsonDecodeError.
  KeepingNumbers sax(result);
  Json::sax_parse(text, &sax);
  return result;
}

Json loads(std::string_view text) { return Parser(text).parse(); }

Json loads(std::string_view text, std::shared_ptr<const void>& counted) {
  Parser parser(text);
  Json value = parser.parse();
  // Reached only after a successful parse; if parse() throws, `counted` keeps what it held before.
  counted = parser.hand_over();
  return value;
}

Json loads_keeping_numbers(std::string_view text) { return Parser(text, true).parse(); }

Json loads(std::string_view text, const std::vector<std::string>& path, const std::function<void(Json&&)>& each) {
  // Elements reach `each` in text order while the rest is still unread, so an error further on is
  // thrown after earlier elements were already handed over. The returned tree has an empty array
  // in their place.
  return Parser(text, path, each).parse();
}

}  // namespace priceloom::pyjson
