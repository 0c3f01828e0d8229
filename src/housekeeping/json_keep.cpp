/*
 * Parses JSON text into an editable tree and writes that tree back as indented text. A Reader
 * walks the text once by recursive descent, handing strings, numbers and literals to pyjson for
 * checking, while objects and arrays are built here so that their members stay a plain ordered
 * list. Callers edit the resulting Node through last, set and erase_all, with from turning
 * ordinary Json values into nodes to insert. The writer copies each scalar's stored text
 * unchanged, so whatever goes into that field must already be valid JSON.
 */
#include "housekeeping/json_keep.h"

#include <algorithm>

#include "platform/pyjson.h"

namespace priceloom::housekeeping::json_keep {

Node::Node() = default;
Node::Node(const Node&) = default;
Node::Node(Node&&) noexcept = default;
Node& Node::operator=(const Node&) = default;
Node& Node::operator=(Node&&) noexcept = default;
Node::~Node() = default;

Node Node::object() {
  Node node;
  node.kind = Kind::Object;
  return node;
}

namespace {

// Bounds the recursion of Reader::value so that deeply nested input ends in a decode error instead
// of exhausting the stack. The outermost value has depth 0, so depth 512 still passes and 513
// fails.
constexpr int kMaxDepth = 512;

std::string scalar_text(const Json& value) {
  pyjson::DumpOptions options;
  options.ensure_ascii = false;
  return pyjson::dumps(value, options);
}

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  Node document() {
    Node node = value(0);
    skip_space();
    // One value must fill the whole text apart from surrounding whitespace; {} {} fails here.
    if (pos_ != text_.size()) fail("Extra data");
    return node;
  }

 private:
  [[noreturn]] void fail(const char* what) const {
    throw pyjson::JsonDecodeError(std::string(what) + " at char " + std::to_string(pos_));
  }
  void skip_space() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r'))
      ++pos_;
  }
  // Skips whitespace even when the character does not match, so after a false result pos_ stands
  // on the next token or at the end.
  bool take(char c) {
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // A string token, decoded by the JSON reader (escapes, surrogates and control characters
  // are its business).
  std::string string_token() {
    const std::size_t start = pos_++;
    while (pos_ < text_.size() && text_[pos_] != '"') pos_ += text_[pos_] == '\\' ? 2 : 1;
    // A backslash steps over two characters, so an escaped quote does not end the token. A
    // backslash at the very end moves pos_ one past the size, which is why the test is >= and not
    // ==.
    if (pos_ >= text_.size()) fail("Unterminated string");
    ++pos_;
    const Json decoded = pyjson::loads(text_.substr(start, pos_ - start));
    return decoded.get<std::string>();
  }

  Node value(int depth) {
    if (depth > kMaxDepth) fail("Nested too deeply");
    skip_space();
    if (pos_ >= text_.size()) fail("Expecting value");
    const char c = text_[pos_];
    if (c == '{') {
      ++pos_;
      Node node = Node::object();
      if (take('}')) return node;
      do {
        skip_space();
        // This check also runs after each comma, so a trailing comma as in {"a":1,} is rejected.
        if (pos_ >= text_.size() || text_[pos_] != '"') fail("Expecting property name enclosed in double quotes");
        std::string name = string_token();
        if (!take(':')) fail("Expecting ':' delimiter");
        // Appends without looking for an equal name, which is what preserves repeated members and
        // their order.
        node.members.emplace_back(std::move(name), value(depth + 1));
      } while (take(','));
      if (!take('}')) fail("Expecting ',' delimiter");
      return node;
    }
    if (c == '[') {
      ++pos_;
      Node node;
      node.kind = Node::Kind::Array;
      if (take(']')) return node;
      do node.items.push_back(value(depth + 1));
      while (take(','));
      if (!take(']')) fail("Expecting ',' delimiter");
      return node;
    }
    Node node;
    if (c == '"') {
      node.scalar = scalar_text(Json(string_token()));
      return node;
    }
    // a number or a literal: kept as written, once the JSON reader has accepted it
    const std::size_t start = pos_;
    while (pos_ < text_.size() && std::string_view(",]} \t\r\n").find(text_[pos_]) == std::string_view::npos) ++pos_;
    const std::string_view token = text_.substr(start, pos_ - start);
    // Called only for its exception on a malformed token; the decoded value is dropped because
    // converting it back could change a number's digits.
    pyjson::loads(token);
    node.scalar = std::string(token);
    return node;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// Appends the node to out. The caller has already written the indentation before it, so level only
// affects the lines inside: at level 1, members get four spaces and the closing bracket two.
void write(const Node& node, int level, std::string& out) {
  const std::string inner(static_cast<std::size_t>(level + 1) * 2, ' ');
  switch (node.kind) {
    case Node::Kind::Scalar:
      out += node.scalar;
      return;
    case Node::Kind::Object:
      if (node.members.empty()) {
        out += "{}";
        return;
      }
      out += "{";
      for (std::size_t i = 0; i < node.members.size(); ++i) {
        // The separator goes before each member, a bare line break for the first and a comma for
        // the rest, so none trails the last one.
        out += i ? ",\n" : "\n";
        out += inner + scalar_text(Json(node.members[i].first)) + ": ";
        write(node.members[i].second, level + 1, out);
      }
      out += "\n" + std::string(static_cast<std::size_t>(level) * 2, ' ') + "}";
      return;
    case Node::Kind::Array:
      if (node.items.empty()) {
        out += "[]";
        return;
      }
      out += "[";
      for (std::size_t i = 0; i < node.items.size(); ++i) {
        out += i ? ",\n" : "\n";
        out += inner;
        write(node.items[i], level + 1, out);
      }
      out += "\n" + std::string(static_cast<std::size_t>(level) * 2, ' ') + "]";
      return;
  }
}

}  // namespace

Node Node::from(const Json& value) {
  Node node;
  if (value.is_object()) {
    node.kind = Kind::Object;
    for (const auto& [name, member] : value.items()) node.members.emplace_back(name, from(member));
  } else if (value.is_array()) {
    node.kind = Kind::Array;
    for (const auto& item : value) node.items.push_back(from(item));
  } else {
    node.scalar = scalar_text(value);
  }
  return node;
}

// Searches from the back. The pointer leads into members, so adding or erasing members can
// invalidate it.
Node* Node::last(std::string_view name) {
  for (auto it = members.rbegin(); it != members.rend(); ++it)
    if (it->first == name) return &it->second;
  return nullptr;
}

bool Node::erase_all(std::string_view name) {
  const auto before = members.size();
  members.erase(std::remove_if(members.begin(), members.end(), [&](const auto& m) { return m.first == name; }),
                members.end());
  return members.size() != before;
}

// The replaced member keeps its position: setting a in the members a, b, a leaves the new a
// followed by b.
void Node::set(std::string_view name, Node value) {
  auto first = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == name; });
  if (first == members.end()) {
    members.emplace_back(std::string(name), std::move(value));
    return;
  }
  first->second = std::move(value);
  members.erase(std::remove_if(std::next(first), members.end(), [&](const auto& m) { return m.first == name; }),
                members.end());
}

Node parse(std::string_view text) { return Reader(text).document(); }

std::string dump(const Node& node) {
  std::string out;
  write(node, 0, out);
  return out;
}

}  // namespace priceloom::housekeeping::json_keep
