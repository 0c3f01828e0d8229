/*
 * Edits TOML text through line numbers: the text is split into line views, the parsed document
 * supplies the line span of its values, and headers are looked for on the lines no value covers.
 * The sorted statements then drive a per-line drop mask, from which the new text is assembled with
 * or without an inserted block. Registration and removal share this path, and both parse their own
 * output and compare it with the input document before returning it. The document handed in must
 * be the parse of the very text handed in, because its source positions are used as line indices.
 * No state is kept between calls.
 */
#include "housekeeping/toml_edit.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace priceloom::housekeeping::toml_edit {

namespace {

using Path = std::vector<std::string>;
// The section of statements that stand before the first header. The largest size_t cannot collide
// with a real statement index.
constexpr std::size_t kRoot = static_cast<std::size_t>(-1);
constexpr std::string_view kServers = "mcp_servers";

// A header line, or one key = value statement with the lines its value spans.
struct Statement {
  bool header = false;
  Path path;  // full key path; elements of an array of tables appear as "\x01<index>"
  std::size_t first = 0, last = 0;  // 0-based lines, inclusive
  std::size_t section = kRoot;      // the statement's header (its own index for a header)
};

// The views point into the text given to split_lines, so that text must outlive this object and
// the edit made from it.
struct Lines {
  std::vector<std::string_view> text;  // without line breaks
  bool final_newline = false;
};

// A closing line break sets final_newline and adds no empty last line: "a\nb" and "a\nb\n" both
// give two lines, and only the flag tells them apart. Empty text gives no lines and false.
Lines split_lines(std::string_view text) {
  Lines out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) {
      out.text.push_back(text.substr(at));
      return out;
    }
    out.text.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  out.final_newline = !text.empty();
  return out;
}

bool blank(std::string_view line) { return line.find_first_not_of(" \t") == std::string_view::npos; }

// Compares whole key parts, so mcp_servers.ab is not under mcp_servers.a, while a path equal to
// the prefix counts as under it. The size test must come first, or std::equal would read past a
// shorter path.
bool starts_with(const Path& path, const Path& prefix) {
  return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

// Tells [[x]] sections from a value such as x = [{...}], whose tables are inline. The first kind
// is descended into; the second is one statement.
bool is_table_array(const toml::array& array) {
  if (array.empty() || !array.is_array_of_tables()) return false;
  return !array.front().as_table()->is_inline();
}

// Walks depth first and records one statement per leaf, where an inline table or ordinary array is
// a leaf with its full line span. A table without keys yields nothing here; its header is found
// later by the line scan. `path` is shared by the recursion, so each push needs its matching pop.
void collect_values(const toml::node& node, Path& path, std::vector<Statement>& out) {
  if (auto table = node.as_table(); table && !table->is_inline()) {
    for (auto&& [key, child] : *table) {
      path.emplace_back(key.str());
      collect_values(child, path, out);
      path.pop_back();
    }
    return;
  }
  if (auto array = node.as_array(); array && is_table_array(*array)) {
    for (std::size_t i = 0; i < array->size(); ++i) {
      // A [[a.b]] header read from its line has the path a.b without this index part. A prefix
      // test on a.b therefore matches both the header and the keys of its elements.
      path.push_back("\x01" + std::to_string(i));
      collect_values((*array)[i], path, out);
      path.pop_back();
    }
    return;
  }
  const auto& where = node.source();
  // Parser lines count from 1, so 0 means the node has no position. Going on would make the
  // subtraction below wrap around.
  if (where.begin.line == 0 || where.end.line < where.begin.line) {
    throw UnsupportedShapeError("값의 위치를 알 수 없어요");
  }
  Statement s;
  s.path = path;
  s.first = where.begin.line - 1;
  s.last = where.end.line - 1;
  out.push_back(std::move(s));
}

// The key path of a header line ("[a.b]" or "[[a.b]]"), read by the parser itself so that
// quoting and spacing are understood as the file means them.
std::optional<Path> header_path(std::string_view line) {
  toml::table doc;
  try {
    doc = toml::parse(line);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
  Path path;
  const toml::table* table = &doc;
  for (;;) {
    // A lone header parses to a chain with one key per level: [a.b] gives a, then b, and stops at
    // the empty table. A level with another number of keys is not such a chain.
    if (table->size() != 1) return std::nullopt;
    // the iterator owns the pair its * refers to, so it must outlive key and child
    const auto first = table->begin();
    auto&& [key, child] = *first;
    path.emplace_back(key.str());
    if (auto sub = child.as_table()) {
      if (sub->empty()) return path;
      table = sub;
      continue;
    }
    // The end of a [[a.b]] header: its last key holds an array, not a table.
    if (child.is_array()) return path;
    return std::nullopt;
  }
}

// Values are collected before headers so that their lines can be ruled out of the header scan.
// Sections are assigned last because they depend on source order.
std::vector<Statement> statements(const Lines& lines, const toml::table& doc) {
  std::vector<Statement> out;
  Path path;
  collect_values(doc, path, out);
  std::vector<char> taken(lines.text.size(), 0);
  for (const auto& s : out) {
    // Checked before the marking loop, which would otherwise write beyond `taken`.
    if (s.last >= lines.text.size()) throw UnsupportedShapeError("값의 위치가 파일 밖이에요");
    for (std::size_t l = s.first; l <= s.last; ++l) taken[l] = 1;
  }
  for (std::size_t l = 0; l < lines.text.size(); ++l) {
    // A line inside a multi-line array or string may begin with '[' without being a header.
    if (taken[l]) continue;
    std::string_view line = lines.text[l];
    const auto at = line.find_first_not_of(" \t");
    if (at == std::string_view::npos || line[at] != '[') continue;
    auto header = header_path(line);
    if (!header) throw UnsupportedShapeError("표 머리글을 읽을 수 없어요");
    Statement s;
    s.header = true;
    s.path = std::move(*header);
    s.first = s.last = l;
    out.push_back(std::move(s));
  }
  // The parsed tables iterate by key, not by position in the file, so source order has to be
  // restored here.
  std::sort(out.begin(), out.end(), [](const Statement& a, const Statement& b) { return a.first < b.first; });
  // For a = 1, [x], b = 2 the sections become kRoot, 1 and 1: a header belongs to itself and its
  // keys point back to it.
  std::size_t current = kRoot;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i].header) current = i;
    out[i].section = current;
  }
  return out;
}

// Marks the lines of everything under `prefix` for deletion. A header's whole table goes
// (comments inside it included); comment and blank lines after its last statement stay.
// With `replace_at`, the first such header's line is where the new table goes; elsewhere one
// blank line next to a deleted table goes with it.
void mark_deletion(const Lines& lines, const std::vector<Statement>& stmts, const Path& prefix,
                   std::vector<char>& drop, std::optional<std::size_t>* replace_at) {
  std::vector<char> in_table(stmts.size(), 0);
  for (std::size_t i = 0; i < stmts.size(); ++i) {
    const Statement& h = stmts[i];
    if (!h.header || !starts_with(h.path, prefix)) continue;
    std::size_t end = h.first;
    // The table reaches to the last line of its last statement, up to the next header. Subtables
    // such as [mcp_servers.a.env] have their own header under the prefix and get their own turn in
    // the outer loop.
    for (std::size_t j = i + 1; j < stmts.size() && !stmts[j].header; ++j) {
      end = std::max(end, stmts[j].last);
      in_table[j] = 1;
    }
    for (std::size_t l = h.first; l <= end; ++l) drop[l] = 1;
    if (replace_at && !*replace_at) {
      *replace_at = h.first;
      // The new block takes this table's place, so the blank lines around it are still needed as
      // separators.
      continue;
    }
    if (h.first > 0 && blank(lines.text[h.first - 1]) && !drop[h.first - 1]) {
      // one blank line that only separated the table goes with it; a run of them stays
      if (h.first == 1 || !blank(lines.text[h.first - 2])) drop[h.first - 1] = 1;
    } else if (end + 1 < lines.text.size() && blank(lines.text[end + 1])) {
      // Reached when no undropped blank line stands above, as for a table at the top of the file;
      // the blank line below goes instead.
      drop[end + 1] = 1;
    }
  }
  // Catches entries without a header of their own, such as a.command = "x" or a = {...} written
  // below [mcp_servers].
  for (std::size_t i = 0; i < stmts.size(); ++i) {
    const Statement& s = stmts[i];
    if (s.header || in_table[i] || !starts_with(s.path, prefix)) continue;
    for (std::size_t l = s.first; l <= s.last; ++l) drop[l] = 1;
  }
}

// Writes the lines not dropped and puts `block` before line `insert_at`; an index equal to the
// line count appends it, and nullopt matches no line. The block must bring its own final line
// break.
std::string assemble(const Lines& lines, const std::vector<char>& drop, std::optional<std::size_t> insert_at,
                     std::string_view block) {
  std::string out;
  bool newline_after_last = false;
  auto emit_block = [&]() {
    out += block;
    newline_after_last = true;
  };
  for (std::size_t l = 0; l < lines.text.size(); ++l) {
    // Comes before the drop test because a replaced table's header line is both the insertion
    // point and dropped.
    if (insert_at == l) emit_block();
    if (drop[l]) continue;
    out += lines.text[l];
    const bool has_newline = l + 1 < lines.text.size() || lines.final_newline;
    // A break is written even after a last line that had none, so that an appended block starts on
    // its own line. If no block follows, the extra break is taken off at the end.
    out += '\n';
    newline_after_last = has_newline;
  }
  if (insert_at == lines.text.size()) emit_block();
  if (!newline_after_last && !out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Deep comparison by type and value, leaving out layout and source positions. Integer 1 and float
// 1.0 differ by type.
bool same(const toml::node& a, const toml::node& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case toml::node_type::table: {
      const auto& ta = *a.as_table();
      const auto& tb = *b.as_table();
      if (ta.size() != tb.size()) return false;
      for (auto&& [key, value] : ta) {
        // With equal sizes, finding each key of one table in the other is enough; no second pass
        // is needed.
        const toml::node* other = tb.get(key.str());
        if (!other || !same(value, *other)) return false;
      }
      return true;
    }
    case toml::node_type::array: {
      const auto& aa = *a.as_array();
      const auto& ab = *b.as_array();
      if (aa.size() != ab.size()) return false;
      for (std::size_t i = 0; i < aa.size(); ++i) {
        if (!same(aa[i], ab[i])) return false;
      }
      return true;
    }
    case toml::node_type::string: return a.as_string()->get() == b.as_string()->get();
    case toml::node_type::integer: return a.as_integer()->get() == b.as_integer()->get();
    case toml::node_type::floating_point: {
      const double x = a.as_floating_point()->get(), y = b.as_floating_point()->get();
      // NaN is unequal to itself, so without this case a file holding nan would fail the check
      // even when untouched.
      return x == y || (std::isnan(x) && std::isnan(y));
    }
    case toml::node_type::boolean: return a.as_boolean()->get() == b.as_boolean()->get();
    case toml::node_type::date: return a.as_date()->get() == b.as_date()->get();
    case toml::node_type::time: return a.as_time()->get() == b.as_time()->get();
    case toml::node_type::date_time: return a.as_date_time()->get() == b.as_date_time()->get();
    default: return false;
  }
}

// The document without the given servers; an mcp_servers table left empty goes too.
toml::table without(const toml::table& doc, const std::vector<std::string>& keys) {
  toml::table copy = doc;
  if (auto servers = copy.get_as<toml::table>(kServers)) {
    for (const auto& key : keys) servers->erase(key);
    // Adding the first server creates mcp_servers and deleting the last may make it vanish.
    // Dropping the empty table on both sides of the comparison keeps that from counting as a
    // change.
    if (servers->empty()) copy.erase(kServers);
  }
  return copy;
}

bool holds(const toml::node* node, const ServerTable& expected) {
  const toml::table* t = node ? node->as_table() : nullptr;
  // The exact key count (3 with args, 2 without) rejects a table in which a key of the old entry
  // survived.
  if (!t || t->size() != (expected.args ? 3u : 2u)) return false;
  const auto command = t->get_as<std::string>("command");
  const auto mode = t->get_as<std::string>("default_tools_approval_mode");
  if (!command || command->get() != expected.command || !mode || mode->get() != "auto") return false;
  if (expected.args) {
    const auto args = t->get_as<toml::array>("args");
    if (!args || args->size() != expected.args->size()) return false;
    for (std::size_t i = 0; i < args->size(); ++i) {
      const auto s = (*args)[i].as_string();
      if (!s || s->get() != (*expected.args)[i]) return false;
    }
  }
  return true;
}

std::string unsupported(std::string_view where) {
  return fmt::format(
      "Codex 설정 파일의 mcp_servers 부분이 이 도구가 고칠 수 있는 모양이 아니에요. 파일은 바꾸지 않았어요. "
      "[mcp_servers.이름] 표 형식으로 적혀 있는지 확인해 주세요: {}",
      where);
}

// Checks the mcp_servers value; true when it is an inline table (which cannot take a new table).
bool inline_servers(const toml::table& doc, std::string_view where) {
  const toml::node* servers = doc.get(kServers);
  if (!servers) return false;
  if (!servers->is_table()) {
    throw NotATableError(fmt::format("Codex 설정 파일의 mcp_servers 값이 표(table)가 아니에요. 파일은 바꾸지 않았어요: {}", where));
  }
  return servers->as_table()->is_inline();
}

toml::table reparse(const std::string& text, std::string_view where) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error&) {
    throw UnsupportedShapeError(unsupported(where));
  }
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  // Read as unsigned so that UTF-8 bytes from 0x80 up are not negative, which would send them into
  // the control-character branch.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// A key with other characters must be quoted: my.server written bare would mean a table server
// inside a table my. An empty key becomes a pair of quotes.
std::string key_text(std::string_view key) {
  const bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
  return bare ? std::string(key) : quote(key);
}

}  // namespace

std::string render_server_table(std::string_view key, const ServerTable& table) {
  std::string out = "[mcp_servers." + key_text(key) + "]\n";
  out += "command = " + quote(table.command) + "\n";
  // An empty list is still written, as args = []; only an absent one leaves the line out. holds()
  // makes the same distinction.
  if (table.args) {
    out += "args = [";
    for (std::size_t i = 0; i < table.args->size(); ++i) out += (i ? ", " : "") + quote((*table.args)[i]);
    out += "]\n";
  }
  out += "default_tools_approval_mode = \"auto\"\n";
  return out;
}

// A table with its own header is replaced where it stands. Otherwise the new one goes after the
// remaining servers, or to the end of the file if there are none, and entries of the key written
// without a header are dropped.
std::string register_server(std::string_view text, const toml::table& doc, std::string_view key,
                            const ServerTable& table, std::string_view where) {
  if (inline_servers(doc, where)) throw UnsupportedShapeError(unsupported(where));
  const Lines lines = split_lines(text);
  const auto stmts = statements(lines, doc);
  const Path prefix{std::string(kServers), std::string(key)};
  std::vector<char> drop(lines.text.size(), 0);
  std::optional<std::size_t> replace_at;
  mark_deletion(lines, stmts, prefix, drop, &replace_at);

  const std::string block = render_server_table(key, table);
  std::optional<std::size_t> insert_at = replace_at;
  std::string placed = block;
  if (!insert_at) {
    // after the last statement of the section that holds the last remaining server entry
    std::optional<std::size_t> anchor;
    for (std::size_t i = 0; i < stmts.size(); ++i) {
      if (starts_with(stmts[i].path, Path{std::string(kServers)}) && !drop[stmts[i].first]) anchor = i;
    }
    if (anchor) {
      const std::size_t section = stmts[*anchor].section;
      std::size_t end = 0;
      for (const auto& s : stmts) {
        if (s.section == section && !drop[s.first]) end = std::max(end, s.last);
      }
      insert_at = end + 1;
      placed = "\n" + block;
    } else {
      insert_at = lines.text.size();
      // An empty file, or one already ending in a blank line, needs no separator.
      if (!lines.text.empty() && !blank(lines.text.back())) placed = "\n" + block;
    }
  }
  std::string out = assemble(lines, drop, insert_at, placed);

  const toml::table after = reparse(out, where);
  const toml::table* servers = after.get_as<toml::table>(kServers);
  // Two checks are needed: the key must hold exactly the requested table, and everything apart
  // from that key must equal the input document.
  if (!holds(servers ? servers->get(key) : nullptr, table) ||
      !same(without(doc, {std::string(key)}), without(after, {std::string(key)}))) {
    throw UnsupportedShapeError(unsupported(where));
  }
  return out;
}

std::optional<std::string> remove_servers(std::string_view text, const toml::table& doc,
                                          const std::vector<std::string>& keys, std::string_view where) {
  const bool is_inline = inline_servers(doc, where);
  const toml::table* servers = doc.get_as<toml::table>(kServers);
  if (!servers) return std::nullopt;
  // Presence is tested before the inline refusal, so an inline mcp_servers without these keys
  // gives nullopt and not an error.
  const bool present = std::any_of(keys.begin(), keys.end(), [&](const std::string& k) { return servers->contains(k); });
  if (!present) return std::nullopt;
  if (is_inline) throw UnsupportedShapeError(unsupported(where));

  const Lines lines = split_lines(text);
  const auto stmts = statements(lines, doc);
  std::vector<char> drop(lines.text.size(), 0);
  // The mask is shared between keys, so blank lines dropped for an earlier key are seen by the
  // later ones. Without a replacement position, the first table also goes through the blank-line
  // handling.
  for (const auto& key : keys) mark_deletion(lines, stmts, Path{std::string(kServers), key}, drop, nullptr);
  std::string out = assemble(lines, drop, std::nullopt, "");

  const toml::table after = reparse(out, where);
  const toml::table* left = after.get_as<toml::table>(kServers);
  // A bare [mcp_servers] header is shorter than the prefix and stays, so the table may remain
  // empty; it may also be gone altogether. Both count as removed.
  const bool gone = !left || std::none_of(keys.begin(), keys.end(), [&](const std::string& k) { return left->contains(k); });
  if (!gone || !same(without(doc, keys), without(after, keys))) throw UnsupportedShapeError(unsupported(where));
  return out;
}

std::string normalize_newlines(std::string_view text) {
  std::string out;
  // The result is at most as long as the input, so one reservation is enough.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      // Skips the LF of a CR LF pair so that it yields one break: "a\r\nb\rc" becomes "a\nb\nc".
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace priceloom::housekeeping::toml_edit
