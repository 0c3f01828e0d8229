#pragma once
// Runs a short script under the system Python, so golden strings can be checked against
// Python's own output where it is installed. Tests keep their hard-coded goldens as well.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace priceloom::testing {

inline bool python_available() { return access("/usr/bin/python3", X_OK) == 0; }

// Writes `input` (a JSON text) to a file, runs `script` with the variable DATA bound to the
// parsed input, and returns what the script prints, parsed as JSON. The script should print
// json.dumps(...) of its answers. nullopt when Python is missing.
inline std::optional<nlohmann::json> run_python(const std::string& script, const nlohmann::json& input) {
  if (!python_available()) return std::nullopt;
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = (tmp && *tmp) ? tmp : "/tmp";
  std::string data_path = dir + "/pyoracle-data-XXXXXX";
  std::string script_path = dir + "/pyoracle-script-XXXXXX";
  int data_fd = mkstemp(data_path.data());
  int script_fd = mkstemp(script_path.data());
  if (data_fd < 0 || script_fd < 0) return std::nullopt;
  close(data_fd);
  close(script_fd);
  std::ofstream(data_path) << input.dump();
  std::ofstream(script_path) << "import json, sys\n"
                             << "DATA = json.load(open(sys.argv[1], encoding='utf-8'))\n"
                             << script << "\n";
  std::string command = "/usr/bin/python3 " + script_path + " " + data_path;
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, n);
    pclose(pipe);
  }
  std::remove(data_path.c_str());
  std::remove(script_path.c_str());
  return nlohmann::json::parse(output);
}

}  // namespace priceloom::testing
