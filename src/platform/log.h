#pragma once
// Logging goes to stderr only: stdout of the server is the MCP channel.
#include <string_view>

namespace priceloom::log {

enum class Level { Debug, Info, Warning, Error };
// PRICELOOM_LOG_LEVEL (debug, info, warning, error); default warning
void write(Level level, std::string_view message) noexcept;
inline void debug(std::string_view m) noexcept { write(Level::Debug, m); }
inline void info(std::string_view m) noexcept { write(Level::Info, m); }
inline void warning(std::string_view m) noexcept { write(Level::Warning, m); }
inline void error(std::string_view m) noexcept { write(Level::Error, m); }

}  // namespace priceloom::log
