#include "platform/libxml_init.h"

#include <libxml/HTMLparser.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/valid.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlmemory.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <new>
#include <utility>

#include "platform/read_meter.h"

namespace priceloom {
namespace {

// Room mapped before a parse, from which its allocations are served once memory ran out in it:
// this libxml's HTML parser, handed a null deep inside, may never come back. Blocks are taken in
// order; the last one taken goes back on free (the parser frees most of what it takes at once).
struct Spare {
  static constexpr std::size_t kHeader = 16;  // a block's size, keeping the parser's alignment
  char* base = nullptr;
  std::size_t size = 0;
  std::size_t used = 0;
  std::size_t blocks = 0;  // taken and not given back
  std::size_t most = 0;

  bool holds(const void* p) const noexcept {
    return p && static_cast<const char*>(p) >= base && static_cast<const char*>(p) < base + size;
  }
  static std::size_t& length(void* p) noexcept { return *reinterpret_cast<std::size_t*>(static_cast<char*>(p) - kHeader); }
  static std::size_t round_up(std::size_t n) noexcept { return (n + kHeader - 1) / kHeader * kHeader; }
  // room after `at`, a multiple of kHeader (so is the room's size)
  std::size_t room_after(std::size_t at) const noexcept { return at < size ? size - at : 0; }
  void* take(std::size_t n) noexcept {
    if (room_after(used) < kHeader || n > room_after(used) - kHeader) return nullptr;
    char* p = base + used + kHeader;
    used += kHeader + round_up(n);
    most = std::max(most, used);
    ++blocks;
    length(p) = n;
    return p;
  }
  void give_back(void* p) noexcept {
    --blocks;
    if (static_cast<char*>(p) + round_up(length(p)) == base + used) used -= kHeader + round_up(length(p));
  }
  void* resize(void* p, std::size_t n) noexcept {
    const std::size_t had = length(p);
    if (n <= had) return p;
    const auto at = static_cast<std::size_t>(static_cast<char*>(p) - base);
    if (at + round_up(had) == used && n <= room_after(at)) {  // the last block grows where it is
      used = at + round_up(n);
      most = std::max(most, used);
      length(p) = n;
      return p;
    }
    void* q = take(n);
    if (!q) return nullptr;
    std::memcpy(q, p, had);
    give_back(p);
    return q;
  }
};

// One parse on this thread: what libxml holds for it, as the allocator counts it, metered as it
// grows. libxml cannot take an exception through its frames, so the tree callbacks check the
// meter and, once it says no, stop the parse the way libxml stops it when memory is out.
struct ParseScope {
  http::ReadMeter* meter = nullptr;
  std::size_t live = 0;     // bytes libxml holds now, allocated while this parse ran
  std::size_t counted = 0;  // of the most it held, what was added to the meter
  bool over = false;
  // libxml gave up on its own: an allocation failed, or it said it ran out of memory
  bool gave_up = false;
  // libxml stopped at its own size limit for one piece of the text (a text node of ten million
  // characters, which it reports as memory running out, or a token longer than it looks ahead)
  bool past_limit = false;
  xmlSAXHandler original{};
  Spare* spare = nullptr;  // room set aside for the rest of a parse once memory ran out
};

thread_local ParseScope* t_scope = nullptr;

// Rooms whose blocks libxml still held after their parse: kept mapped for good (it frees them
// into nothing), a handful at most, since only a parse that ran out of memory fills one.
constexpr int kKeptRooms = 32;
std::atomic<const char*> g_kept_base[kKeptRooms];
std::atomic<std::size_t> g_kept_size[kKeptRooms];
std::atomic<int> g_kept{0};  // slots taken

void keep(const char* base, std::size_t size) noexcept {
  const int at = g_kept.fetch_add(1);
  if (at >= kKeptRooms) return;  // left mapped, its blocks never freed
  g_kept_size[at].store(size);
  g_kept_base[at].store(base);
}
bool kept(const void* p) noexcept {
  const auto* at = static_cast<const char*>(p);
  for (int i = 0, n = std::min(g_kept.load(), kKeptRooms); i < n; ++i) {
    const char* base = g_kept_base[i].load();
    if (base && at >= base && at < base + g_kept_size[i].load()) return true;
  }
  return false;
}

thread_local bool (*t_fails)(std::size_t) = nullptr;
void counted_free(void* p);

void* system_malloc(std::size_t n) { return t_fails && t_fails(n) ? nullptr : std::malloc(n); }
void* system_realloc(void* p, std::size_t n) { return t_fails && t_fails(n) ? nullptr : std::realloc(p, n); }
char* system_strdup(const char* s) { return t_fails && t_fails(std::strlen(s) + 1) ? nullptr : strdup(s); }

void note_allocated(void* p) noexcept {
  if (p && t_scope) t_scope->live += malloc_usable_size(p);
}
void note_failed() noexcept {
  if (t_scope) t_scope->gave_up = true;
}
void note_freed(void* p) noexcept {
  if (p && t_scope) t_scope->live -= std::min(t_scope->live, malloc_usable_size(p));
}

// The spare room of this thread's parse once memory ran out in it: the parser is given no null.
Spare* spare_in_use() noexcept {
  ParseScope* s = t_scope;
  if (!s || !s->spare) return nullptr;
  s->gave_up = true;
  return s->spare;
}
Spare* spare_holding(void* p) noexcept {
  ParseScope* s = t_scope;
  return s && s->spare && s->spare->holds(p) ? s->spare : nullptr;
}

void* counted_malloc(std::size_t n) {
  void* p = system_malloc(n);
  if (!p) {
    note_failed();
    if (Spare* spare = spare_in_use()) return spare->take(n);
  }
  note_allocated(p);
  return p;
}
void* counted_realloc(void* p, std::size_t n) {
  if (Spare* spare = spare_holding(p)) return spare->resize(p, n);
  if (p && g_kept.load(std::memory_order_relaxed) != 0 && kept(p)) {
    void* q = counted_malloc(n);
    if (q) std::memcpy(q, p, std::min(Spare::length(p), n));
    return q;
  }
  const std::size_t before = p && t_scope ? malloc_usable_size(p) : 0;
  void* q = system_realloc(p, n);
  if (!q && n != 0) {
    note_failed();
    if (Spare* spare = spare_in_use()) {
      q = spare->take(n);
      if (q && p) {
        std::memcpy(q, p, std::min(before, n));
        counted_free(p);
      }
      return q;
    }
  }
  if (q && t_scope) {
    t_scope->live -= std::min(t_scope->live, before);
    note_allocated(q);
  }
  return q;
}
void counted_free(void* p) {
  if (Spare* spare = spare_holding(p)) return spare->give_back(p);
  if (g_kept.load(std::memory_order_relaxed) != 0 && kept(p)) return;
  note_freed(p);
  std::free(p);
}
char* counted_strdup(const char* s) {
  char* p = system_strdup(s);
  if (!p) {
    note_failed();
    if (Spare* spare = spare_in_use()) {
      const std::size_t n = std::strlen(s) + 1;
      p = static_cast<char*>(spare->take(n));
      if (p) std::memcpy(p, s, n);
      return p;
    }
  }
  note_allocated(p);
  return p;
}

// false once the parse may build no more
bool within(ParseScope& s) noexcept {
  if (s.over) return false;
  if (s.live > s.counted) {
    if (!s.meter->try_add(s.live - s.counted)) {
      s.over = true;
      return false;
    }
    s.counted = s.live;
  }
  return true;
}

// what libxml itself does when memory runs out inside a callback: no more callbacks, no more input
void halt(void* ctx) noexcept {
  auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
  ctxt->disableSAX = 1;
  ctxt->instate = XML_PARSER_EOF;
}

// The callbacks that build the tree run only while the meter allows.
ParseScope* building(void* ctx) noexcept {
  ParseScope* s = t_scope;
  if (s && !s->gave_up && within(*s)) return s;
  halt(ctx);
  return nullptr;
}

void on_internal_subset(void* ctx, const xmlChar* name, const xmlChar* external_id, const xmlChar* system_id) {
  if (ParseScope* s = building(ctx)) s->original.internalSubset(ctx, name, external_id, system_id);
}
void on_external_subset(void* ctx, const xmlChar* name, const xmlChar* external_id, const xmlChar* system_id) {
  if (ParseScope* s = building(ctx)) s->original.externalSubset(ctx, name, external_id, system_id);
}
void on_entity_decl(void* ctx, const xmlChar* name, int type, const xmlChar* public_id, const xmlChar* system_id,
                    xmlChar* content) {
  if (ParseScope* s = building(ctx)) s->original.entityDecl(ctx, name, type, public_id, system_id, content);
}
void on_notation_decl(void* ctx, const xmlChar* name, const xmlChar* public_id, const xmlChar* system_id) {
  if (ParseScope* s = building(ctx)) s->original.notationDecl(ctx, name, public_id, system_id);
}
void on_attribute_decl(void* ctx, const xmlChar* elem, const xmlChar* fullname, int type, int def,
                       const xmlChar* default_value, xmlEnumerationPtr tree) {
  if (ParseScope* s = building(ctx)) {
    s->original.attributeDecl(ctx, elem, fullname, type, def, default_value, tree);
  } else if (tree) {
    xmlFreeEnumeration(tree);  // the callback owns it
  }
}
void on_element_decl(void* ctx, const xmlChar* name, int type, xmlElementContentPtr content) {
  if (ParseScope* s = building(ctx)) s->original.elementDecl(ctx, name, type, content);
}
void on_unparsed_entity_decl(void* ctx, const xmlChar* name, const xmlChar* public_id, const xmlChar* system_id,
                             const xmlChar* notation) {
  if (ParseScope* s = building(ctx)) s->original.unparsedEntityDecl(ctx, name, public_id, system_id, notation);
}
void on_start_element(void* ctx, const xmlChar* name, const xmlChar** atts) {
  if (ParseScope* s = building(ctx)) s->original.startElement(ctx, name, atts);
}
void on_end_element(void* ctx, const xmlChar* name) {
  if (ParseScope* s = building(ctx)) s->original.endElement(ctx, name);
}
void on_start_element_ns(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri,
                         int nb_namespaces, const xmlChar** namespaces, int nb_attributes, int nb_defaulted,
                         const xmlChar** attributes) {
  if (ParseScope* s = building(ctx))
    s->original.startElementNs(ctx, localname, prefix, uri, nb_namespaces, namespaces, nb_attributes, nb_defaulted,
                               attributes);
}
void on_end_element_ns(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri) {
  if (ParseScope* s = building(ctx)) s->original.endElementNs(ctx, localname, prefix, uri);
}
void on_reference(void* ctx, const xmlChar* name) {
  if (ParseScope* s = building(ctx)) s->original.reference(ctx, name);
}
void on_characters(void* ctx, const xmlChar* ch, int len) {
  if (ParseScope* s = building(ctx)) s->original.characters(ctx, ch, len);
}
void on_ignorable_whitespace(void* ctx, const xmlChar* ch, int len) {
  if (ParseScope* s = building(ctx)) s->original.ignorableWhitespace(ctx, ch, len);
}
void on_processing_instruction(void* ctx, const xmlChar* target, const xmlChar* data) {
  if (ParseScope* s = building(ctx)) s->original.processingInstruction(ctx, target, data);
}
void on_comment(void* ctx, const xmlChar* value) {
  if (ParseScope* s = building(ctx)) s->original.comment(ctx, value);
}
void on_cdata_block(void* ctx, const xmlChar* value, int len) {
  if (ParseScope* s = building(ctx)) s->original.cdataBlock(ctx, value, len);
}

// Every callback that adds to the tree goes through the meter; the others stay as they are.
void meter_callbacks(xmlSAXHandler* sax, ParseScope& scope) {
  scope.original = *sax;
  const auto wrap = [](auto& slot, auto callback) {
    if (slot) slot = callback;
  };
  wrap(sax->internalSubset, &on_internal_subset);
  wrap(sax->externalSubset, &on_external_subset);
  wrap(sax->entityDecl, &on_entity_decl);
  wrap(sax->notationDecl, &on_notation_decl);
  wrap(sax->attributeDecl, &on_attribute_decl);
  wrap(sax->elementDecl, &on_element_decl);
  wrap(sax->unparsedEntityDecl, &on_unparsed_entity_decl);
  wrap(sax->startElement, &on_start_element);
  wrap(sax->endElement, &on_end_element);
  wrap(sax->startElementNs, &on_start_element_ns);
  wrap(sax->endElementNs, &on_end_element_ns);
  wrap(sax->reference, &on_reference);
  wrap(sax->characters, &on_characters);
  wrap(sax->ignorableWhitespace, &on_ignorable_whitespace);
  wrap(sax->processingInstruction, &on_processing_instruction);
  wrap(sax->comment, &on_comment);
  wrap(sax->cdataBlock, &on_cdata_block);
}

// Every error libxml raises on this thread while the parse runs, its buffers' included (they
// name no parser): one of running out of memory means the parse lost part of the page, one of
// the parser's own size limits that the page is too large for it.
void on_error(void* data, xmlErrorPtr error) {
  if (!error) return;
  auto* scope = static_cast<ParseScope*>(data);
  const char* said = error->message ? error->message : "";
  if (std::strstr(said, "huge text node") || std::strstr(said, "Huge input lookup")) {
    scope->past_limit = true;
  } else if (error->code == XML_ERR_NO_MEMORY) {
    scope->gave_up = true;
  }
}

class ErrorsToScope {
 public:
  explicit ErrorsToScope(ParseScope& scope) : handler_(xmlStructuredError), context_(xmlStructuredErrorContext) {
    xmlSetStructuredErrorFunc(&scope, &on_error);
  }
  ~ErrorsToScope() { xmlSetStructuredErrorFunc(context_, handler_); }
  ErrorsToScope(const ErrorsToScope&) = delete;
  ErrorsToScope& operator=(const ErrorsToScope&) = delete;

 private:
  xmlStructuredErrorFunc handler_;
  void* context_;
};

// This thread's parse for as long as it lives.
class ScopeOnThread {
 public:
  explicit ScopeOnThread(ParseScope& scope) : previous_(t_scope) { t_scope = &scope; }
  ~ScopeOnThread() { t_scope = previous_; }
  ScopeOnThread(const ScopeOnThread&) = delete;
  ScopeOnThread& operator=(const ScopeOnThread&) = delete;

 private:
  ParseScope* previous_;
};

struct CtxtFree {
  void operator()(xmlParserCtxt* c) const { xmlFreeParserCtxt(c); }
};

enum class Kind { Html, Xml };

// The spare room of an HTML parse, sized for the most one token of the text can take (the
// parser grows a buffer for a comment or a value to its whole length). Address space only until
// the parser needs it; without it, memory is already out and the parse fails before it starts.
class SpareRoom {
 public:
  explicit SpareRoom(std::size_t text) {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t size = (4 * text + (std::size_t{1} << 20) + page - 1) / page * page;
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    spare.base = static_cast<char*>(p);
    spare.size = size;
  }
  // after the parser and its document are gone
  ~SpareRoom() {
    if (spare.most) xmlResetLastError();  // this thread's copy of the last error may be in the room
    if (spare.blocks == 0) {
      munmap(spare.base, spare.size);
    } else {
      keep(spare.base, spare.size);
    }
  }
  SpareRoom(const SpareRoom&) = delete;
  SpareRoom& operator=(const SpareRoom&) = delete;
  Spare spare;
};

}  // namespace

void init_libxml() {
  static std::once_flag once;
  std::call_once(once, [] {
    // before the parser's own set-up, so that everything libxml allocates can be counted
    xmlMemSetup(&counted_free, &counted_malloc, &counted_realloc, &counted_strdup);
    xmlInitParser();
  });
}

namespace testing {
void fail_libxml_allocations(bool (*fails)(std::size_t bytes)) { t_fails = fails; }
}  // namespace testing

XmlDocument::XmlDocument() = default;
XmlDocument::XmlDocument(XmlDocument&& other) noexcept
    : doc_(std::exchange(other.doc_, nullptr)),
      well_formed_(other.well_formed_),
      error_(std::move(other.error_)),
      error_line_(other.error_line_),
      meter_(std::move(other.meter_)) {}
XmlDocument& XmlDocument::operator=(XmlDocument&& other) noexcept {
  if (this != &other) {
    if (doc_) xmlFreeDoc(doc_);
    doc_ = std::exchange(other.doc_, nullptr);
    well_formed_ = other.well_formed_;
    error_ = std::move(other.error_);
    error_line_ = other.error_line_;
    meter_ = std::move(other.meter_);
  }
  return *this;
}
// the tree goes first, then its share of the budget
XmlDocument::~XmlDocument() {
  if (doc_) xmlFreeDoc(doc_);
}

_xmlNode* XmlDocument::root() const noexcept { return doc_ ? xmlDocGetRootElement(doc_) : nullptr; }

namespace {

struct Parsed {
  xmlDocPtr doc = nullptr;  // the caller's to free
  bool well_formed = true;
  std::string error;
  int error_line = 0;
};

// One parse of `text` under `meter`: the document, or ResponseTooLargeError once the meter says no.
Parsed parse(Kind kind, std::string_view text, const char* encoding, int options, http::ReadMeter& meter) {
  init_libxml();
  if (text.size() > static_cast<std::size_t>(INT_MAX)) text = text.substr(0, INT_MAX);
  // the parser copies the text and converts the copy: taken at once, before either is made
  const std::size_t copies = 2 * text.size();
  meter.add(copies);
  ParseScope scope;
  scope.meter = &meter;
  scope.counted = copies;
  ScopeOnThread on_thread(scope);
  ErrorsToScope errors(scope);
  std::optional<SpareRoom> spare_room;
  if (kind == Kind::Html) scope.spare = &spare_room.emplace(text.size()).spare;
  std::unique_ptr<xmlParserCtxt, CtxtFree> ctxt(kind == Kind::Html ? htmlNewParserCtxt() : xmlNewParserCtxt());
  if (!ctxt || !ctxt->sax) throw std::bad_alloc();
  meter_callbacks(ctxt->sax, scope);
  Parsed out;
  out.doc = kind == Kind::Html
                ? htmlCtxtReadMemory(ctxt.get(), text.data(), static_cast<int>(text.size()), nullptr, encoding, options)
                : xmlCtxtReadMemory(ctxt.get(), text.data(), static_cast<int>(text.size()), nullptr, encoding, options);
  if (!within(scope)) {
    if (out.doc) xmlFreeDoc(out.doc);
    meter.rethrow();
  }
  // A parser that gave up (out of memory, or stopped: nothing of ours stops it but the meter)
  // leaves a part of the page, or none, that would read as a page with no data.
  if (scope.gave_up || (!scope.past_limit && (ctxt->errNo == XML_ERR_NO_MEMORY || ctxt->errNo == XML_ERR_USER_STOP))) {
    if (out.doc) xmlFreeDoc(out.doc);
    throw std::bad_alloc();
  }
  // the page is too large for the parser, however much memory is free
  if (scope.past_limit) {
    if (out.doc) xmlFreeDoc(out.doc);
    http::throw_too_large_to_read(text.size(), "a text node passed the markup parser's own size limit");
  }
  if (kind == Kind::Xml) {
    out.well_formed = ctxt->wellFormed != 0;
    if (const xmlError* e = &ctxt->lastError; e->message) {
      try {
        out.error = e->message;
      } catch (...) {
        if (out.doc) xmlFreeDoc(out.doc);
        throw;
      }
      out.error_line = e->line;
    }
  }
  return out;
}

}  // namespace

XmlDocument read_html(std::string_view text, const char* encoding, int options) {
  XmlDocument out;
  out.meter_ = std::make_unique<http::ReadMeter>(text.size());
  Parsed parsed = parse(Kind::Html, text, encoding, options, *out.meter_);
  out.doc_ = parsed.doc;
  return out;
}

XmlDocument read_xml(std::string_view text, const char* encoding, int options) {
  XmlDocument out;
  out.meter_ = std::make_unique<http::ReadMeter>(text.size());
  Parsed parsed = parse(Kind::Xml, text, encoding, options, *out.meter_);
  out.doc_ = parsed.doc;
  out.well_formed_ = parsed.well_formed;
  out.error_ = std::move(parsed.error);
  out.error_line_ = parsed.error_line;
  return out;
}

}  // namespace priceloom
