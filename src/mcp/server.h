#pragma once
// A small MCP server framework: tool registry, schemas, argument validation and the
// JSON-RPC 2.0 stdio loop (one message a line, stdout carries protocol only).
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/call_context.h"
#include "platform/error.h"
#include "platform/json.h"

namespace priceloom::mcp {

// A failure whose message reaches the assistant unchanged as an isError result.
PRICELOOM_ERROR_CLASS(ToolError, Error, "ToolError");
// A call for a tool that is not registered (JSON-RPC -32602).
PRICELOOM_ERROR_CLASS(UnknownToolError, Error, "UnknownToolError");

// The four hint flags of the MCP standard (and an optional title); unset fields are omitted.
struct ToolAnnotations {
  std::optional<std::string> title;
  std::optional<bool> read_only_hint;
  std::optional<bool> destructive_hint;
  std::optional<bool> idempotent_hint;
  std::optional<bool> open_world_hint;
  Json to_json() const;  // {"readOnlyHint": ..., ...} in this order, unset fields left out
  bool operator==(const ToolAnnotations&) const = default;
};

struct ToolResult {
  Json content = Json::array();  // MCP content items
  bool is_error = false;
  // The value the first text item was written from, when the tool built one (paging and the
  // partial-result note use it instead of reading the text back). Not sent.
  std::shared_ptr<Json> value;
  // Set while the first text item is not written yet: the tokens its text will have. A result
  // over the budget is written from `value` only when read, so a paged one never is whole.
  std::optional<std::size_t> unwritten_tokens;
  // one text item
  static ToolResult text(std::string text);
  // one text item holding the value as JSON on one line (non-ASCII as itself)
  static ToolResult json(const Json& value);
  // the same text, the value kept beside it (taken, not copied); over the budget the text is
  // left unwritten until read
  static ToolResult json_value(Json&& value);
  static ToolResult error(std::string message);
  // writes the first text item when it is not written yet
  void write_text();
  Json to_json() const;  // {"content": [...], "isError": bool}
  // the text of the first text item ("" when none)
  std::string first_text() const;
};

// Arguments after validation: every declared argument present, defaults filled.
using ToolFunction = std::function<ToolResult(const Json& arguments)>;

struct Tool {
  std::string name;
  std::string description;
  Json parameters;  // JSON Schema object of the arguments (see SchemaBuilder); never changed after registration
  std::optional<ToolAnnotations> annotations;
  ToolFunction fn;
};

// What tools/list hands out for one tool; a copy the caller may change.
struct ToolDescription {
  std::string name;
  std::string description;
  Json input_schema;
  std::optional<ToolAnnotations> annotations;
  Json to_json() const;  // {"name", "description", "inputSchema", "annotations"?}
};

struct ServerOptions {
  std::string name = "priceloom";
  std::string version;
  std::string instructions;
  // tool calls of one source (see Server::set_call_source) running at once; further calls of
  // that source wait in arrival order
  int max_concurrent_calls = 16;
  // calls of local tools (see Server::mark_local) running at once, on a lane of their own
  int max_local_calls = 4;
  // overall time budget of one call; nullopt: settings::call_deadline_seconds()
  std::optional<std::chrono::milliseconds> call_deadline{};
  // budget of a call whose client asked for progress; nullopt: settings::progress_call_deadline_seconds()
  std::optional<std::chrono::milliseconds> progress_call_deadline{};
  // after stdin closes every call stops at once (a source transfer within a tenth of a second)
  // and is answered that the input closed; calls that have not ended after this long are given
  // that answer by the framework and left to `on_stuck_at_end` (the program exits without
  // them) or, without one, waited for
  std::chrono::milliseconds eof_grace{300};
  std::function<void()> on_stuck_at_end{};
  // run once after the first initialize reply is out, while the client lists the tools, by the
  // worker that then takes the first call: work that call would otherwise wait for
  std::function<void()> after_initialize{};
  // run once after the first initialize reply is out, as background work beside that worker
  // (platform/background.h: stopped with the rest of it as the process ends): a library the
  // first calls need, loaded off their way
  std::function<void()> load_after_initialize{};
  // results being paged are kept in memory up to this many estimated bytes, then in files
  std::size_t page_memory_bytes = std::size_t{64} << 20;
  // and for this long after they were made (tests shorten it)
  std::chrono::milliseconds page_lifetime = std::chrono::minutes(30);
};

// Largest result, in estimated tokens, a tool hands to the assistant (common clients refuse
// a result over 25,000).
inline constexpr std::size_t kResultTokenBudget = 20000;

// Tokens of a text the way assistant clients estimate them: four ASCII bytes a token, one
// token for each other character (a Hangul syllable, ...).
std::size_t estimate_tokens(std::string_view text);
// Tokens of every text item of a result.
std::size_t estimate_result_tokens(const ToolResult& result);
// Tokens of a value's text as ToolResult::json writes it, counted piece by piece (the text is
// never held whole).
std::size_t estimate_json_tokens(const Json& value);

// The safety net behind each tool's own paging: a result over `budget` has its longest list
// (JSON) or its body lines (text) cut from the end, with a Korean note saying how many rows
// were left out and how to get them (`how_to_get_rest`) in the result and in the envelope's
// warnings ("_meta" of a JSON result, the RESULT_META block of a text one); a result that
// cannot be cut becomes a Korean error. A result within the budget comes back unchanged.
ToolResult fit_result_to_budget(ToolResult result, std::string_view how_to_get_rest,
                                std::size_t budget = kResultTokenBudget);

// Protocol versions this server speaks, newest first.
inline constexpr const char* kProtocolVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};
// A longer input line is skipped and answered with -32600.
inline constexpr std::size_t kMaxLineBytes = std::size_t{10} << 20;
// Deeper nesting of arrays and objects in a message is refused with -32600.
inline constexpr int kMaxJsonDepth = 256;

class Server {
 public:
  explicit Server(ServerOptions options);
  virtual ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Registers a tool; a second tool of the same name throws RuntimeError.
  void add_tool(Tool tool);
  // Puts the function of every tool registered from the `first` on inside `wrap` (a guard
  // around all of them), given the tool's name and its function.
  void wrap_tool_functions(std::size_t first, const std::function<ToolFunction(std::string, ToolFunction)>& wrap);
  // Look-up by exact name; nullptr when not registered.
  const Tool* get_tool(std::string_view name) const;
  // Every registered tool, in registration order.
  std::vector<const Tool*> tools() const;
  // A tool that answers from local state only: its calls run on a lane of their own, so
  // slow network calls never keep them waiting.
  void mark_local(std::string_view name);
  bool is_local(std::string_view name) const;
  // The data source a network tool's calls wait on ("yahoo", ...). Calls queue per source, each
  // source with max_concurrent_calls of its own, so calls stuck on one hung source never keep
  // the calls of another waiting. Unnamed: the common source "".
  void set_call_source(std::string_view name, std::string source);
  // A tool whose source depends on its arguments (a US symbol read from Yahoo, a Korean one from
  // the portal or a broker): `choose` names the source of each call. It runs on the reading
  // thread before the call is queued, so it must be quick and must not throw.
  void set_call_source(std::string_view name, std::function<std::string(const Json& arguments)> choose);
  std::string call_source(std::string_view name, const Json& arguments = Json()) const;
  // How the assistant gets rows a cut result left out (the argument to use), in Korean.
  void set_rest_hint(std::string_view name, std::string hint);
  // A list argument of the tool whose elements a call may also give as null: the call is checked
  // with null allowed beside the registered item schema, and the tool answers such an element
  // itself. The listing keeps the registered item schema (no union with null is handed out).
  void accept_null_items(std::string_view name, std::string argument);
  // A tool whose long results are paged: its schema gains an optional text `cursor`. A JSON
  // result over the budget carries the first rows of its longest list, `has_next` and
  // `next_cursor`; a call with that cursor returns the next rows of the same result (kept for
  // 30 minutes, in memory or on disk, so no row is lost or repeated between pages). Other
  // arguments beside a cursor must be the result's own or their defaults.
  void mark_paged(std::string_view name);
  const ServerOptions& options() const { return options_; }
  // What to do when calls do not end soon after stdin closed (see ServerOptions::on_stuck_at_end).
  void set_on_stuck_at_end(std::function<void()> hook) { options_.on_stuck_at_end = std::move(hook); }
  // Work to do off the reading thread once initialized (see ServerOptions::after_initialize).
  void set_after_initialize(std::function<void()> work) { options_.after_initialize = std::move(work); }
  // Loading to do beside it (see ServerOptions::load_after_initialize).
  void set_load_after_initialize(std::function<void()> work) { options_.load_after_initialize = std::move(work); }
  // Registering the tools (with what marks them) left until `initialize` is answered, as the
  // client reads that answer: `add` runs once, on the reading thread, right after the answer
  // or before the first message that needs the tools, whichever is first.
  void set_tools_after_initialize(std::function<void()> add) { pending_tools_ = std::move(add); }
  // Estimated bytes of paged results held in memory (the rest is on disk).
  std::size_t kept_page_bytes() const;

  // Descriptions of every tool (fresh copies on each call).
  virtual std::vector<ToolDescription> list_tools();
  // Validates `arguments` against the registered parameters (Korean ToolError naming the
  // argument on a wrong type or a missing required one), fills defaults, runs the tool.
  // Unknown name: UnknownToolError. Errors of the tool function propagate. A result over the
  // budget goes through fit_result_to_budget.
  virtual ToolResult call_tool(const std::string& name, const Json& arguments);

  // Serves JSON-RPC over the streams until EOF; returns the exit status (0).
  // Tool calls run on worker threads; replies may come out of order.
  int serve(std::istream& in, std::ostream& out);

  // Answers one JSON-RPC message (one line without its line feed) at once, a tool call on
  // the calling thread, and returns the reply line without its line feed, or "" when no
  // reply is due. serve() uses the same handling; this form serves tests and fuzzing.
  std::string handle_line(std::string_view line);

 private:
  struct CallSink;  // where serve() sends tool calls to run on its workers
  // nullopt: the tool call went to `calls`
  std::optional<std::string> process_line(std::string_view line, CallSink* calls);
  // runs the call under `call` (its cancel flag, deadline and progress sink)
  std::string run_call(const std::string& id, const Json& params, CallContext& call);  // id: its JSON text
  // the tool run on checked arguments, then its result made ready to send (partial, paged, cut)
  ToolResult finish_call(const Tool& tool, const Json& checked, bool paged);
  std::chrono::milliseconds call_deadline(bool with_progress = false) const;
  // paging of a paged tool's long result: the first page (nullopt when it has no list to page)
  std::optional<ToolResult> first_page(const std::string& tool, const Json& arguments, ToolResult& whole);
  ToolResult next_page(const std::string& tool, const std::string& cursor, const Json& arguments);
  // removes kept pages left behind by earlier runs
  void sweep_stale_pages();
  // runs the registration left until initialize, if any is still due
  void add_pending_tools();
  // Drops the results being paged that are past their lifetime (the ticker does, while calls are quiet).
  void expire_pages();

  ServerOptions options_;
  std::vector<std::unique_ptr<Tool>> tools_;
  std::set<std::string, std::less<>> local_tools_;
  std::map<std::string, std::string, std::less<>> call_sources_;
  std::map<std::string, std::function<std::string(const Json&)>, std::less<>> call_source_choosers_;
  std::map<std::string, std::string, std::less<>> rest_hints_;
  std::map<std::string, std::set<std::string>, std::less<>> null_item_arguments_;
  // the parameters a call of the tool is checked against when they are not its registered ones
  // (null items allowed where set); nullopt: the registered parameters
  std::optional<Json> widened_parameters(const Tool& tool) const;
  std::set<std::string, std::less<>> paged_tools_;
  struct Pages;  // results being handed out page by page
  std::unique_ptr<Pages> pages_;
  std::atomic<bool> initialized_{false};
  // reading thread only
  std::function<void()> pending_tools_;
  std::optional<std::string> tools_failure_;  // why they could not be registered
};

// Checks and completes arguments against a schema made by SchemaBuilder; throws ToolError.
// Returns the declared arguments in declaration order (omitted ones with their default),
// then undeclared ones untouched. null arguments count as {}. A whole float (3.0) given for
// an integer becomes 3; 3.5, true and "3" are refused.
Json validate_arguments(const std::string& tool_name, const Json& parameters, const Json& arguments);

// Builds the argument schema that a Python framework derives from a function signature:
// {"properties": {...}, "required": [...], "title": "<tool>Arguments", "type": "object"}.
// Each property has "title" (the name in title case: "start_date" -> "Start Date"), "type",
// optional ones a "default", nullable ones "anyOf": [{"type": T}, {"type": "null"}].
// Keys of every schema object are in code-point order, as that framework writes them; only
// "properties" keeps the declaration order. "required" is left out when empty.
class SchemaBuilder {
 public:
  explicit SchemaBuilder(std::string tool_name);
  // type: "string", "integer", "number", "boolean", "array", "object"
  SchemaBuilder& required(std::string name, std::string type, std::string description = "");
  SchemaBuilder& optional(std::string name, std::string type, Json default_value, std::string description = "");
  // optional and nullable: anyOf [type, null], default null unless given
  SchemaBuilder& nullable(std::string name, std::string type, Json default_value = nullptr, std::string description = "");
  // an array of items of `item_type` (optional when default_value is given)
  SchemaBuilder& array(std::string name, std::string item_type, std::optional<Json> default_value = std::nullopt,
                       bool nullable = false, std::string description = "");
  // an enum of texts
  SchemaBuilder& choice(std::string name, std::vector<std::string> values, std::optional<Json> default_value = std::nullopt,
                        std::string description = "");
  // any property schema, as given
  SchemaBuilder& raw(std::string name, Json property_schema, bool is_required);
  Json build() const;

 private:
  std::string tool_name_;
  Json properties_ = Json::object();
  Json required_ = Json::array();
};

// Title of a property name: underscores to spaces, each word capitalised.
std::string title_case(std::string_view name);

}  // namespace priceloom::mcp
