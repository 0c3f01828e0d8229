/*
 * Files are read and written in binary mode, so tests can compare whole contents without line
 * endings being translated.
 */
#pragma once
// Temporary folders and byte-exact file helpers for the housekeeping tests.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "support/temp_dir.h"

namespace priceloom::housekeeping::test {

namespace fs = std::filesystem;

using TempDir = fixture::TempDir;

inline std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // A missing file throws, so it cannot pass for an empty one.
  if (!in) throw std::runtime_error("cannot read " + p.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_bytes(const fs::path& p, const std::string& bytes) {
  // Parent folders are made first, so tests can write straight into a nested path.
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline unsigned mode_bits(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // The mask drops the file type: 0100644 becomes 0644.
  return st.st_mode & 0777;
}

}  // namespace priceloom::housekeeping::test
