#pragma once
// libxml2 keeps global parser state that must be set up once, from one thread, before
// documents are parsed on several threads at a time. Documents read from an answer go through
// read_html / read_xml, which bound the tree they build.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

struct _xmlDoc;
struct _xmlNode;

namespace priceloom {

namespace http {
class ReadMeter;
}

// Sets up libxml2's parser state once per process; safe to call from any thread.
void init_libxml();

// A document parsed from an answer's text. Everything the parser takes for it (its copies of
// the text, the tree) is metered as it grows (http::ReadMeter: a multiple of the text, counted
// against the process budget of answers in memory) and stays counted while the document lives;
// a text that would take more stops building at once and fails with http::ResponseTooLargeError.
// A parse the parser gave up on itself (memory ran out inside it, or it was stopped) fails with
// std::bad_alloc: what it built is a part of the page, never the page.
class XmlDocument {
 public:
  XmlDocument(XmlDocument&&) noexcept;
  XmlDocument& operator=(XmlDocument&&) noexcept;
  ~XmlDocument();

  // null when the parser gave no document
  _xmlDoc* doc() const noexcept { return doc_; }
  _xmlNode* root() const noexcept;
  // what the XML parser said of the text (always true for HTML, which recovers)
  bool well_formed() const noexcept { return well_formed_; }
  // the parser's last error, trimmed, and its line ("" and 0 when none)
  const std::string& error() const noexcept { return error_; }
  int error_line() const noexcept { return error_line_; }

 private:
  friend XmlDocument read_html(std::string_view, const char*, int);
  friend XmlDocument read_xml(std::string_view, const char*, int);
  XmlDocument();

  _xmlDoc* doc_ = nullptr;
  bool well_formed_ = true;
  std::string error_;
  int error_line_ = 0;
  std::unique_ptr<http::ReadMeter> meter_;
};

// htmlReadMemory(text, encoding, options), bounded as above.
XmlDocument read_html(std::string_view text, const char* encoding, int options);
// xmlReadMemory(text, encoding, options), bounded as above; a text that is not well-formed
// gives no document (see well_formed and error).
XmlDocument read_xml(std::string_view text, const char* encoding, int options);

namespace testing {
// Allocations libxml asks for on this thread fail while `fails(bytes)` says so (nullptr: none).
void fail_libxml_allocations(bool (*fails)(std::size_t bytes));
}  // namespace testing

}  // namespace priceloom
