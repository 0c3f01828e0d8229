#pragma once
// Surgical edits of a Codex configuration: one server's table under mcp_servers is added,
// replaced or deleted as lines of text, so every other line (comments, other servers, layout,
// number forms) stays byte for byte. The parser locates what to cut and checks the result:
// parsed again, the document must hold exactly the intended table and be otherwise equal to
// the original. A shape that cannot be edited this way is refused instead of reformatted.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "platform/error.h"

namespace priceloom::housekeeping::toml_edit {

// mcp_servers is not a table (a text, number, array or array of tables).
PRICELOOM_ERROR_CLASS(NotATableError, Error, "TypeError");
// The file's shape cannot be edited without reformatting it.
PRICELOOM_ERROR_CLASS(UnsupportedShapeError, Error, "ValueError");

struct ServerTable {
  std::string command;
  std::optional<std::vector<std::string>> args;
  bool operator==(const ServerTable&) const = default;
};

// "[mcp_servers.<key>]" and its keys (command, args when present, default_tools_approval_mode
// = "auto"), LF line ends, ending with a line break.
std::string render_server_table(std::string_view key, const ServerTable& table);

// `text` (LF line ends, no byte-order mark) parsed as `doc`: the new text with mcp_servers.<key>
// replaced whole by `table`. Throws NotATableError or UnsupportedShapeError; `where` names the
// file in their messages.
std::string register_server(std::string_view text, const toml::table& doc, std::string_view key,
                            const ServerTable& table, std::string_view where);

// The new text without the entries of `keys` under mcp_servers, or nullopt when none of them is
// there (nothing to write). Same errors as register_server.
std::optional<std::string> remove_servers(std::string_view text, const toml::table& doc,
                                          const std::vector<std::string>& keys, std::string_view where);

// Universal newlines: CR LF and lone CR become LF.
std::string normalize_newlines(std::string_view text);

}  // namespace priceloom::housekeeping::toml_edit
