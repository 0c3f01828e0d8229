// Tool registry, the base listing and call, and the result records.
#include "mcp/server.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <variant>

#include <fmt/format.h>

#include "platform/background.h"
#include "platform/cache.h"
#include "platform/call_context.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/log.h"
#include "platform/memory.h"
#include "platform/pyjson.h"
#include "platform/pytext.h"
#include "platform/settings.h"

namespace priceloom::mcp {

Json ToolAnnotations::to_json() const {
  Json out = Json::object();
  if (title) out["title"] = *title;
  if (read_only_hint) out["readOnlyHint"] = *read_only_hint;
  if (destructive_hint) out["destructiveHint"] = *destructive_hint;
  if (idempotent_hint) out["idempotentHint"] = *idempotent_hint;
  if (open_world_hint) out["openWorldHint"] = *open_world_hint;
  return out;
}

ToolResult ToolResult::text(std::string text) {
  ToolResult result;
  result.content.push_back(Json{{"type", "text"}, {"text", std::move(text)}});
  return result;
}

namespace {

// how every JSON result is written: one line, non-ASCII as itself, no NaN or infinity
const pyjson::DumpOptions& result_text_options() {
  static const pyjson::DumpOptions options = [] {
    pyjson::DumpOptions o;
    o.ensure_ascii = false;
    o.allow_nan = false;
    return o;
  }();
  return options;
}

bool is_text_item(const Json& item) { return item.is_object() && item.value("type", "") == "text"; }

// ASCII bytes and other characters of a text, the two things a token estimate counts
struct TextTally {
  std::size_t ascii = 0;
  std::size_t other = 0;
  void add(std::string_view text) {
    for (const char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x80)
        ++ascii;
      else if ((byte & 0xC0) != 0x80)
        ++other;
    }
  }
};

// a list or object of plain values up to this size is written whole to be counted
constexpr std::size_t kTallyWhole = 4096;

bool holds_containers(const Json& value) {
  for (const auto& item : value)
    if (item.is_structured()) return true;
  return false;
}

// The text of a value on one line does not depend on where it sits: containers are walked and
// their plain parts written one at a time.
void tally_json(const Json& value, TextTally& tally) {
  if (!value.is_structured() || (value.size() <= kTallyWhole && !holds_containers(value))) {
    tally.add(pyjson::dumps(value, result_text_options()));
    return;
  }
  const std::size_t n = value.size();
  tally.ascii += 2 + (n ? 2 * (n - 1) : 0);  // brackets and ", " between items
  if (value.is_array()) {
    for (const auto& item : value) tally_json(item, tally);
  } else {
    for (const auto& [key, item] : value.get_ref<const Json::object_t&>()) {
      tally.add(pyjson::dumps(Json(key), result_text_options()));
      tally.ascii += 2;  // ": "
      tally_json(item, tally);
    }
  }
}

}  // namespace

ToolResult ToolResult::json(const Json& value) { return text(pyjson::dumps(value, result_text_options())); }

ToolResult ToolResult::json_value(Json&& value) {
  const std::size_t tokens = estimate_json_tokens(value);
  ToolResult result;
  if (tokens <= kResultTokenBudget) {
    result = json(value);
  } else {
    result.content.push_back(Json{{"type", "text"}});
    result.unwritten_tokens = tokens;
  }
  result.value = std::make_shared<Json>(std::move(value));
  return result;
}

void ToolResult::write_text() {
  if (!unwritten_tokens) return;
  for (auto& item : content)
    if (is_text_item(item)) {
      item["text"] = pyjson::dumps(value ? *value : Json(), result_text_options());
      break;
    }
  unwritten_tokens.reset();
}

std::size_t estimate_json_tokens(const Json& value) {
  TextTally tally;
  try {
    tally_json(value, tally);
  } catch (const pyjson::NonFiniteNumberError&) {
    // the whole text's writer names where the number sits
    (void)pyjson::dumps(value, result_text_options());
    throw;
  }
  return (tally.ascii + 3) / 4 + tally.other;
}

ToolResult ToolResult::error(std::string message) {
  ToolResult result = text(std::move(message));
  result.is_error = true;
  return result;
}

Json ToolResult::to_json() const {
  if (unwritten_tokens) {
    ToolResult written = *this;
    written.write_text();
    return written.to_json();
  }
  return Json{{"content", content}, {"isError", is_error}};
}

std::string ToolResult::first_text() const {
  for (const auto& item : content)
    if (is_text_item(item)) {
      auto it = item.find("text");
      if (it != item.end() && it->is_string()) return it->get<std::string>();
      if (unwritten_tokens && it == item.end()) return pyjson::dumps(value ? *value : Json(), result_text_options());
    }
  return "";
}

Json ToolDescription::to_json() const {
  Json out = Json::object();
  out["name"] = name;
  if (!description.empty()) out["description"] = description;
  out["inputSchema"] = input_schema;
  if (annotations) out["annotations"] = annotations->to_json();
  return out;
}

// Results handed out page by page, kept for their whole lifetime under a random id: in memory as
// built values while they fit the memory bound, then as files in a private folder of the
// product home (removed when they expire, and stale ones at start).
struct Server::Pages {
  struct Entry {
    std::string tool;
    Json arguments = Json::object();  // the call's own arguments (defaults filled, no cursor)
    Json document;                    // the result with its list emptied
    Json::json_pointer list;          // where the list sits
    Json rows = Json::array();        // the rows from `first` on (every row while in memory)
    std::size_t first = 0;            // index of rows[0] in the whole list
    std::size_t total = 0;            // rows of the whole list
  };
  struct Slot {
    std::shared_ptr<const Entry> entry;  // null while the entry is on disk
    std::filesystem::path file;          // set once written out
    std::size_t bytes = 0;               // estimated heap bytes in memory
    std::uintmax_t file_bytes = 0;
    // where each row's line starts in the file, then the file's end: a page reads only its rows
    std::vector<std::uint64_t> row_at;
    std::chrono::steady_clock::time_point made;
    std::uint64_t used = 0;  // last use, for the least recently used order
    bool writing = false;    // its file is being written (outside the lock); still served from `entry`
  };
  enum class Missing { Unknown, Expired, OutOfSpace, FileGone };
  static constexpr std::chrono::minutes kLifetime{30};
  static constexpr std::uintmax_t kDiskBytes = std::uintmax_t{2} << 30;
  // rows read from disk for one page: a token takes at most four bytes of compact JSON, so
  // this many bytes of rows always fill a page
  static constexpr std::uint64_t kWindowBytes = 4 * kResultTokenBudget + 4096;
  // a result larger than this share of the memory bound is kept in its file from the start
  static constexpr std::size_t kLargeShare = 4;
  // a result is written out in parts of about this size
  static constexpr std::size_t kSpillPartBytes = std::size_t{256} << 10;

  Pages(std::size_t memory_bytes, std::chrono::milliseconds lifetime) : memory_bound(memory_bytes), lifetime(lifetime) {}
  ~Pages() {
    // a file still being written goes with the folder only once its writer is done with us
    std::unique_lock lock(mu);
    writer_left.wait(lock, [this] { return writers == 0; });
    if (!own_folder.empty()) remove_folder(own_folder);
  }

  // its own files only, never through a link
  static void remove_folder(const std::filesystem::path& folder) noexcept {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      try {
        for (const std::string& file : own_names(fd, Names::ResultsAndTemporaries)) ::unlinkat(fd, file.c_str(), 0);
      } catch (...) {
      }
      ::close(fd);
    }
    ::rmdir(folder.c_str());
  }

  std::string keep(Entry entry) {
    entry.first = 0;
    entry.total = entry.rows.size();
    const std::size_t size = cache::json_heap_bytes(entry.rows) + cache::json_heap_bytes(entry.document) +
                             cache::json_heap_bytes(entry.arguments);
    std::unique_lock lock(mu);
    sweep();
    std::string id;
    do {
      static constexpr char kHex[] = "0123456789abcdef";
      id.clear();
      for (int i = 0; i < 12; ++i) id.push_back(kHex[random() % 16]);
    } while (slots.count(id) || gone.count(id));
    Slot slot;
    slot.entry = std::make_shared<const Entry>(std::move(entry));
    slot.bytes = size;
    slot.made = std::chrono::steady_clock::now();
    slot.used = ++uses;
    memory += size;
    const auto kept = slots.emplace(id, std::move(slot)).first;
    // A large result goes to its file at once, while its call still counts it against the memory
    // budget: held here after its call, many of them would take far more than that budget counts.
    // When its file cannot be written it stays in memory, and this keep writes no other.
    if (size > memory_bound / kLargeShare && !write_out(lock, kept)) return id;
    spill(lock);
    return id;
  }

  // The entry, or why there is none. An entry on disk comes back with its rows from `offset`
  // on, as many as one page can hold (at least one).
  std::variant<std::shared_ptr<const Entry>, Missing> find(const std::string& id, std::size_t offset) {
    std::filesystem::path file;
    std::vector<std::uint64_t> row_at;
    std::size_t total = 0;
    std::size_t from = 0;
    {
      std::lock_guard lock(mu);
      sweep();
      auto it = slots.find(id);
      if (it == slots.end()) {
        auto g = gone.find(id);
        return g == gone.end() ? Missing::Unknown : g->second.second;
      }
      it->second.used = ++uses;
      if (it->second.entry) return it->second.entry;
      file = it->second.file;
      // the header's end, then the offsets of the rows of one window from `offset` on; the
      // file is read outside the lock
      const std::vector<std::uint64_t>& all = it->second.row_at;
      total = all.size() - 1;
      from = std::min(offset, total);
      std::size_t to = from;
      while (to < total && (to == from || all[to] - all[from] < kWindowBytes)) ++to;
      row_at.push_back(all[0]);
      row_at.insert(row_at.end(), all.begin() + static_cast<std::ptrdiff_t>(from),
                    all.begin() + static_cast<std::ptrdiff_t>(to) + 1);
    }
    try {
      // our own file in our own folder: never a link, a FIFO or anything but a regular file
      const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      // removed by someone else: it did not expire
      if (fd < 0) return Missing::FileGone;
      struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
      } closer{fd};
      struct ::stat st {};
      if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return Missing::FileGone;
      const auto read_at = [fd](std::string& into, std::uint64_t at) {
        std::size_t done = 0;
        while (done < into.size()) {
          const ::ssize_t got = ::pread(fd, into.data() + done, into.size() - done, static_cast<off_t>(at + done));
          if (got < 0 && errno == EINTR) continue;
          if (got <= 0) return false;
          done += static_cast<std::size_t>(got);
        }
        return true;
      };
      // the header line: tool, arguments, list and the document without its rows
      std::string header(static_cast<std::size_t>(row_at[0]), '\0');
      if (!read_at(header, 0)) return Missing::FileGone;
      const Json saved = pyjson::parse_keeping_numbers(header);
      auto entry = std::make_shared<Entry>();
      entry->tool = saved.at("tool").get<std::string>();
      entry->arguments = saved.at("arguments");
      entry->list = Json::json_pointer(saved.at("list").get<std::string>());
      entry->document = saved.at("document");
      entry->first = from;
      entry->total = total;
      if (row_at.size() > 2) {
        const std::uint64_t begin = row_at[1];
        std::string lines(static_cast<std::size_t>(row_at.back() - begin), '\0');
        if (!read_at(lines, begin)) return Missing::FileGone;
        for (std::size_t i = 1; i + 1 < row_at.size(); ++i)
          entry->rows.push_back(pyjson::parse_keeping_numbers(
              std::string_view(lines).substr(static_cast<std::size_t>(row_at[i] - begin),
                                             static_cast<std::size_t>(row_at[i + 1] - row_at[i]))));
      }
      return std::shared_ptr<const Entry>(std::move(entry));
    } catch (const std::exception& e) {
      log::warning(std::string("a kept result could not be read back: ") + e.what());
      return Missing::Unknown;
    }
  }

  // Removes leftovers of earlier runs: folders of processes that are gone, and files past
  // their lifetime. Only what this program writes is touched: "<pid>-<hex>" folders holding
  // ".json" files and the half-written temporaries of those files, each checked without
  // following links; a link (the pages folder itself included) is never followed, and a folder
  // holding anything else is kept. A temporary in a running server's folder may be a file it
  // is writing right now: only its old results are removed.
  void sweep_stale_files() {
    const auto root = files::product_home() / "pages";
    const int root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (root_fd < 0) return;
    const auto oldest = std::chrono::system_clock::now() - kLifetime;
    for (const std::string& name : own_names(root_fd, Names::Folders)) {
      const std::string pid = name.substr(0, name.find('-'));
      const bool alive = pid.size() < 10 && (::kill(static_cast<pid_t>(std::stol(pid)), 0) == 0 || errno == EPERM);
      const int folder_fd = ::openat(root_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (folder_fd < 0) continue;
      for (const std::string& file : own_names(folder_fd, alive ? Names::Results : Names::ResultsAndTemporaries)) {
        struct ::stat st {};
        if (::fstatat(folder_fd, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        const auto written = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
        if (!alive || written < oldest) ::unlinkat(folder_fd, file.c_str(), 0);
      }
      ::close(folder_fd);
      // empty only when nothing but its own files was in it
      if (!alive) ::unlinkat(root_fd, name.c_str(), AT_REMOVEDIR);
    }
    ::close(root_fd);
  }

  // Which of this program's page names own_names lists.
  enum class Names {
    Folders,               // "<pid>-<hex>" folders
    Results,               // "<id>.json" files
    ResultsAndTemporaries  // and ".<id>.json.<16 hex>.tmp", a result's file while it is written
  };

  // Whether `name` is the temporary a result file is written under (see files::atomic_write).
  static bool is_result_temporary(std::string_view name) {
    constexpr std::string_view kTail = ".tmp";
    constexpr std::size_t kRandom = 16;
    if (name.size() <= 1 + kRandom + 1 + kTail.size() || name.front() != '.' || !name.ends_with(kTail)) return false;
    const std::string_view random = name.substr(name.size() - kTail.size() - kRandom, kRandom);
    if (random.find_first_not_of("0123456789abcdef") != std::string_view::npos) return false;
    const std::string_view result = name.substr(1, name.size() - 1 - 1 - kRandom - kTail.size());
    return name[name.size() - kTail.size() - kRandom - 1] == '.' && is_result_name(result);
  }

  static bool is_result_name(std::string_view name) {
    return name.size() > 5 && name.ends_with(".json") && name.front() != '.';
  }

  // The entries of an open folder that have this program's page names of the kind asked;
  // checked with lstat, never through a link.
  static std::vector<std::string> own_names(int dir_fd, Names kind) {
    const bool folders = kind == Names::Folders;
    std::vector<std::string> out;
    const int fd = ::dup(dir_fd);
    if (fd < 0) return out;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
      ::close(fd);
      return out;
    }
    const auto hex = [](std::string_view text) {
      return !text.empty() && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
    };
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name(entry->d_name);
      bool match = false;
      if (folders) {
        const auto dash = name.find('-');
        match = dash != std::string_view::npos && dash > 0 && dash < 10 &&
                name.substr(0, dash).find_first_not_of("0123456789") == std::string_view::npos &&
                hex(name.substr(dash + 1));
      } else {
        match = is_result_name(name) || (kind == Names::ResultsAndTemporaries && is_result_temporary(name));
      }
      if (!match) continue;
      struct ::stat st {};
      if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (folders ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)) out.emplace_back(name);
    }
    ::closedir(dir);
    return out;
  }

  std::size_t memory_bytes() {
    std::lock_guard lock(mu);
    return memory;
  }

  // Results past their lifetime go, also while no call comes to sweep them.
  void expire() {
    std::lock_guard lock(mu);
    sweep();
  }

 private:
  void forget(std::map<std::string, Slot>::iterator it, Missing why) {
    if (it->second.writing) writing_bytes -= it->second.bytes;  // its writer removes what it wrote
    if (it->second.entry) {
      memory -= it->second.bytes;
      memory::note_freed();
    }
    if (!it->second.file.empty()) {
      std::error_code ec;
      std::filesystem::remove(it->second.file, ec);
      disk -= it->second.file_bytes;
    }
    gone.emplace(it->first, std::make_pair(std::chrono::steady_clock::now(), why));
    slots.erase(it);
  }

  void sweep() {
    const auto now = std::chrono::steady_clock::now();
    for (auto it = slots.begin(); it != slots.end();) {
      auto next = std::next(it);
      if (now - it->second.made > lifetime) forget(it, Missing::Expired);
      it = next;
    }
    // what became of a cursor is told for a while after, then it is just unknown
    for (auto it = gone.begin(); it != gone.end();)
      it = now - it->second.first > 4 * lifetime ? gone.erase(it) : std::next(it);
  }

  // Writes the least recently used entries to files until memory is within its bound. Each
  // file is written outside the lock (its entry served from memory meanwhile); what other
  // keeps are writing already counts as gone from memory, so each picks an entry of its own.
  void spill(std::unique_lock<std::mutex>& lock) {
    while (memory - writing_bytes > memory_bound) {
      auto victim = slots.end();
      for (auto it = slots.begin(); it != slots.end(); ++it)
        if (it->second.entry && !it->second.writing &&
            (victim == slots.end() || it->second.used < victim->second.used))
          victim = it;
      if (victim == slots.end()) break;
      // no room on disk: it stays in memory rather than lose a cursor (a later keep tries again)
      if (!write_out(lock, victim)) break;
    }
    while (disk > kDiskBytes) {
      auto oldest = slots.end();
      for (auto it = slots.begin(); it != slots.end(); ++it)
        if (!it->second.entry && (oldest == slots.end() || it->second.made < oldest->second.made)) oldest = it;
      if (oldest == slots.end()) return;
      forget(oldest, Missing::OutOfSpace);
    }
  }

  // The slot's entry written to its file with the lock let go meanwhile; false when it could
  // not be. A slot dropped while its file was written (expired, out of space) leaves no file.
  bool write_out(std::unique_lock<std::mutex>& lock, std::map<std::string, Slot>::iterator it) {
    std::filesystem::path file;
    try {
      file = folder() / (it->first + ".json");
    } catch (const std::exception& e) {
      log::warning(std::string("a long result could not be kept on disk: ") + e.what());
      return false;
    }
    const std::string id = it->first;
    std::shared_ptr<const Entry> entry = it->second.entry;
    it->second.writing = true;
    writing_bytes += it->second.bytes;
    ++writers;
    lock.unlock();
    std::optional<Written> done;
    try {
      done = write_file(file, *entry);
    } catch (const std::exception& e) {
      log::warning(std::string("a long result could not be kept on disk: ") + e.what());
    } catch (...) {
      log::warning("a long result could not be kept on disk");
    }
    lock.lock();
    auto at = slots.find(id);
    const bool kept = at != slots.end() && at->second.entry == entry;
    if (kept) {
      at->second.writing = false;
      writing_bytes -= at->second.bytes;
    }
    if (done && !kept) {
      std::error_code ec;
      std::filesystem::remove(file, ec);
    } else if (done) {
      Slot& slot = at->second;
      slot.file = file;
      slot.row_at = std::move(done->row_at);
      slot.file_bytes = done->bytes;
      disk += done->bytes;
      memory -= slot.bytes;
      slot.entry.reset();
      memory::note_freed();
    }
    // the rows are freed with the lock let go (unless a page being read still holds them)
    lock.unlock();
    entry.reset();
    lock.lock();
    --writers;
    writer_left.notify_all();
    return done.has_value();
  }

  // this server's own private folder, made at the first file
  const std::filesystem::path& folder() {
    if (own_folder.empty()) {
      const auto root = files::product_home() / "pages";
      const auto made = root / fmt::format("{}-{:x}", ::getpid(), random() % 0xFFFFFFFFu);
      // a link or a file in the way is not written through (nor made private)
      for (const auto& place : {root, made}) {
        struct ::stat st {};
        if (::lstat(place.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
          throw std::filesystem::filesystem_error("not a folder of this program", place,
                                                  std::make_error_code(std::errc::not_a_directory));
      }
      std::filesystem::create_directories(made);
      std::filesystem::permissions(root, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
      std::filesystem::permissions(made, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
      own_folder = made;
      // gone also when the process leaves without destructors
      leave_tidy.emplace([made] { remove_folder(made); });
    }
    return own_folder;
  }

  struct Written {
    std::vector<std::uint64_t> row_at;
    std::uintmax_t bytes = 0;
  };

  static Written write_file(const std::filesystem::path& file, const Entry& e) {
    Json saved = Json::object();
    saved["tool"] = e.tool;
    saved["arguments"] = e.arguments;
    saved["list"] = e.list.to_string();
    saved["document"] = e.document;
    // a header line, then one line a row (JSON text holds no raw line break); exact decimals
    // stay numbers, as the reply would have written them. Written as it is made, a part at a
    // time: the whole text of a long result is never in memory.
    Written out;
    out.row_at.reserve(e.rows.size() + 1);
    std::uint64_t written = 0;
    files::AtomicWriteOptions options;
    options.durable = false;
    files::atomic_write(
        file,
        [&](const files::Writer& write) {
          std::string part = pyjson::dumps_compact(saved);
          part.push_back('\n');
          const auto flush = [&] {
            write(part);
            written += part.size();
            part.clear();
          };
          for (const Json& row : e.rows) {
            if (part.size() >= kSpillPartBytes) flush();
            out.row_at.push_back(written + part.size());
            part += pyjson::dumps_compact(row);
            part.push_back('\n');
          }
          out.row_at.push_back(written + part.size());
          flush();
        },
        options, files::FileMode::exactly(0600));
    out.bytes = written;
    return out;
  }

  std::mutex mu;
  std::condition_variable writer_left;  // a writer let go of the pages
  std::size_t writers = 0;          // files being written outside the lock
  std::mt19937_64 random{std::random_device{}()};
  std::map<std::string, Slot> slots;
  std::map<std::string, std::pair<std::chrono::steady_clock::time_point, Missing>> gone;
  std::size_t memory_bound;
  std::chrono::milliseconds lifetime;
  std::size_t memory = 0;
  std::size_t writing_bytes = 0;  // of `memory`, the entries whose files are being written
  std::uintmax_t disk = 0;
  std::uint64_t uses = 0;
  std::filesystem::path own_folder;
  std::optional<background::Tidy> leave_tidy;
};

Server::Server(ServerOptions options)
    : options_(std::move(options)), pages_(std::make_unique<Pages>(options_.page_memory_bytes, options_.page_lifetime)) {
  if (options_.max_concurrent_calls < 1) options_.max_concurrent_calls = 1;
}

Server::~Server() = default;

void Server::add_tool(Tool tool) {
  if (get_tool(tool.name)) throw RuntimeError("도구 이름이 두 번 등록됐어요: " + tool.name);
  if (!tool.fn) throw RuntimeError("도구 함수가 없어요: " + tool.name);
  tools_.push_back(std::make_unique<Tool>(std::move(tool)));
}

void Server::wrap_tool_functions(std::size_t first, const std::function<ToolFunction(std::string, ToolFunction)>& wrap) {
  for (std::size_t i = first; i < tools_.size(); ++i) tools_[i]->fn = wrap(tools_[i]->name, std::move(tools_[i]->fn));
}

const Tool* Server::get_tool(std::string_view name) const {
  for (const auto& tool : tools_)
    if (tool->name == name) return tool.get();
  return nullptr;
}

std::vector<const Tool*> Server::tools() const {
  std::vector<const Tool*> out;
  out.reserve(tools_.size());
  for (const auto& tool : tools_) out.push_back(tool.get());
  return out;
}

std::vector<ToolDescription> Server::list_tools() {
  std::vector<ToolDescription> out;
  out.reserve(tools_.size());
  for (const auto& tool : tools_)
    out.push_back(ToolDescription{tool->name, tool->description, tool->parameters, tool->annotations});
  return out;
}

void Server::mark_local(std::string_view name) {
  if (!get_tool(name)) throw RuntimeError("등록되지 않은 도구예요: " + std::string(name));
  local_tools_.emplace(name);
}

bool Server::is_local(std::string_view name) const { return local_tools_.find(name) != local_tools_.end(); }

void Server::set_call_source(std::string_view name, std::string source) {
  if (!get_tool(name)) throw RuntimeError("등록되지 않은 도구예요: " + std::string(name));
  call_sources_.insert_or_assign(std::string(name), std::move(source));
}

void Server::set_call_source(std::string_view name, std::function<std::string(const Json&)> choose) {
  if (!get_tool(name)) throw RuntimeError("등록되지 않은 도구예요: " + std::string(name));
  call_source_choosers_.insert_or_assign(std::string(name), std::move(choose));
}

std::string Server::call_source(std::string_view name, const Json& arguments) const {
  if (const auto chooser = call_source_choosers_.find(name); chooser != call_source_choosers_.end()) {
    try {
      return chooser->second(arguments.is_object() ? arguments : Json::object());
    } catch (...) {
      // arguments it cannot read are refused by the tool itself: any queue will do
    }
  }
  const auto it = call_sources_.find(name);
  return it == call_sources_.end() ? std::string() : it->second;
}

void Server::set_rest_hint(std::string_view name, std::string hint) {
  if (!get_tool(name)) throw RuntimeError("등록되지 않은 도구예요: " + std::string(name));
  rest_hints_.insert_or_assign(std::string(name), std::move(hint));
}

void Server::accept_null_items(std::string_view name, std::string argument) {
  const Tool* tool = get_tool(name);
  if (!tool) throw RuntimeError("등록되지 않은 도구예요: " + std::string(name));
  const Json* props = tool->parameters.is_object() && tool->parameters.contains("properties")
                          ? &tool->parameters["properties"] : nullptr;
  if (!props || !props->is_object() || !props->contains(argument) || !(*props)[argument].is_object() ||
      !(*props)[argument].contains("items"))
    throw RuntimeError("목록 인자가 아니에요: " + std::string(name) + "." + argument);
  null_item_arguments_[std::string(name)].insert(std::move(argument));
}

std::optional<Json> Server::widened_parameters(const Tool& tool) const {
  const auto it = null_item_arguments_.find(tool.name);
  if (it == null_item_arguments_.end()) return std::nullopt;
  Json schema = tool.parameters;
  for (const std::string& argument : it->second) {
    Json& items = schema["properties"][argument]["items"];
    // null as an enum of its own, not a type: a refusal of another value still names the
    // registered item type alone
    items = Json{{"anyOf", Json::array({std::move(items), Json{{"enum", Json::array({nullptr})}}})}};
  }
  return schema;
}

std::chrono::milliseconds Server::call_deadline(bool with_progress) const {
  if (with_progress) {
    // a client that sees progress has a budget of its own, instead of the plain one (shorter too)
    if (options_.progress_call_deadline) return *options_.progress_call_deadline;
    return std::chrono::seconds(settings::progress_call_deadline_seconds());
  }
  if (options_.call_deadline) return *options_.call_deadline;
  return std::chrono::seconds(settings::call_deadline_seconds());
}

void Server::mark_paged(std::string_view name) {
  auto it = std::find_if(tools_.begin(), tools_.end(), [&](const auto& t) { return t->name == name; });
  if (it == tools_.end()) throw RuntimeError("등록되지 않은 도구예요: " + std::string(name));
  Json& schema = (*it)->parameters;
  if (!schema.contains("properties") || schema["properties"].contains("cursor"))
    throw RuntimeError("쪽으로 나눌 수 없는 도구예요: " + std::string(name));
  schema["properties"]["cursor"] =
      Json{{"anyOf", Json::array({Json{{"type", "string"}}, Json{{"type", "null"}}})},
           {"default", nullptr},
           {"description", "앞 결과의 next_cursor (다음 쪽 / next page)"},
           {"title", "Cursor"}};
  paged_tools_.emplace(name);
}

namespace {
constexpr std::string_view kPagedHint = "같은 도구를 cursor 인자에 next_cursor 값을 넣어 부르면 받아요";
}  // namespace

namespace {

// the envelope block a text result ends with
constexpr std::string_view kMetaStart = "\n\nRESULT_META_JSON_START\n";
constexpr std::string_view kMetaEnd = "\nRESULT_META_JSON_END";

// Adds `text` to an envelope's warnings (made when it has none).
void add_warning(Json& meta, const std::string& text) {
  if (!meta.contains("warnings") || !meta["warnings"].is_array()) meta["warnings"] = Json::array();
  meta["warnings"].push_back(text);
}

// Rewrites the envelope (`_meta`) of a result written as one JSON object with `edit` (an
// envelope is made when it has none). false when the result is no JSON object.
bool edit_json_envelope(ToolResult& result, const std::function<void(Json& meta)>& edit) {
  Json document;
  if (result.value && result.value->is_object()) {
    document = *result.value;
  } else {
    try {
      document = pyjson::parse_keeping_numbers(result.first_text());
    } catch (const Json::parse_error&) {
      return false;
    }
    if (!document.is_object()) return false;
  }
  if (!document.contains("_meta") || !document["_meta"].is_object()) document["_meta"] = Json::object();
  edit(document["_meta"]);
  ToolResult rewritten = ToolResult::json_value(std::move(document));
  for (auto& item : result.content)
    if (is_text_item(item)) {
      item = std::move(rewritten.content[0]);
      break;
    }
  result.value = std::move(rewritten.value);
  result.unwritten_tokens = rewritten.unwritten_tokens;
  return true;
}

// Rewrites the envelope block a text result's first text item ends with. false when it has none.
bool edit_text_envelope(ToolResult& result, const std::function<void(Json& meta)>& edit) {
  for (auto& item : result.content) {
    if (!is_text_item(item)) continue;
    auto it = item.find("text");
    if (it == item.end() || !it->is_string()) return false;
    const std::string& text = it->get_ref<const std::string&>();
    const std::size_t start = text.rfind(kMetaStart);
    if (start == std::string::npos) return false;
    const std::size_t json_at = start + kMetaStart.size();
    const std::size_t end = text.find(kMetaEnd, json_at);
    if (end == std::string::npos) return false;
    Json meta;
    try {
      meta = Json::parse(text.substr(json_at, end - json_at));
    } catch (const Json::parse_error&) {
      return false;
    }
    if (!meta.is_object()) return false;
    edit(meta);
    *it = text.substr(0, json_at) + pyjson::dumps_sorted_unicode(meta) + text.substr(end);
    return true;
  }
  return false;
}

// Whether `value` holds `needle` in one of its texts.
bool holds_text(const Json& value, std::string_view needle) {
  if (value.is_string()) return value.get_ref<const std::string&>().find(needle) != std::string::npos;
  if (value.is_structured())
    for (const auto& item : value)
      if (holds_text(item, needle)) return true;
  return false;
}

// Whether the result already tells the assistant `text` (a failure's text may be quoted with its
// kind in parentheses before the last full stop).
bool result_says(const ToolResult& result, std::string_view text) {
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  return holds_text(result.content, text) || (result.value && holds_text(*result.value, text));
}

// A successful result of a call that met a missing library (a library loaded at first use): a
// step that caught the failure as an ordinary one may have left out what needed it, so the
// result names each library it does not name yet and is marked partial. "none" would claim the
// source had nothing; "complete" would claim it was whole. Error results stay as they are.
// true when it had to add anything.
bool say_missing_libraries(ToolResult& result, const std::vector<std::string>& texts) {
  if (result.is_error) return false;
  std::vector<std::string> unsaid;
  for (const std::string& text : texts)
    if (!result_says(result, text)) unsaid.push_back(text);
  if (unsaid.empty()) return false;
  const auto edit = [&unsaid](Json& meta) {
    for (const std::string& text : unsaid) add_warning(meta, text);
    meta["data_completeness"] = "partial";
  };
  if (edit_json_envelope(result, edit) || edit_text_envelope(result, edit)) return true;
  for (const std::string& text : unsaid) result.content.push_back(Json{{"type", "text"}, {"text", "⚠️ " + text}});
  return true;
}

// The result of a call whose deadline stopped some of its pieces: what was done, marked partial,
// naming what is missing so the assistant can ask for just that. nullopt when it cannot be told.
std::optional<ToolResult> partial_result(const ToolResult& result, const CallContext& call) {
  const std::size_t skipped = call.skipped_count();
  if (result.is_error || skipped == 0 || call.cancelled()) return std::nullopt;
  const std::vector<std::string> names = call.skipped_names();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(call.budget()).count();
  std::string note = "제한 시간(" + std::to_string(seconds) + "초) 안에 다 조회하지 못해 " + std::to_string(skipped) +
                     "건이 빠진 부분 결과예요.";
  if (!names.empty()) {
    std::string list;
    for (std::size_t i = 0; i < names.size() && i < 50; ++i) list += (i ? ", " : "") + names[i];
    if (names.size() > 50 || skipped > names.size()) list += " 외";
    note += " 빠진 항목(" + list + ")만 다시 조회해 주세요(전체 목록: _meta.unfinished.items).";
  } else {
    note += " 범위를 줄여 나머지를 다시 조회해 주세요.";
  }
  ToolResult out = result;
  const bool json = edit_json_envelope(out, [&](Json& meta) {
    add_warning(meta, note);
    meta["data_completeness"] = "partial";
    meta["unfinished"] = Json{{"reason", "deadline"}, {"skipped", skipped}, {"items", names}};
  });
  if (!json) out.content.push_back(Json{{"type", "text"}, {"text", "⚠️ " + note}});
  return out;
}

}  // namespace

ToolResult Server::call_tool(const std::string& name, const Json& arguments) {
  const Tool* tool = get_tool(name);
  if (!tool) throw UnknownToolError("Unknown tool: " + name);
  const bool paged = paged_tools_.count(name) > 0;
  // a cursor names the result and the place in it: other arguments, when given, must be the result's own
  if (paged && arguments.is_object())
    if (auto it = arguments.find("cursor"); it != arguments.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      return next_page(name, it->get<std::string>(), arguments);
  const std::optional<Json> widened = widened_parameters(*tool);
  Json checked = validate_arguments(name, widened ? *widened : tool->parameters, arguments);
  if (paged) checked.erase("cursor");
  CallContext* call = current_call();
  for (;;) {
    std::optional<std::size_t> gave;
    try {
      ToolResult result = finish_call(*tool, checked, paged);
      if (!call || !(gave = call->take_gave_way())) return result;
    } catch (...) {
      if (!call || !(gave = call->take_gave_way())) throw;
    }
    // it gave way to older calls waiting for memory: what it read is let go, and it runs again
    // once they have gone on (its place in line kept), unless it stops first
    call->release_kept();
    if (!http::wait_for_body_budget_turn(*gave)) check_current_call();
  }
}

ToolResult Server::finish_call(const Tool& tool, const Json& checked, bool paged) {
  ToolResult result = tool.fn(checked);
  CallContext* call = current_call();
  // the finished result counts against the memory budget until its reply is written, in place
  // of what was kept while it was built (that went into it, or is gone)
  if (call) {
    std::size_t bytes = cache::json_heap_bytes(result.content);
    if (result.value) bytes += cache::json_heap_bytes(*result.value);
    auto counted = http::count_in_body_budget(bytes);
    call->release_kept();
    call->keep_until_answered(std::move(counted));
  }
  // a fan-out stopped by the deadline: what it did goes back, marked partial, before any paging;
  // when none of its pieces was done there is nothing to hand back and the call fails
  if (call && call->cut_short()) {
    if (!result.is_error && !call->cancelled() && call->pieces_done() > 0 &&
        call->pieces_done() == call->pieces_skipped())
      return ToolResult::error(call->stop_message());
    if (auto partial = partial_result(result, *call)) {
      result = std::move(*partial);
      call->set_answered_partially();
    }
  }
  // a library found missing on the way: said in the result, whichever step met it (when the
  // result had to be told, a step took the failure for an ordinary one: worth finding)
  if (call && call->missing_library_notes() > 0 && say_missing_libraries(result, call->missing_libraries()))
    log::warning("tool " + tool.name + " met a missing library its result did not name: marked partial");
  if (paged && estimate_result_tokens(result) > kResultTokenBudget)
    if (auto first = first_page(tool.name, checked, result)) return std::move(*first);
  const auto hint = rest_hints_.find(tool.name);
  return fit_result_to_budget(std::move(result), hint == rest_hints_.end() ? std::string_view() : hint->second);
}

std::size_t Server::kept_page_bytes() const { return pages_->memory_bytes(); }

void Server::sweep_stale_pages() { pages_->sweep_stale_files(); }

void Server::expire_pages() { pages_->expire(); }

// ---------------------------------------------------------------------------------------
// result budget

std::size_t estimate_tokens(std::string_view text) {
  std::size_t ascii = 0;
  std::size_t other = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80)
      ++ascii;
    else if ((byte & 0xC0) != 0x80)  // a lead byte starts one character
      ++other;
  }
  return (ascii + 3) / 4 + other;
}

std::size_t estimate_result_tokens(const ToolResult& result) {
  std::size_t total = 0;
  bool unwritten = result.unwritten_tokens.has_value();
  for (const auto& item : result.content) {
    if (is_text_item(item)) {
      if (auto it = item.find("text"); it != item.end() && it->is_string()) {
        total += estimate_tokens(it->get_ref<const std::string&>());
        continue;
      }
      if (unwritten && !item.contains("text")) {
        total += *result.unwritten_tokens;
        unwritten = false;
        continue;
      }
    }
    total += estimate_tokens(pyjson::dumps_compact(item));
  }
  return total;
}

namespace {

std::string default_rest_hint() { return "조회 범위(종목 수·기간·개수 인자)를 줄여 나눠 받아 주세요"; }

std::string cut_note(std::string_view list, std::size_t total, std::size_t kept, std::string_view hint) {
  return "결과가 응답 한도(약 " + std::to_string(kResultTokenBudget / 1000) + ",000토큰)를 넘어 " + std::string(list) +
         " " + std::to_string(total) + "개 중 앞의 " + std::to_string(kept) + "개만 담았어요. 빠진 " +
         std::to_string(total - kept) + "개는 " + std::string(hint) + ".";
}

// Adds the note to an envelope object: a warning, and the data no longer complete.
void note_in_envelope(Json& meta, const std::string& note) {
  if (!meta.is_object()) return;
  add_warning(meta, note);
  if (meta.value("data_completeness", "") == "complete") meta["data_completeness"] = "partial";
}

std::string dump_like_reply(const Json& value) {
  pyjson::DumpOptions options;
  options.ensure_ascii = false;
  options.allow_nan = false;
  return pyjson::dumps(value, options);
}

// The most rows in [lo, hi] whose text, built by build(rows), fits the budget beside
// `other_tokens`: that count and its text, or nullopt when not even `lo` rows fit.
template <class Build>
std::optional<std::pair<std::size_t, std::string>> most_that_fit(std::size_t lo, std::size_t hi,
                                                                 std::size_t other_tokens, std::size_t budget,
                                                                 Build build) {
  std::optional<std::pair<std::size_t, std::string>> best;
  while (lo <= hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    std::string text = build(mid);
    if (estimate_tokens(text) + other_tokens <= budget) {
      best.emplace(mid, std::move(text));
      lo = mid + 1;
    } else {
      if (mid == 0) break;
      hi = mid - 1;
    }
  }
  return best;
}

// Characters of a value written as a reply writes it, without writing it: ASCII bytes and
// other characters (escapes and number notation approximated).
struct TextSize {
  std::size_t ascii = 0;
  std::size_t other = 0;
  std::size_t tokens() const { return (ascii + 3) / 4 + other; }
};

void count_text(std::string_view text, TextSize& size) {
  size.ascii += 2;  // quotes
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80)
      size.ascii += (byte < 0x20 || c == '"' || c == '\\') ? 2 : 1;
    else if ((byte & 0xC0) != 0x80)
      ++size.other;
  }
}

void count_json(const Json& value, TextSize& size) {
  switch (value.type()) {
    case Json::value_t::object:
      size.ascii += 2;
      for (auto it = value.begin(); it != value.end(); ++it) {
        count_text(it.key(), size);
        size.ascii += 4;  // ": " and ", "
        count_json(it.value(), size);
      }
      return;
    case Json::value_t::array:
      size.ascii += 2;
      for (const auto& item : value) {
        size.ascii += 2;  // ", "
        count_json(item, size);
      }
      return;
    case Json::value_t::string:
      count_text(value.get_ref<const std::string&>(), size);
      return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      size.ascii += value.dump().size();
      return;
    case Json::value_t::boolean:
      size.ascii += value.get<bool>() ? 4 : 5;
      return;
    case Json::value_t::binary:
      if (const auto exact = pyjson::exact_number_text(value)) {
        size.ascii += exact->size();
        return;
      }
      size.ascii += 4;
      return;
    default:
      size.ascii += 4;
      return;
  }
}

std::size_t json_tokens(const Json& value) {
  TextSize size;
  count_json(value, size);
  return size.tokens();
}

// The JSON pointer of the list with the most estimated tokens (the envelope left out).
// `fewest`: the fewest rows a list must have to count.
void find_longest_list(const Json& value, const Json::json_pointer& at, Json::json_pointer& best,
                       std::size_t& best_tokens, std::size_t fewest = 2) {
  if (value.is_array()) {
    const std::size_t tokens = json_tokens(value);
    if (value.size() >= fewest && tokens > best_tokens) {
      best = at;
      best_tokens = tokens;
    }
    for (std::size_t i = 0; i < value.size(); ++i) find_longest_list(value[i], at / i, best, best_tokens, fewest);
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it)
      if (!(at.empty() && it.key() == "_meta"))
        find_longest_list(it.value(), at / it.key(), best, best_tokens, fewest);
  }
}

// Cuts a JSON result's longest list; nullopt when that does not bring it under the budget.
std::optional<std::string> cut_json(const Json& document, std::size_t other_tokens, std::size_t budget,
                                    std::string_view hint) {
  if (!document.is_object()) return std::nullopt;
  Json::json_pointer list;
  std::size_t list_tokens = 0;
  find_longest_list(document, Json::json_pointer(), list, list_tokens);
  if (list_tokens == 0) return std::nullopt;
  const Json& rows = document.at(list);
  const std::size_t total = rows.size();
  const std::string name = "`" + (list.back()) + "` 목록";
  auto build = [&](std::size_t kept) {
    Json out = document;
    Json& cut = out.at(list);
    cut.erase(cut.begin() + static_cast<std::ptrdiff_t>(kept), cut.end());
    const std::string note = cut_note(name, total, kept, hint);
    out["result_cut"] = Json{{"list", list.to_string()}, {"total", total}, {"shown", kept}, {"omitted", total - kept},
                             {"note", note}};
    if (out.contains("_meta")) note_in_envelope(out["_meta"], note);
    return dump_like_reply(out);
  };
  // the most rows that fit
  auto best = most_that_fit(0, total - 1, other_tokens, budget, build);
  if (!best) return std::nullopt;
  return std::move(best->second);
}

// Cuts the body lines of a text result (its envelope block kept, with the note added).
std::optional<std::string> cut_text(const std::string& text, std::size_t other_tokens, std::size_t budget,
                                    std::string_view hint) {
  std::string body = text;
  std::optional<Json> meta;
  if (auto start = text.rfind(kMetaStart); start != std::string::npos) {
    const std::size_t json_at = start + kMetaStart.size();
    const std::size_t end = text.find(kMetaEnd, json_at);
    if (end != std::string::npos) {
      try {
        meta = Json::parse(text.substr(json_at, end - json_at));
        body = text.substr(0, start);
      } catch (const Json::parse_error&) {
        meta.reset();
      }
    }
  }
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at <= body.size();) {
    std::size_t lf = body.find('\n', at);
    if (lf == std::string::npos) lf = body.size();
    lines.emplace_back(body.data() + at, lf - at);
    at = lf + 1;
  }
  const std::size_t total = lines.size();
  auto build = [&](std::size_t kept) {
    const std::string note = cut_note("본문 줄", total, kept, hint);
    std::string out;
    for (std::size_t i = 0; i < kept; ++i) out.append(lines[i]).push_back('\n');
    out += "(" + note + ")";
    if (meta) {
      Json m = *meta;
      note_in_envelope(m, note);
      out += std::string(kMetaStart) + pyjson::dumps_sorted_unicode(m) + std::string(kMetaEnd);
    }
    return out;
  };
  auto best = most_that_fit(0, total, other_tokens, budget, build);
  if (!best || best->first == 0) return std::nullopt;  // not even one line fits: nothing useful is left
  return std::move(best->second);
}

}  // namespace

namespace {

std::size_t chars_of(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// `value` with every text longer than `limit` characters cut to that many and an ellipsis; the
// places cut are added to `cut` (a JSON pointer each).
Json shorten_texts(const Json& value, std::size_t limit, const Json::json_pointer& at, std::vector<std::string>& cut) {
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (chars_of(text) <= limit) return value;
    std::size_t end = 0;
    for (std::size_t seen = 0; end < text.size(); ++end)
      if ((static_cast<unsigned char>(text[end]) & 0xC0) != 0x80 && seen++ == limit) break;
    cut.push_back(at.to_string());
    return text.substr(0, end) + "…";
  }
  Json out = value;
  if (value.is_object()) {
    for (auto it = out.begin(); it != out.end(); ++it) it.value() = shorten_texts(it.value(), limit, at / it.key(), cut);
  } else if (value.is_array()) {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = shorten_texts(out[i], limit, at / i, cut);
  }
  return out;
}

std::size_t longest_text(const Json& value) {
  if (value.is_string()) return chars_of(value.get_ref<const std::string&>());
  std::size_t most = 0;
  if (value.is_structured())
    for (const auto& item : value) most = std::max(most, longest_text(item));
  return most;
}

// The page of the list from row `offset` with as many rows as fit. `rows` holds the rows from
// index `first` on (not always to the end), `total` counts the whole list. A page always carries
// its first row: one alone over the budget has its long texts shortened, saying so, or is left
// out, saying so; the cursor goes on past it either way.
std::string page_text(const Json& document, const Json::json_pointer& list, const Json& rows, std::size_t first,
                      std::size_t total, std::size_t offset, const std::string& id, std::size_t other_tokens,
                      std::size_t& shown) {
  const std::string name = "`" + list.back() + "` 목록 " + std::to_string(total) + "개를";
  const Json& head = rows[offset - first];
  // count: rows from `offset`; `replaced`: stands in for the first row (nullptr: as it is);
  // `left_out`: the first row is not shown; `extra`: a note on the first row
  auto build = [&](std::size_t count, const Json* replaced, bool left_out, const std::string& extra) {
    Json out = document;
    Json& slice = out.at(list);
    slice = Json::array();
    for (std::size_t i = offset; i < offset + count; ++i) {
      if (i == offset && left_out) continue;
      slice.push_back(i == offset && replaced ? *replaced : rows[i - first]);
    }
    const std::size_t end = offset + count;
    const bool more = end < total;
    const std::string range = std::to_string(offset + 1) + "~" + std::to_string(end) + "번째";
    std::string note = "결과가 응답 한도(약 " + std::to_string(kResultTokenBudget / 1000) + ",000토큰)를 넘어 " + name;
    if (more)
      note += " 나눠 보내요. 이번 쪽은 " + range + "이고, 나머지 " + std::to_string(total - end) + "개는 " +
              std::string(kPagedHint) + ".";
    else
      note += " 나눠 보냈어요. 이번 쪽이 마지막 쪽(" + range + ")이에요.";
    if (!extra.empty()) note += " " + extra;
    // the tool's own fields (`has_next` of its next `page`, `has_more`, …) keep their meaning;
    // the rows of this result left to come are told by `next_cursor` and `paging` alone
    out["next_cursor"] = more ? Json(id + ":" + std::to_string(end)) : Json(nullptr);
    out["paging"] = Json{{"list", list.to_string()}, {"total", total}, {"from", offset + 1}, {"to", end},
                         {"has_next", more}, {"note", note}};
    if (out.contains("_meta") && out["_meta"].is_object()) {
      Json& meta = out["_meta"];
      note_in_envelope(meta, note);
      if (!meta.contains("coverage") || meta["coverage"].is_null())
        meta["coverage"] = Json{{"reason", "pagination"}, {"coverage_complete", false}, {"total", total},
                                {"from", offset + 1}, {"to", end}};
    }
    return dump_like_reply(out);
  };
  auto plain = [&](std::size_t count) { return build(count, nullptr, false, ""); };
  // the rows' own tokens bound the search, so no page build copies far more rows than fit
  std::size_t bound = 0;
  for (std::size_t tokens = other_tokens; offset + bound < total && offset + bound < first + rows.size(); ++bound) {
    tokens += json_tokens(rows[offset + bound - first]);
    if (tokens > kResultTokenBudget) break;
  }
  if (auto best = most_that_fit(1, std::max<std::size_t>(bound, 1), other_tokens, kResultTokenBudget, plain)) {
    shown = best->first;
    return std::move(best->second);
  }
  // the first row alone is over the budget: its texts as long as fit, beside no other row
  shown = 1;
  const std::string row_name = "`" + list.back() + "` 목록의 " + std::to_string(offset + 1) + "번째 행";
  std::optional<std::pair<std::size_t, std::string>> fitted;
  for (std::size_t lo = 0, hi = longest_text(head); lo <= hi;) {
    const std::size_t limit = lo + (hi - lo) / 2;
    std::vector<std::string> places;
    const Json shorter = shorten_texts(head, limit, Json::json_pointer(), places);
    if (places.size() > 5) {
      const std::size_t more = places.size() - 5;
      places.resize(5);
      places.back() += " 외 " + std::to_string(more) + "곳";
    }
    const std::string extra = row_name + "은 혼자서도 응답 한도를 넘어 긴 글자 값(" + pytext::join(places, ", ") +
                              ")을 앞의 " + std::to_string(limit) + "자까지만 담았어요(잘린 곳은 …로 끝나요).";
    std::string text = build(1, &shorter, false, extra);
    if (estimate_tokens(text) + other_tokens <= kResultTokenBudget) {
      fitted.emplace(limit, std::move(text));
      lo = limit + 1;
    } else {
      if (limit == 0) break;
      hi = limit - 1;
    }
  }
  if (fitted) return std::move(fitted->second);
  return build(1, nullptr, true,
               row_name + "은 글자를 줄여도 응답 한도를 넘어 이 쪽에서 뺐어요. 조회 범위를 좁혀 따로 조회해 주세요.");
}

// An argument given beside a cursor that differs from the result's own (its stored arguments,
// defaults filled in): the Korean refusal naming it, nullopt when every argument agrees. A value
// is compared as the call would have read it (3.0 is 3); a null where the argument takes no
// null stands for "not given".
std::optional<std::string> cursor_argument_clash(const std::string& tool, const Json& given, const Json& own,
                                                 const Json& parameters) {
  Json loose = parameters;
  if (loose.is_object()) loose.erase("required");
  for (auto it = given.begin(); it != given.end(); ++it) {
    if (it.key() == "cursor") continue;
    Json value = it.value();
    bool readable = true;
    try {
      value = validate_arguments(tool, loose, Json{{it.key(), it.value()}}).at(it.key());
    } catch (const ToolError&) {
      readable = false;
    }
    if (!readable && value.is_null()) continue;
    const auto o = own.find(it.key());
    if (readable && o != own.end() && *o == value) continue;
    auto shown = [](const Json& v) {
      std::string text = v.dump(-1, ' ', false, Json::error_handler_t::replace);
      return text.size() > 60 ? text.substr(0, 60) + "…" : text;
    };
    return "cursor는 앞 결과의 다음 쪽을 받는 값이라 다른 조회 조건과 함께 쓸 수 없어요: " + it.key() + "(받은 값 " +
           shown(it.value()) + ", 그 결과의 값 " + (o == own.end() ? std::string("없음") : shown(*o)) +
           "). 새 조건으로 조회하려면 cursor 없이 불러 주세요.";
  }
  return std::nullopt;
}

}  // namespace

std::optional<ToolResult> Server::first_page(const std::string& tool, const Json& arguments, ToolResult& whole) {
  if (whole.is_error || whole.content.empty()) return std::nullopt;
  // the notices beside the data
  std::size_t other = 0;
  {
    ToolResult beside;
    bool data_seen = false;
    for (const auto& item : whole.content) {
      if (!data_seen && is_text_item(item)) {
        data_seen = true;
        continue;
      }
      beside.content.push_back(item);
    }
    other = estimate_result_tokens(beside);
  }
  // a list of one row pages too: that row is shortened rather than the whole result refused
  Json::json_pointer list;
  std::size_t list_tokens = 0;
  Json document;
  if (whole.value) {
    // the value the tool built: no text to read back, and no copy when nothing else holds it
    if (!whole.value->is_object()) return std::nullopt;
    find_longest_list(*whole.value, Json::json_pointer(), list, list_tokens, 1);
    if (list_tokens == 0) return std::nullopt;  // left whole: the result is still written from it
    if (whole.value.use_count() == 1) {
      std::atomic_thread_fence(std::memory_order_acquire);  // after what a holder that let go read
      document = std::move(*whole.value);
    } else
      document = *whole.value;
    whole.value.reset();
  } else {
    try {
      document = pyjson::parse_keeping_numbers(whole.first_text());
    } catch (const Json::parse_error&) {
      return std::nullopt;
    }
    if (!document.is_object()) return std::nullopt;
    find_longest_list(document, Json::json_pointer(), list, list_tokens, 1);
    if (list_tokens == 0) return std::nullopt;
  }
  Pages::Entry entry;
  entry.tool = tool;
  entry.arguments = arguments;
  entry.list = list;
  entry.rows = std::move(document.at(list));
  document.at(list) = Json::array();
  entry.document = std::move(document);
  std::size_t shown = 0;
  ToolResult page = whole;
  page.value.reset();
  page.unwritten_tokens.reset();
  // the page is built before the entry is kept (and may go to disk): the id takes a stand-in's place
  const std::string stand_in(12, '0');
  std::string text =
      page_text(entry.document, entry.list, entry.rows, 0, entry.rows.size(), 0, stand_in, other, shown);
  const std::string id = pages_->keep(std::move(entry));
  if (auto key = text.find("\"next_cursor\""); key != std::string::npos)
    if (auto at = text.find("\"" + stand_in + ":", key); at != std::string::npos) text.replace(at + 1, id.size(), id);
  for (auto& item : page.content)
    if (item.is_object() && item.value("type", "") == "text") {
      item["text"] = std::move(text);
      break;
    }
  return fit_result_to_budget(std::move(page), kPagedHint);
}

ToolResult Server::next_page(const std::string& tool, const std::string& cursor, const Json& arguments) {
  const auto colon = cursor.find(':');
  std::variant<std::shared_ptr<const Pages::Entry>, Pages::Missing> found = Pages::Missing::Unknown;
  std::size_t offset = 0;
  if (colon != std::string::npos && colon + 1 < cursor.size() && cursor.size() - colon <= 10 &&
      cursor.find_first_not_of("0123456789", colon + 1) == std::string::npos) {
    offset = std::stoul(cursor.substr(colon + 1));
    found = pages_->find(cursor.substr(0, colon), offset);
  }
  const std::string shown = cursor.substr(0, 40) + (cursor.size() > 40 ? "…" : "");
  auto* entry = std::get_if<std::shared_ptr<const Pages::Entry>>(&found);
  if (!entry || (*entry)->tool != tool || offset == 0 || offset >= (*entry)->total) {
    const auto* missing = std::get_if<Pages::Missing>(&found);
    if (missing && *missing == Pages::Missing::Expired)
      throw ToolError("cursor 값(" + shown + ")의 결과는 기한(30분)이 지나 지워졌어요. cursor 없이 다시 조회해 주세요.");
    if (missing && *missing == Pages::Missing::FileGone)
      throw ToolError("cursor 값(" + shown + ")의 결과 파일을 찾을 수 없어요(보관 폴더에서 지워졌어요). cursor 없이 다시 조회해 주세요.");
    if (missing && *missing == Pages::Missing::OutOfSpace)
      throw ToolError("cursor 값(" + shown +
                      ")의 결과는 보관 공간이 모자라 먼저 지워졌어요. cursor 없이 다시 조회해 주세요.");
    throw ToolError("cursor 값(" + shown + ")은 이 도구의 이어 받을 결과가 아니에요. cursor 없이 다시 조회해 주세요.");
  }
  if (const Tool* t = get_tool(tool)) {
    const std::optional<Json> widened = widened_parameters(*t);
    if (auto clash = cursor_argument_clash(tool, arguments, (*entry)->arguments, widened ? *widened : t->parameters))
      throw ToolError(*clash);
  }
  std::size_t count = 0;
  const Pages::Entry& e = **entry;
  ToolResult page = ToolResult::text(
      page_text(e.document, e.list, e.rows, e.first, e.total, offset, cursor.substr(0, colon), 0, count));
  return fit_result_to_budget(std::move(page), kPagedHint);
}

ToolResult fit_result_to_budget(ToolResult result, std::string_view how_to_get_rest, std::size_t budget) {
  result.write_text();
  const std::size_t tokens = estimate_result_tokens(result);
  if (tokens <= budget) return result;
  const std::string hint = how_to_get_rest.empty() ? default_rest_hint() : std::string(how_to_get_rest);
  // the first text item carries the data; the others (notices) stay as they are
  Json* main = nullptr;
  for (auto& item : result.content)
    if (item.is_object() && item.value("type", "") == "text" && item.contains("text") && item["text"].is_string()) {
      main = &item;
      break;
    }
  if (main) {
    const std::string& text = (*main)["text"].get_ref<const std::string&>();
    const std::size_t other = tokens - estimate_tokens(text);
    std::optional<std::string> cut;
    if (!result.is_error) {
      Json document;
      bool parsed = false;
      try {
        document = pyjson::parse_keeping_numbers(text);
        parsed = true;
      } catch (const Json::parse_error&) {
      }
      cut = parsed ? cut_json(document, other, budget, hint) : cut_text(text, other, budget, hint);
    }
    if (cut) {
      (*main)["text"] = std::move(*cut);
      log::warning("a result over the budget (" + std::to_string(tokens) + " tokens) was cut");
      return result;
    }
  }
  return ToolResult::error("결과가 너무 커서(약 " + std::to_string(tokens) + "토큰) 보낼 수 없어요. " + hint + ".");
}

}  // namespace priceloom::mcp
