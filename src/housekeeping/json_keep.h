#pragma once
// A JSON document edited without losing what our JSON values cannot hold: numbers keep the text
// they were written with (1e400, a 30-digit integer) and repeated member names all stay, in
// their order. Written back in the two-space layout of the configuration writer.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json.h"

namespace priceloom::housekeeping::json_keep {

struct Node {
  enum class Kind { Object, Array, Scalar };
  // made out of line: clang reads the member lists' needs of an incomplete Node otherwise
  Node();
  Node(const Node&);
  Node(Node&&) noexcept;
  Node& operator=(const Node&);
  Node& operator=(Node&&) noexcept;
  ~Node();

  Kind kind = Kind::Scalar;
  std::string scalar;  // a scalar's JSON text as written back
  std::vector<std::pair<std::string, Node>> members;  // an object's members (names decoded), in order
  std::vector<Node> items;                             // an array's elements

  static Node object();
  // one of our values, its scalars written as the configuration writer writes them
  static Node from(const Json& value);
  bool is_object() const { return kind == Kind::Object; }
  // the last member of that name (the one a reader takes), or nullptr
  Node* last(std::string_view name);
  // removes every member of that name; whether there was one
  bool erase_all(std::string_view name);
  // sets the first member of that name (dropping later ones of the name) or appends it
  void set(std::string_view name, Node value);
};

// Throws pyjson::JsonDecodeError when `text` is not one JSON value.
Node parse(std::string_view text);
// Two spaces per level, one member or element a line, ": " after names, non-ASCII as is, "{}"
// and "[]" for empty ones, no line break at the end.
std::string dump(const Node& node);

}  // namespace priceloom::housekeeping::json_keep
