#pragma once
// Stock master files and ZIP archives made in the tests: fixed-width lines with cp949 names and
// chosen tail cells, and archives with a chosen (or invalid) DOS time stamp.
#include <gtest/gtest.h>
#include <zip.h>

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "krx/ticker_marks.h"
#include "platform/encoding.h"

namespace priceloom::krx::testing {

struct Line {
  std::string code;                        // placed in the 9-byte code field
  std::string name = "테스트";              // UTF-8; written as cp949
  std::map<std::size_t, char> cells = {};  // tail position -> byte
  std::string raw_name = {};               // when set: the name field's bytes as given
};

// One master line of a market: code field, standard code, name, then the fixed tail (every
// flag cell "N", the SPAC cell "N", other cells "0" unless set).
inline std::string master_line(std::string_view market, const Line& line) {
  const MasterLayout& layout = *master_layout(market);
  std::string out = fmt::format("{:<9}", line.code);
  out += fmt::format("KR7{:<9}", line.code.substr(0, std::min<std::size_t>(9, line.code.size())));
  out += line.raw_name.empty() ? encoding::utf8_to_cp949(line.name) : line.raw_name;
  std::string tail(layout.tail, '0');
  for (const auto& [label, pos] : layout.flags) tail[pos] = 'N';
  tail[layout.spac] = 'N';
  for (const auto& [pos, c] : line.cells) tail[pos] = c;
  return out + tail;
}

// `rows` plain lines (codes 000001, 000002, ...) followed by `extra`, joined with `eol`.
inline std::string master_file(std::string_view market, int rows, const std::vector<Line>& extra = {},
                               std::string_view eol = "\n") {
  std::string out;
  for (int i = 1; i <= rows; ++i) {
    out += master_line(market, Line{fmt::format("{:06}", i), fmt::format("보통주{}", i)});
    out += eol;
  }
  for (const Line& l : extra) {
    out += master_line(market, l);
    out += eol;
  }
  return out;
}

// Lines whose `label` cell says "Y", codes starting at `first`.
inline std::vector<Line> flagged(std::string_view market, std::string_view label, int count, int first) {
  const MasterLayout& layout = *master_layout(market);
  std::size_t pos = 0;
  for (const auto& [l, p] : layout.flags)
    if (l == label) pos = p;
  std::vector<Line> out;
  for (int i = 0; i < count; ++i) out.push_back(Line{fmt::format("{:06}", first + i), fmt::format("지정{}", i), {{pos, 'Y'}}});
  return out;
}

inline std::uint16_t dos_time(int hour, int minute, int second) {
  return static_cast<std::uint16_t>(hour << 11 | minute << 5 | second / 2);
}
inline std::uint16_t dos_date(int year, int month, int day) {
  return static_cast<std::uint16_t>((year - 1980) << 9 | month << 5 | day);
}

inline void put16(std::string& s, std::size_t pos, std::uint16_t v) {
  s[pos] = static_cast<char>(v & 0xFF);
  s[pos + 1] = static_cast<char>(v >> 8);
}
inline std::uint32_t get32(const std::string& s, std::size_t pos) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[pos + static_cast<std::size_t>(i)]);
  return v;
}
inline std::uint16_t get16(const std::string& s, std::size_t pos) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(s[pos]) | static_cast<unsigned char>(s[pos + 1]) << 8);
}

struct Member {
  std::string name;
  std::string data;
};

// A ZIP archive written by libzip, then every entry's stored time and date set to the given
// raw values (in the central directory and the local headers), so any value can be tested.
inline std::string make_zip(const std::vector<Member>& members, std::uint16_t time, std::uint16_t date,
                            bool deflate = true) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (!out) throw std::runtime_error("zip source");
  zip_source_keep(out);
  zip_t* za = zip_open_from_source(out, ZIP_TRUNCATE, &error);
  if (!za) throw std::runtime_error("zip open");
  for (const Member& m : members) {
    zip_source_t* s = zip_source_buffer(za, m.data.data(), m.data.size(), 0);
    const zip_int64_t idx = zip_file_add(za, m.name.c_str(), s, ZIP_FL_ENC_UTF_8);
    if (idx < 0) throw std::runtime_error("zip add");
    zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
  }
  if (zip_close(za) != 0) throw std::runtime_error("zip close");
  std::string bytes;
  if (zip_source_open(out) == 0) {
    zip_source_seek(out, 0, SEEK_END);
    const zip_int64_t size = zip_source_tell(out);
    zip_source_seek(out, 0, SEEK_SET);
    bytes.resize(static_cast<std::size_t>(size));
    if (size > 0) zip_source_read(out, bytes.data(), static_cast<zip_uint64_t>(size));
    zip_source_close(out);
  }
  zip_source_free(out);
  zip_error_fini(&error);

  const std::size_t end = bytes.rfind(std::string("PK\x05\x06", 4));
  if (end == std::string::npos) throw std::runtime_error("zip end record");
  const std::size_t entries = get16(bytes, end + 10);
  std::size_t cd = get32(bytes, end + 16);
  for (std::size_t i = 0; i < entries; ++i) {
    put16(bytes, cd + 12, time);
    put16(bytes, cd + 14, date);
    const std::size_t local = get32(bytes, cd + 42);
    put16(bytes, local + 10, time);
    put16(bytes, local + 12, date);
    cd += 46 + get16(bytes, cd + 28) + get16(bytes, cd + 30) + get16(bytes, cd + 32);
  }
  return bytes;
}

}  // namespace priceloom::krx::testing
