// The JSON-RPC 2.0 stdio loop: one message a line, each reply written whole and flushed under
// one lock, tool calls on a bounded set of worker threads (replies may come out of order).
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <istream>
#include <map>
#include <new>
#include <mutex>
#include <ostream>
#include <thread>
#include <unordered_map>

#include "mcp/server.h"
#include "platform/background.h"
#include "platform/log.h"
#include "platform/memory.h"
#include "platform/pyjson.h"

namespace priceloom::mcp {

namespace {

constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kInternalError = -32603;
constexpr int kNotInitialized = -32002;
// the reply of a message whose handling failed for want of memory, ready beforehand
const std::string kInternalErrorLine =
    R"({"jsonrpc":"2.0","id":null,"error":{"code":-32603,"message":"Internal error: out of memory"}})";

std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Replies carry the request's id as the exact JSON text it was sent as (an id such as 2^64
// does not fit our numbers and must not come back as a float).
std::string error_reply(std::string_view id_text, int code, const std::string& message) {
  return "{\"jsonrpc\":\"2.0\",\"id\":" + std::string(id_text) + ",\"error\":" +
         dump(Json{{"code", code}, {"message", message}}) + "}";
}
std::string error_reply(std::nullptr_t, int code, const std::string& message) { return error_reply("null", code, message); }

std::string result_reply(std::string_view id_text, const Json& result) {
  std::string body;
  try {
    body = pyjson::dumps_compact(result);
  } catch (const pyjson::NonFiniteNumberError& e) {
    // a NaN or infinity would make the reply no JSON: the call fails instead
    log::warning("a result was refused: " + e.detail().value_or(e.message()));
    body = dump(ToolResult::error(e.message()).to_json());
  }
  return "{\"jsonrpc\":\"2.0\",\"id\":" + std::string(id_text) + ",\"result\":" + body + "}";
}

constexpr const char* kOutOfMemoryText =
    "메모리가 부족해 요청을 처리하지 못했어요. 범위를 줄이거나 잠시 후 다시 시도해 주세요.";

// The out-of-memory failure of a call: its result written once, at the first call, so that no
// JSON value is built while memory is out.
std::string out_of_memory_reply(std::string_view id_text) {
  static const std::string body = pyjson::dumps_compact(ToolResult::error(kOutOfMemoryText).to_json());
  return "{\"jsonrpc\":\"2.0\",\"id\":" + std::string(id_text) + ",\"result\":" + body + "}";
}

// The exact text of the top-level "id" member when it is a number (the last one, as the
// parsed document keeps it).
std::optional<std::string> raw_number_id(std::string_view line) {
  struct Sax : nlohmann::json_sax<Json> {
    int depth = 0;
    bool at_id = false;
    std::optional<std::string> raw;
    bool scalar() {
      at_id = false;
      return true;
    }
    bool number(const std::string& text) {
      if (at_id) raw = text;
      return scalar();
    }
    bool null() override { return scalar(); }
    bool boolean(bool) override { return scalar(); }
    bool number_integer(number_integer_t v) override { return number(std::to_string(v)); }
    bool number_unsigned(number_unsigned_t v) override { return number(std::to_string(v)); }
    bool number_float(number_float_t, const string_t& text) override { return number(text); }
    bool string(string_t&) override { return scalar(); }
    bool binary(binary_t&) override { return scalar(); }
    bool start_object(std::size_t) override {
      at_id = false;
      ++depth;
      return true;
    }
    bool key(string_t& k) override {
      at_id = depth == 1 && k == "id";
      return true;
    }
    bool end_object() override {
      --depth;
      return true;
    }
    bool start_array(std::size_t) override {
      at_id = false;
      ++depth;
      return true;
    }
    bool end_array() override {
      --depth;
      return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
  } sax;
  Json::sax_parse(line, &sax);
  return sax.raw;
}

// Whether arrays and objects nest deeper than the limit (strings skipped). Deep values would
// overflow the stack in the recursive copies and dumps further on.
bool nests_too_deep(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// The code unit of a \uXXXX escape at `at`, or -1 when there is none.
int escaped_unit(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  int unit = 0;
  for (std::size_t k = at + 2; k < at + 6; ++k) {
    const char c = text[k];
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

// JSON's grammar allows an escaped surrogate without its partner ("\ud800": what a client writes
// when it cuts a string inside an emoji), and Python's reader takes it; ours would refuse the whole
// message, leaving the call unanswered. Each such escape is read as U+FFFD instead. Nothing when
// the text holds none (the common case copies nothing).
std::optional<std::string> lone_surrogates_replaced(std::string_view text) {
  std::optional<std::string> out;
  std::size_t copied = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!in_string) {
      in_string = c == '"';
      continue;
    }
    if (c == '"') {
      in_string = false;
      continue;
    }
    if (c != '\\') continue;
    const int unit = escaped_unit(text, i);
    if (unit < 0) {
      ++i;  // another escape: its letter is no quote
      continue;
    }
    const bool high = unit >= 0xD800 && unit <= 0xDBFF;
    const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
    if (high) {
      const int next = escaped_unit(text, i + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {  // a whole pair
        i += 11;
        continue;
      }
    }
    if (high || low) {
      if (!out) out.emplace();
      out->append(text.substr(copied, i - copied)).append("\\ufffd");
      copied = i + 6;
    }
    i += 5;
  }
  if (out) out->append(text.substr(copied));
  return out;
}

// Offsets of the raw value of the member at `path` (objects from the top) in JSON `text`, which
// must already have read as JSON; the last of repeated keys, as the reader keeps it.
std::optional<std::pair<std::size_t, std::size_t>> member_span(std::string_view text,
                                                               std::initializer_list<std::string_view> path) {
  const auto skip_ws = [&](std::size_t i) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
    return i;
  };
  const auto string_end = [&](std::size_t i) {  // i at the opening quote
    for (++i; i < text.size(); ++i) {
      if (text[i] == '\\')
        ++i;
      else if (text[i] == '"')
        return i + 1;
    }
    return text.size();
  };
  const auto value_end = [&](std::size_t i) {
    if (i >= text.size()) return i;
    if (text[i] == '"') return string_end(i);
    int depth = 0;
    for (; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '"') {
        i = string_end(i) - 1;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (depth == 0) return i;
        if (--depth == 0) return i + 1;
      } else if (depth == 0 && (c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n')) {
        return i;
      }
    }
    return i;
  };
  std::optional<std::pair<std::size_t, std::size_t>> found{{skip_ws(0), 0}};
  for (std::string_view want : path) {
    std::size_t i = found->first;
    if (i >= text.size() || text[i] != '{') return std::nullopt;
    found.reset();
    i = skip_ws(i + 1);
    while (i < text.size() && text[i] == '"') {
      const std::size_t key_end = string_end(i);
      const Json key = Json::parse(text.substr(i, key_end - i));
      i = skip_ws(skip_ws(key_end) + 1);  // past the colon
      const std::size_t end = value_end(i);
      if (key == want) found.emplace(i, end);
      i = skip_ws(end);
      if (i < text.size() && text[i] == ',') i = skip_ws(i + 1);
    }
    if (!found) return std::nullopt;
  }
  return found;
}

// The key a request id is found by, from its JSON text: the value read and written again, so a
// cancel naming it in other escapes still finds it; a text holding a lone surrogate escape is kept
// as sent, since reading it would make it one with every id differing only there.
std::string id_key(std::string_view id_text) {
  if (lone_surrogates_replaced(id_text)) return std::string(id_text);
  return dump(Json::parse(id_text));
}

std::string_view trim(std::string_view text) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

enum class ReadStatus { Line, TooLong, End };

// Reads one line (without its LF) of at most kMaxLineBytes; a longer one is consumed and
// dropped. A last line without LF still counts.
ReadStatus read_line(std::istream& in, std::string& line) {
  line.clear();
  bool too_long = false;
  bool any = false;
  char buffer[1 << 16];
  while (true) {
    in.getline(buffer, sizeof buffer);
    const auto count = static_cast<std::size_t>(in.gcount());
    std::size_t stored = count;
    bool done = false;
    if (in.eof()) {
      done = true;
    } else if (in.fail()) {
      if (in.bad()) return ReadStatus::End;
      in.clear();  // the buffer filled before the LF
    } else {
      stored = count - 1;  // the LF was taken
      done = true;
    }
    any = any || count > 0;
    if (!too_long) {
      if (line.size() + stored > kMaxLineBytes) {
        too_long = true;
        std::string().swap(line);
      } else {
        line.append(buffer, stored);
      }
    }
    if (done) {
      if (in.eof() && !any) return ReadStatus::End;
      return too_long ? ReadStatus::TooLong : ReadStatus::Line;
    }
  }
}

// Letter case and word separators folded, byte for byte (positions stay where they were).
std::string fold_for_echo(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    else if (c == '-' || c == '_' || c == '\t') c = ' ';
  }
  return out;
}

// Runs of `message` that repeat a long argument after the tool changed it (lower-cased, cut,
// separators swapped) shortened like exact copies. Every 32nd 64-byte window of the folded
// argument is indexed, so any shared run of about 100 bytes or more holds one of them; a hit is
// then widened byte by byte to the whole run. Memory stays a small share of the argument.
std::string without_derived_echoes(std::string message, const std::vector<std::string>& long_texts) {
  constexpr std::size_t kWindow = 64;
  constexpr std::size_t kStride = 32;
  constexpr std::size_t kKeptPrefix = 40;
  constexpr std::uint64_t kBase = 1099511628211ull;
  const auto continuation = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
  std::uint64_t top = 1;  // kBase^(kWindow-1), to drop the byte leaving the window
  for (std::size_t i = 1; i < kWindow; ++i) top *= kBase;
  const auto hash_of = [&](std::string_view window) {
    std::uint64_t h = 0;
    for (char c : window) h = h * kBase + static_cast<unsigned char>(c);
    return h;
  };
  for (const std::string& text : long_texts) {
    if (text.size() < kWindow || message.size() < kWindow) continue;
    const std::string folded_text = fold_for_echo(text);
    std::unordered_map<std::uint64_t, std::vector<std::size_t>> sampled;
    for (std::size_t a = 0; a + kWindow <= folded_text.size(); a += kStride)
      sampled[hash_of(std::string_view(folded_text).substr(a, kWindow))].push_back(a);
    const std::string folded = fold_for_echo(message);
    std::vector<std::pair<std::size_t, std::size_t>> runs;  // [begin, end) in message, in order
    std::uint64_t h = 0;
    for (std::size_t i = 0; i < folded.size(); ++i) {
      if (i >= kWindow) h -= top * static_cast<unsigned char>(folded[i - kWindow]);
      h = h * kBase + static_cast<unsigned char>(folded[i]);
      if (i + 1 < kWindow) continue;
      const std::size_t m = i + 1 - kWindow;
      if (!runs.empty() && m < runs.back().second) continue;  // inside a run already found
      const auto hit = sampled.find(h);
      if (hit == sampled.end()) continue;
      for (std::size_t a : hit->second) {
        if (folded.compare(m, kWindow, folded_text, a, kWindow) != 0) continue;
        std::size_t left = 0, right = kWindow;
        while (left < m && left < a && folded[m - left - 1] == folded_text[a - left - 1] &&
               (runs.empty() || m - left - 1 >= runs.back().second))
          ++left;
        while (m + right < folded.size() && a + right < folded_text.size() && folded[m + right] == folded_text[a + right])
          ++right;
        runs.emplace_back(m - left, m + right);
        break;
      }
    }
    if (runs.empty()) continue;
    std::string out;
    std::size_t copied = 0;
    for (auto [start, end] : runs) {
      while (start < end && continuation(message[start])) ++start;
      while (end < message.size() && continuation(message[end])) ++end;
      if (start < copied) start = copied;
      if (start >= end) continue;
      out.append(message, copied, start - copied);
      std::size_t keep = std::min(kKeptPrefix, end - start);
      while (keep > 0 && start + keep < end && continuation(message[start + keep])) --keep;
      out += message.substr(start, keep) + "…(" + std::to_string(end - start) + "바이트)";
      copied = end;
    }
    out.append(message, copied, std::string::npos);
    message = std::move(out);
  }
  return message;
}

// An error text with every long text argument it echoes cut to a short prefix, and the whole
// text bounded: a tool that quotes a 100 KB argument back must not answer with all of it.
std::string without_long_echoes(std::string message, const Json& arguments) {
  constexpr std::size_t kLongArgument = 80;
  constexpr std::size_t kKeptPrefix = 40;
  constexpr std::size_t kMaxMessage = 4000;
  const auto utf8_cut = [](const std::string& text, std::size_t at) {
    while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
    return text.substr(0, at);
  };
  std::vector<std::string> long_texts;
  const std::function<void(const Json&)> collect = [&](const Json& value) {
    if (value.is_string()) {
      if (value.get_ref<const std::string&>().size() > kLongArgument) long_texts.push_back(value.get<std::string>());
    } else if (value.is_structured()) {
      for (const auto& item : value) collect(item);
    }
  };
  collect(arguments);
  for (const std::string& text : long_texts) {
    const std::string shown = utf8_cut(text, kKeptPrefix) + "…(" + std::to_string(text.size()) + "바이트)";
    for (std::size_t at = message.find(text); at != std::string::npos; at = message.find(text, at + shown.size()))
      message.replace(at, text.size(), shown);
  }
  message = without_derived_echoes(std::move(message), long_texts);
  if (message.size() > kMaxMessage) message = utf8_cut(message, kMaxMessage) + "…";
  return message;
}

std::string negotiated_version(const Json& params) {
  if (params.is_object())
    if (auto it = params.find("protocolVersion"); it != params.end() && it->is_string())
      for (const char* version : kProtocolVersions)
        if (*it == version) return version;
  return kProtocolVersions[0];
}

// Touches up to `bytes` of this thread's heap, less once `stop` is set, and hands it back: the
// allocator keeps those pages for the thread's next allocations.
void touch_heap(std::size_t bytes, const std::atomic<bool>& stop) {
  constexpr std::size_t kBlock = 4000;
  std::vector<void*> blocks;
  blocks.reserve(bytes / kBlock + 1);
  for (std::size_t done = 0; done < bytes && !stop.load(std::memory_order_relaxed); done += kBlock) {
    void* block = std::malloc(kBlock);
    if (!block) break;
    std::memset(block, 0, kBlock);
    asm volatile("" : : "r"(block) : "memory");  // the writes must happen
    blocks.push_back(block);
  }
  for (void* block : blocks) std::free(block);
}

}  // namespace

// Runs tool calls on up to max_concurrent_calls threads (local tools on a lane of their own),
// started as calls arrive, and writes every reply under one lock. A ticker sends the progress
// heartbeats of running calls and answers a call that passed its deadline at once (its work
// stops at its next check; a late reply is dropped).
struct Server::CallSink {
  CallSink(Server& server, std::ostream& out) : server_(server), out_(out) {}
  ~CallSink() { finish(); }

  void write(const std::string& line) {
    std::lock_guard lock(out_mutex_);
    out_.write(line.data(), static_cast<std::streamsize>(line.size()));
    out_.put('\n');
    out_.flush();
  }

  // Runs `fn` while no reply or note is being written, nor can start: the process may end in it
  // without cutting a line short.
  void with_output_held(const std::function<void()>& fn) {
    std::lock_guard lock(out_mutex_);
    out_.flush();
    fn();
  }

  void submit(const std::string& id, const Json& params) {
    const std::string& name = params["name"].get_ref<const std::string&>();
    const bool local = server_.is_local(name);
    const auto arguments = params.find("arguments");
    const auto token = progress_token(params);
    // keyed as a cancel request names it: the id read back and written again
    auto job = std::make_shared<Job>(id, params, id_key(id), server_.call_deadline(token.has_value()));
    // written as it is when reporting a failure finds no memory
    job->failure_reply = out_of_memory_reply(id);
    if (token) {
      job->call.set_progress_sink([this, token = *token](double progress, std::optional<double> total,
                                                         const std::string& message) {
        Json note = Json::object();
        note["progressToken"] = token;
        note["progress"] = progress;
        if (total) note["total"] = *total;
        note["message"] = message;
        write(dump(Json{{"jsonrpc", "2.0"}, {"method", "notifications/progress"}, {"params", std::move(note)}}));
      });
    }
    job->call.set_memory_wait_sink([this, job = job.get()](bool waiting) { memory_wait(*job, waiting); });
    std::unique_lock lock(mutex_);
    in_flight_[job->key] = job;
    // local calls on a lane of their own; network calls on the lane of their source
    Lane& lane = lane_for(
        local ? std::string(1, '\0') : server_.call_source(name, arguments == params.end() ? Json() : *arguments), local);
    job->lane = &lane;
    // the calls it may wait behind, for its answer should its deadline pass before it starts
    job->call.enter_line(lane.workers > lane.idle ? lane.workers - lane.idle : 0);
    lane.queue.push_back(job);
    add_worker_if_due(lane);
    if (lane.workers == 0) {  // no thread could be started: run it here rather than never
      lock.unlock();
      start_ticker();
      run_queued(lane);
      return;
    }
    lane.cv.notify_one();
    lock.unlock();
    // started after the call is on its way, so the first call does not wait for it
    start_ticker();
  }

  // A cancelled call is not started, or its work stops and its reply is dropped.
  void cancel(const std::string& key) {
    std::lock_guard lock(mutex_);
    if (auto it = in_flight_.find(key); it != in_flight_.end()) {
      it->second->answered = true;
      it->second->call.cancel();
      it->second->call.end_progress();
    }
  }

  // The input is closed: every call stops at once, so none sends a new source request; a call
  // that ends anyway (local work, or already done) still answers, for a client that wrote its
  // requests and then closed stdin reads on, and the others answer that the input closed (not
  // that they were cancelled). Returns whether every call ended within `wait`; when not and
  // `answer_rest`, the calls still unanswered get that answer here, since the process is about
  // to end without them (their late replies are dropped).
  bool end_of_input(std::chrono::milliseconds wait, bool answer_rest) {
    std::unique_lock lock(mutex_);
    for (auto& [key, job] : in_flight_) job->call.end_of_input();
    if (drained_cv_.wait_for(lock, wait, [&] { return in_flight_.empty(); })) return true;
    if (answer_rest) {
      for (auto& [key, job] : in_flight_) {
        if (job->answered) continue;
        job->answered = true;
        job->call.end_progress();
        write_stop_answer(*job);
      }
    }
    return false;
  }

  // Once initialized, a worker is started for the first call: it does `first` (work that call
  // would otherwise wait for) while the client lists the tools, then waits to take the first
  // lane that needs a thread; `load` runs beside it as background work (stopped with the rest
  // of it at the end of the process). Reading thread only; once.
  void start_spare(const std::function<void()>& first, const std::function<void()>& load) {
    std::lock_guard lock(mutex_);
    if (spare_started_ || closing_) return;
    spare_started_ = true;
    try {
      threads_.emplace_back([this, first] { spare(first); });
    } catch (const std::system_error& e) {
      log::warning(std::string("cannot start the first tool thread early: ") + e.what());
    }
    if (load) background::start("load-after-initialize", [load](const background::Stop&) { run_quietly(load); });
  }

  // Waits for every call in flight and its reply.
  void finish() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    for (auto& [key, lane] : lanes_) lane.cv.notify_all();
    spare_cv_.notify_all();
    ticker_cv_.notify_all();
    // no thread is added now: closing_ is set and the reading thread has stopped submitting
    for (auto& thread : threads_)
      if (thread.joinable()) thread.join();
    threads_.clear();
    if (ticker_.joinable()) ticker_.join();
  }

 private:
  struct Lane;
  struct Job {
    Job(std::string id_, Json params_, std::string key_, std::chrono::milliseconds budget)
        : id(std::move(id_)), params(std::move(params_)), key(std::move(key_)), call(budget) {}
    std::string id;  // its JSON text
    Json params;
    std::string key;
    std::string failure_reply;
    CallContext call;
    Lane* lane = nullptr;
    bool answered = false;  // cancelled, or answered by the ticker; guarded by mutex_
    bool running = false;   // guarded by mutex_
    int memory_waits = 0;   // its threads waiting for memory now; guarded by mutex_
  };
  struct Lane {
    std::deque<std::shared_ptr<Job>> queue;
    std::size_t workers = 0;  // threads serving it
    std::condition_variable cv;
    std::size_t idle = 0;
    std::size_t lent = 0;  // running calls that wait for memory: their places go to calls in line
    std::size_t cap = 1;
    // calls running in their own place (a worker given the lane by the spare counts as one)
    std::size_t busy() const { return workers > idle + lent ? workers - idle - lent : 0; }
  };
  // Threads of a lane at most, as a multiple of its cap: calls waiting for memory leave their
  // places to calls in line, but so many threads at most wait.
  static constexpr std::size_t kThreadsPerPlace = 4;

  // the lane of `key`, made at its first call; guarded by mutex_ (lanes never move in the map)
  Lane& lane_for(const std::string& key, bool local) {
    auto [it, made] = lanes_.try_emplace(key);
    if (made)
      it->second.cap = static_cast<std::size_t>(
          std::max(1, local ? server_.options_.max_local_calls : server_.options_.max_concurrent_calls));
    return it->second;
  }

  // Starts a worker for calls in line that no idle worker will take, while the lane has a free
  // place; mutex_ held.
  void add_worker_if_due(Lane& lane) {
    if (closing_ || lane.queue.size() <= lane.idle || lane.workers >= lane.cap + lane.lent ||
        lane.workers >= lane.cap * kThreadsPerPlace)
      return;
    if (spare_ready_ && !spare_lane_) {
      // the worker started after initialize takes it: no thread is started on the call's way
      spare_lane_ = &lane;
      spare_called_ = true;
      ++lane.workers;
      spare_cv_.notify_one();
      return;
    }
    try {
      threads_.emplace_back([this, &lane] { work(lane); });
      ++lane.workers;
    } catch (const std::system_error& e) {
      log::error(std::string("cannot start a tool thread: ") + e.what());
    }
  }

  // A running call's thread starts (or ends) a wait for memory: while any of them waits, its
  // place goes to the next call in line.
  void memory_wait(Job& job, bool waiting) {
    std::lock_guard lock(mutex_);
    Lane* lane = job.lane;
    if (!lane || !job.running) return;
    const bool was_lent = job.memory_waits > 0;
    job.memory_waits += waiting ? 1 : -1;
    const bool lent = job.memory_waits > 0;
    if (lent == was_lent) return;
    if (lent) {
      ++lane->lent;
      add_worker_if_due(*lane);
      lane->cv.notify_one();
    } else {
      --lane->lent;
    }
  }

  // only the reading thread starts or joins the ticker (submit, finish)
  void start_ticker() {
    if (ticker_.joinable()) return;
    try {
      ticker_ = std::thread([this] { tick(); });
    } catch (const std::system_error& e) {
      log::error(std::string("cannot start the call ticker: ") + e.what());
    }
  }

  static std::optional<Json> progress_token(const Json& params) {
    auto meta = params.find("_meta");
    if (meta == params.end() || !meta->is_object()) return std::nullopt;
    auto token = meta->find("progressToken");
    if (token == meta->end() || !(token->is_string() || token->is_number_integer())) return std::nullopt;
    return *token;
  }

  // heap a tool call's first use of a thread typically needs (a cached session of bars, a
  // page of investor flow)
  static constexpr std::size_t kFirstCallHeap = 512 * 1024;

  // work after initialize: its failure is only logged
  static void run_quietly(const std::function<void()>& work) {
    try {
      work();
    } catch (const std::exception& e) {
      log::warning(std::string("the work after initialize failed: ") + e.what());
    } catch (...) {
    }
  }

  void spare(const std::function<void()>& first) {
    if (first) run_quietly(first);
    {
      std::lock_guard lock(mutex_);
      spare_ready_ = true;
    }
    // the first call's memory faulted in now rather than on its way (a fault costs tens of
    // microseconds on a virtual machine, and a call needs a hundred pages or more); a call
    // that comes first stops it
    touch_heap(kFirstCallHeap, spare_called_);
    Lane* lane = nullptr;
    {
      std::unique_lock lock(mutex_);
      spare_cv_.wait(lock, [&] { return closing_ || spare_lane_; });
      lane = spare_lane_;
    }
    if (lane) work(*lane);
  }

  void work(Lane& lane) {
    while (true) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock lock(mutex_);
        ++lane.idle;
        lane.cv.wait(lock, [&] { return closing_ || (!lane.queue.empty() && lane.busy() < lane.cap); });
        --lane.idle;
        if (lane.queue.empty()) return;
        job = std::move(lane.queue.front());
        lane.queue.pop_front();
      }
      run(*job);
    }
  }

 public:
  static constexpr const char* kOutOfMemoryText = mcp::kOutOfMemoryText;

 private:
  void run_queued(Lane& lane) {
    while (true) {
      std::shared_ptr<Job> job;
      {
        std::lock_guard lock(mutex_);
        if (lane.queue.empty()) return;
        job = std::move(lane.queue.front());
        lane.queue.pop_front();
      }
      run(*job);
    }
  }

  void run(Job& job) {
    bool skip;
    {
      std::lock_guard lock(mutex_);
      skip = job.answered;
      if (!skip && job.call.expired()) {
        // its deadline, which runs from its arrival, passed while it waited in line
        job.answered = true;
        job.call.end_progress();
        write_stop_answer(job);
        skip = true;
      }
      job.running = !skip;
      if (job.running) job.call.start_running();
    }
    std::string reply;
    bool failed = false;
    if (!skip) {
      try {
        reply = server_.run_call(job.id, job.params, job.call);
      } catch (...) {
        // even reporting the failure failed (no memory): the reply prepared beforehand goes out
        failed = true;
      }
    }
    {
      std::lock_guard lock(mutex_);
      skip = job.answered;
      job.answered = true;
      job.running = false;
      if (auto it = in_flight_.find(job.key); it != in_flight_.end() && it->second.get() == &job) in_flight_.erase(it);
      // the reply goes out under the lock, so the ticker cannot answer the same call again
      if (!skip) write_or_fallback(failed ? job.failure_reply : reply, job.failure_reply);
    }
    drained_cv_.notify_all();
    std::string().swap(reply);
    job.call.release_kept();  // the result was counted until its reply went out
    memory::after_call();
  }

  // A write that cannot fail the worker: a failed write is tried once more with the prepared text.
  void write_or_fallback(const std::string& line, const std::string& fallback) noexcept {
    try {
      write(line);
    } catch (...) {
      try {
        if (&line != &fallback) write(fallback);
      } catch (...) {
      }
    }
  }

  // A call's answer that it was stopped (deadline or input closed), or its prepared failure text.
  void write_stop_answer(const Job& job) noexcept {
    std::string reply;
    try {
      reply = result_reply(job.id, ToolResult::error(job.call.stop_message()).to_json());
    } catch (...) {
      reply = job.failure_reply;
    }
    write_or_fallback(reply, job.failure_reply);
  }

  // Progress heartbeats and deadline answers of running calls, about four times a second.
  void tick() {
    std::unique_lock lock(mutex_);
    while (!closing_) {
      ticker_cv_.wait_for(lock, std::chrono::milliseconds(250));
      bool dropped = false;
      for (auto it = in_flight_.begin(); it != in_flight_.end();) {
        const std::shared_ptr<Job> job = it->second;
        if (job->answered || (!job->running && !job->call.expired())) {
          ++it;
          continue;
        }
        if (job->call.expired()) {
          job->answered = true;
          job->call.end_progress();  // the work may go on a little: nothing of it follows the answer
          write_stop_answer(*job);
          if (!job->running) {
            // still in line: it leaves the line unrun
            if (job->lane) std::erase(job->lane->queue, job);
            it = in_flight_.erase(it);
            dropped = true;
            continue;
          }
        } else {
          try {
            job->call.heartbeat();
          } catch (...) {
          }
        }
        ++it;
      }
      if (dropped) drained_cv_.notify_all();
      // expired results go (and their memory back) without waiting for a call to sweep them
      lock.unlock();
      try {
        server_.expire_pages();
      } catch (...) {
      }
      lock.lock();
    }
  }

  Server& server_;
  std::ostream& out_;
  std::mutex out_mutex_;
  std::mutex mutex_;  // taken before out_mutex_ where both are held
  std::map<std::string, Lane> lanes_;  // by source of the network tools; "\0": local tools
  std::vector<std::thread> threads_;   // the lanes' workers; joined by finish
  // the worker started after initialize: ready to take a lane, and the lane it was given
  bool spare_started_ = false;
  bool spare_ready_ = false;
  Lane* spare_lane_ = nullptr;
  std::atomic<bool> spare_called_{false};
  std::condition_variable spare_cv_;
  std::map<std::string, std::shared_ptr<Job>> in_flight_;
  std::thread ticker_;
  std::condition_variable ticker_cv_;
  std::condition_variable drained_cv_;
  bool closing_ = false;
};

std::string Server::run_call(const std::string& id, const Json& params, CallContext& call) {
  const std::string name = params.at("name").get<std::string>();
  const auto args_it = params.find("arguments");
  const Json arguments = args_it == params.end() ? Json(nullptr) : *args_it;
  ToolResult result;
  CallScope scope(&call);
  try {
    result = call_tool(name, arguments);
  } catch (const UnknownToolError& e) {
    return error_reply(id, kInvalidParams, without_long_echoes(e.message(), params));
  } catch (const pyjson::NonFiniteNumberError& e) {
    log::warning("tool " + name + " result refused: " + e.detail().value_or(e.message()));
    result = ToolResult::error(e.message());
  } catch (const std::bad_alloc&) {
    call.finish_progress();
    return out_of_memory_reply(id);
  } catch (const Error& e) {
    result = ToolResult::error(without_long_echoes(e.message(), params));
  } catch (const std::exception& e) {
    log::warning("tool " + name + " failed: " + error_type_name(e) + ": " + e.what());
    // the English text stays in the log: the user is told what happened, the kind in parentheses
    result = ToolResult::error("도구 실행 중 오류가 발생했어요(" + error_type_name(e) + ").");
  } catch (...) {
    log::warning("tool " + name + " failed with an unknown exception");
    result = ToolResult::error("도구 실행 중 알 수 없는 오류가 발생했어요.");
  }
  // work skipped after a cancel or past the deadline leaves a result that is not whole: only a
  // fan-out stopped by the deadline hands back what it did (see call_tool); anything else fails
  if (call.cut_short() && !call.answered_partially()) result = ToolResult::error(call.stop_message());
  call.finish_progress();
  return result_reply(id, result.to_json());
}

std::optional<std::string> Server::process_line(std::string_view line, CallSink* calls) {
  line = trim(line);
  if (line.empty()) return std::string();
  if (nests_too_deep(line)) return error_reply(nullptr, kInvalidRequest, "Invalid Request: nested too deeply");
  // the JSON reader would take a NUL for the end of the text and read what comes before it
  if (line.find('\0') != std::string_view::npos) return error_reply(nullptr, kParseError, "Parse error");
  const std::optional<std::string> mended = lone_surrogates_replaced(line);
  // the line as sent: ids are echoed from it (the mended copy has the same length and layout)
  const std::string_view sent = line;
  if (mended) line = *mended;
  const auto raw_at = [&](std::initializer_list<std::string_view> path) -> std::optional<std::string> {
    const auto span = member_span(line, path);
    if (!span) return std::nullopt;
    return std::string(sent.substr(span->first, span->second - span->first));
  };
  Json message;
  try {
    message = Json::parse(line);
  } catch (const Json::exception&) {
    // not JSON, or a number no JSON value of ours can hold (1e400)
    return error_reply(nullptr, kParseError, "Parse error");
  }
  if (message.is_array()) return error_reply(nullptr, kInvalidRequest, "Invalid Request: batches are not supported");
  if (!message.is_object()) return error_reply(nullptr, kInvalidRequest, "Invalid Request: not a JSON object");

  std::string id = "null";
  const auto id_it = message.find("id");
  const bool is_request = id_it != message.end();
  if (is_request) {
    if (!id_it->is_string() && !id_it->is_number())
      return error_reply(nullptr, kInvalidRequest, "Invalid Request: id must be a string or a number");
    // a string id goes back exactly as it came (escapes kept), so the client can match it
    id = id_it->is_number() ? raw_number_id(line).value_or(dump(*id_it)) : raw_at({"id"}).value_or(dump(*id_it));
  }
  const auto version_it = message.find("jsonrpc");
  if (version_it == message.end() || *version_it != "2.0")
    return error_reply(id, kInvalidRequest, "Invalid Request: jsonrpc must be \"2.0\"");
  const auto method_it = message.find("method");
  if (method_it == message.end()) {
    // a response to a request of ours (we send none) is dropped
    if (is_request && (message.contains("result") || message.contains("error"))) return std::string();
    return error_reply(id, kInvalidRequest, "Invalid Request: no method");
  }
  if (!method_it->is_string()) return error_reply(id, kInvalidRequest, "Invalid Request: method must be a string");
  const std::string& method = method_it->get_ref<const std::string&>();
  const auto params_it = message.find("params");
  const Json params = params_it == message.end() ? Json(nullptr) : *params_it;

  if (!is_request) {  // notifications get no reply, not even an error
    if (method == "notifications/cancelled" && calls && params.is_object())
      if (auto it = params.find("requestId"); it != params.end() && (it->is_string() || it->is_number()))
        calls->cancel(id_key(raw_at({"params", "requestId"}).value_or(dump(*it))));
    return std::string();
  }
  if (!params.is_null() && !params.is_object())
    return error_reply(id, kInvalidParams, "Invalid params: params must be an object");

  if (method == "initialize") {
    Json result = Json::object();
    result["protocolVersion"] = negotiated_version(params);
    result["capabilities"] = Json{{"tools", Json{{"listChanged", false}}}};
    result["serverInfo"] = Json{{"name", options_.name}, {"version", options_.version}};
    if (!options_.instructions.empty()) result["instructions"] = options_.instructions;
    initialized_ = true;
    return result_reply(id, result);
  }
  if (method == "ping") return result_reply(id, Json::object());
  if (!initialized_)
    return error_reply(id, kNotInitialized,
                       without_long_echoes("Server not initialized: send initialize before " + method, message));
  try {
    add_pending_tools();
  } catch (const std::exception& e) {
    return error_reply(id, kInternalError, std::string("Internal error: ") + e.what());
  }
  if (method == "tools/list") {
    // the whole list goes in one answer and no cursor is ever handed out, so any cursor is not ours
    if (params.is_object())
      if (auto cursor = params.find("cursor"); cursor != params.end() && !cursor->is_null())
        return error_reply(id, kInvalidParams, "Invalid params: unknown cursor");
    try {
      Json tools = Json::array();
      for (const auto& description : list_tools()) tools.push_back(description.to_json());
      return result_reply(id, Json{{"tools", std::move(tools)}});
    } catch (const std::exception& e) {
      log::error(std::string("tools/list failed: ") + e.what());
      return error_reply(id, kInternalError, std::string("Internal error: ") + e.what());
    }
  }
  if (method == "tools/call") {
    const Json* name = params.is_object() && params.contains("name") ? &params["name"] : nullptr;
    if (!name || !name->is_string()) return error_reply(id, kInvalidParams, "Invalid params: name must be a string");
    if (auto it = params.find("arguments"); it != params.end() && !it->is_object() && !it->is_null())
      return error_reply(id, kInvalidParams, "Invalid params: arguments must be an object");
    if (!calls) {
      CallContext call(call_deadline());
      return run_call(id, params, call);
    }
    calls->submit(id, params);
    return std::nullopt;
  }
  return error_reply(id, kMethodNotFound, without_long_echoes("Method not found: " + method, message));
}

void Server::add_pending_tools() {
  // a failing registration is a fault of the program: said by every message that needs the tools
  if (tools_failure_) throw RuntimeError(*tools_failure_);
  if (!pending_tools_) return;
  const std::function<void()> add = std::move(pending_tools_);
  pending_tools_ = nullptr;
  try {
    add();
  } catch (const std::exception& e) {
    tools_failure_ = e.what();
    log::error(std::string("the tools could not be registered: ") + e.what());
    throw;
  }
}

std::string Server::handle_line(std::string_view line) {
  try {
    return process_line(line, nullptr).value_or(std::string());
  } catch (const std::exception& e) {
    return error_reply(nullptr, kInternalError, std::string("Internal error: ") + e.what());
  }
}

int Server::serve(std::istream& in, std::ostream& out) {
  // the reader must not flush `out` behind the writers' lock
  std::ostream* const tied = in.tie(nullptr);
  try {
    sweep_stale_pages();
  } catch (const std::exception& e) {
    log::warning(std::string("stale kept results could not be removed: ") + e.what());
  }
  {
    CallSink calls(*this, out);
    std::string line;
    while (true) {
      const ReadStatus status = read_line(in, line);
      if (status == ReadStatus::End) break;
      if (status == ReadStatus::TooLong) {
        calls.write(error_reply(nullptr, kInvalidRequest, "Invalid Request: message over 10 MB skipped"));
        continue;
      }
      std::optional<std::string> reply;
      try {
        try {
          reply = process_line(line, &calls);
        } catch (const std::exception& e) {
          reply = error_reply(nullptr, kInternalError, std::string("Internal error: ") + e.what());
        }
        if (reply && !reply->empty()) calls.write(*reply);
        if (initialized_) {
          calls.start_spare(options_.after_initialize, options_.load_after_initialize);
          try {
            add_pending_tools();
          } catch (const std::exception&) {
            // logged; each message that needs the tools says so
          }
        }
      } catch (...) {
        // no memory even for the error: the prepared line, and on to the next message
        try {
          calls.write(kInternalErrorLine);
        } catch (...) {
        }
      }
    }
    // no request can follow: stop the calls' work at once rather than finish it
    const bool exits_without_them = static_cast<bool>(options_.on_stuck_at_end);
    if (!calls.end_of_input(options_.eof_grace, exits_without_them) && exits_without_them)
      calls.with_output_held(options_.on_stuck_at_end);  // work that does not end soon must not hold the exit
    calls.finish();
  }
  in.tie(tied);
  return 0;
}

}  // namespace priceloom::mcp
