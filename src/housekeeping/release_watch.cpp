#include "housekeeping/release_watch.h"

#include <algorithm>
#include <charconv>
#include <mutex>

#include "housekeeping/notice_cache.h"
#include "housekeeping/versions.h"
#include "platform/call_context.h"
#include "platform/files.h"
#include "platform/parallel.h"
#include "platform/pyjson.h"
#include "platform/pytext.h"
#include "platform/regex.h"
#include "platform/settings.h"

namespace priceloom::housekeeping::release_watch {

namespace {

std::string without_trailing_slash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// A status-200 JSON object, nullopt for another status; throws for a body that is not an object.
std::optional<Json> object_body(const Outcome<http::Response>& outcome) {
  if (!outcome.ok() || outcome.value->status_code != 200) return std::nullopt;
  Json body = pyjson::loads(outcome.value->content);
  if (!body.is_object()) throw InvalidValueError("not a JSON object");
  return body;
}

// The notes of the latest-release answer, only what a notice can show of them (kept so, in
// memory and in the cache file). A document that cannot be read for notes (not JSON, bytes that
// are not UTF-8, a `body` that is not text) has none, as an answer other than 200 has none: the
// notice goes out without them, and the check is done like any other.
std::string release_notes(const Outcome<http::Response>& outcome) {
  try {
    const auto release = object_body(outcome);
    if (!release) return "";
    const auto body = release->find("body");
    if (body == release->end() || !body->is_string()) return "";
    return shown_notes(body->get_ref<const std::string&>());
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace

Options default_options() {
  Options o;
  try {
    // beside the product's other files, so a home of its own (tests, a second set-up) leaves
    // nothing in ~/.priceloom
    o.cache_file = files::product_home() / "update_check.json";
  } catch (const std::exception&) {
    // no home folder: no cache, every process looks up again
  }
  if (auto base = without_trailing_slash(settings::endpoint("PACKAGE_INDEX", "")); !base.empty()) {
    o.index_url = base + "/" + http::path_segment(kPackageName) + "/json";
    o.index_name = http::url_host(base);
  }
  if (auto base = without_trailing_slash(settings::endpoint("RELEASES", "")); !base.empty()) {
    o.releases_url = base + "/releases/latest";
  }
  o.current_version = std::string(settings::product_version());
  return o;
}

ReleaseWatch::ReleaseWatch(Options options) : options_(std::move(options)) {
  if (options_.index_name.empty()) options_.index_name = "package index";
}

const Clock& ReleaseWatch::clock() const { return options_.clock ? *options_.clock : priceloom::clock(); }

std::string ReleaseWatch::get_update_notice() {
  try {
    return notice();
  } catch (const std::exception&) {
    return "";
  }
}

std::string ReleaseWatch::notice() {
  // without the package index's address the notice is off: no cache is read either
  if (options_.index_url.empty()) return "";
  auto env = options_.env ? options_.env : [](std::string_view n) { return settings::env(n); };
  const bool forcing = env("PRICELOOM_FORCE_UPDATE_NOTICE") == std::optional<std::string>("1");
  if (notice_issued_ && !forcing) return "";

  auto found = load_cache();
  if (!found) {
    found = fetch_latest();
    if (!found) return "";  // not a completed check: the next call looks up again
    save_cache(*found);
  }
  const std::string& current = options_.current_version;
  if (!forcing && !version_gt(found->latest, current)) {
    notice_issued_ = true;
    return "";
  }
  notice_issued_ = true;
  return format_notice(found->latest, current, found->notes, forcing, options_.index_name);
}

std::optional<ReleaseWatch::Cached> ReleaseWatch::load_cache() const {
  try {
    if (options_.cache_file.empty()) return std::nullopt;
    // written by rename, never a link
    auto bytes = files::read_file(options_.cache_file, {1024 * 1024, false});
    if (!bytes) return std::nullopt;
    Json record = pyjson::loads(*bytes);
    if (!record.is_object() || !record.contains("checked_at") || !record["checked_at"].is_string()) return std::nullopt;
    auto checked = notice_cache::parse_local_stamp(record["checked_at"].get<std::string>());
    if (!checked || !notice_cache::fresh(*checked, clock())) return std::nullopt;
    // a version text that does not look like one is never shown, hand-edited or not
    const Json& latest = record.contains("latest_version") ? record["latest_version"] : Json();
    if (!latest.is_string() || !looks_like_published_version(latest.get<std::string>())) return std::nullopt;
    Cached out{latest.get<std::string>(), ""};
    if (record.contains("release_notes") && !record["release_notes"].is_null()) {
      if (!record["release_notes"].is_string()) return std::nullopt;
      out.notes = shown_notes(record["release_notes"].get_ref<const std::string&>());
    }
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void ReleaseWatch::save_cache(const Cached& found) const {
  try {
    if (options_.cache_file.empty()) return;
    Json record = Json::object();
    record["checked_at"] = notice_cache::local_stamp(clock());
    record["latest_version"] = found.latest;
    record["release_notes"] = found.notes;
    pyjson::DumpOptions dump;
    dump.ensure_ascii = false;
    notice_cache::write_quietly(options_.cache_file, pyjson::dumps(record, dump));
  } catch (const std::exception&) {
  }
}

std::optional<ReleaseWatch::Cached> ReleaseWatch::fetch_latest() const {
  if (options_.index_url.empty()) return std::nullopt;
  try {
    http::Transport& transport = options_.transport ? *options_.transport : http::transport();
    const std::vector<int> which{0, 1};  // the package index, the latest release
    auto outcomes = parallel_map(
        which,
        [&](int i) -> http::Response {
          const std::string& url = i == 0 ? options_.index_url : options_.releases_url;
          if (url.empty()) throw InvalidValueError("no address");
          http::Request request = notice_cache::lookup_request(url);
          if (i == 1) request.max_body_bytes = kMaxReleaseBytes;
          return transport.send(request);
        },
        2);

    std::string latest;
    if (auto index = object_body(outcomes[0])) {
      Json info = index->contains("info") ? (*index)["info"] : Json();
      if (info.is_null()) info = Json::object();
      if (!info.is_object()) return std::nullopt;
      if (info.contains("version") && !info["version"].is_null()) {
        if (!info["version"].is_string()) return std::nullopt;
        latest = info["version"].get<std::string>();
      }
    }
    // cut off by the process's end: no finding at all (no notes is a finding, and is cached)
    if (const CallContext* call = current_call(); call && call->stopped()) return std::nullopt;
    const std::string notes = release_notes(outcomes[1]);
    // the version goes into the notice word for word: only a plain version text is taken
    if (latest.empty() || !looks_like_published_version(latest)) return std::nullopt;
    return Cached{latest, notes};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

namespace {
std::mutex g_process_mu;
std::shared_ptr<ReleaseWatch> g_process_watch;
}  // namespace

std::string get_update_notice() {
  std::shared_ptr<ReleaseWatch> watch;
  {
    std::lock_guard lock(g_process_mu);
    if (!g_process_watch) g_process_watch = std::make_shared<ReleaseWatch>(default_options());
    watch = g_process_watch;
  }
  return watch->get_update_notice();
}

namespace testing {
void reset_process_watch() {
  std::lock_guard lock(g_process_mu);
  g_process_watch.reset();
}
}  // namespace testing

std::optional<std::vector<std::uint64_t>> version_key(std::string_view v) {
  static const Regex re(R"([vV]?([0-9]+(?:\.[0-9]+)*))");
  const std::string text = pytext::strip(v);
  auto m = re.fullmatch(text);
  if (!m) return std::nullopt;
  std::vector<std::uint64_t> key;
  for (const auto& part : pytext::split(m->str(1), ".")) {
    std::uint64_t n = 0;
    auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    if (ec != std::errc() || ptr != part.data() + part.size()) return std::nullopt;
    key.push_back(n);
  }
  while (!key.empty() && key.back() == 0) key.pop_back();
  return key;
}

bool version_gt(std::string_view latest, std::string_view current) {
  if (auto order = compare_package_versions(latest, current)) return *order > 0;
  auto a = version_key(latest);
  auto b = version_key(current);
  if (!a || !b) return false;
  return std::lexicographical_compare(b->begin(), b->end(), a->begin(), a->end());
}

std::string shown_notes(std::string_view notes) {
  std::string out;
  std::size_t lines = 0;
  for (std::size_t at = 0; at < notes.size() && lines <= kMaxNoteLines;) {
    std::size_t end = notes.find('\n', at);
    if (end == std::string_view::npos) end = notes.size();
    const std::string_view line = notes.substr(at, end - at);
    at = end + 1;
    // a blank line is never shown; looked at without copying it, however long it is
    bool blank = true;
    for (std::size_t i = 0; i < line.size() && blank;) {
      const auto c = pytext::decode_utf8(line, i);
      blank = pytext::is_space(c.code);
      i += c.length;
    }
    if (blank) continue;
    if (lines++) out += '\n';
    std::size_t cut = 0, chars = 0;
    while (cut < line.size() && chars < kMaxNoteLineChars) {
      cut += pytext::decode_utf8(line, cut).length;
      ++chars;
    }
    out.append(line.substr(0, cut));
    if (cut < line.size()) out += "…";
  }
  return out;
}

std::string format_notice(std::string_view latest, std::string_view current, std::string_view notes, bool test_mode,
                          std::string_view index_name) {
  std::vector<std::string> kept;
  for (auto& line : pytext::split(pytext::strip(shown_notes(notes)), "\n")) {
    if (pytext::strip(line).empty()) continue;
    if (kept.size() == kMaxNoteLines) break;
    kept.push_back(line);
  }
  const std::string block = kept.empty() ? "(릴리즈 노트 없음)" : pytext::join(kept, "\n");
  const std::string lat(latest), cur(current);
  std::vector<std::string> lines;
  if (!test_mode) {
    lines = {"---",
             "ℹ️ PriceLoom 업데이트 정보",
             "새 버전: v" + lat + " (현재 v" + cur + ")",
             "업데이트: Harborline Manager를 열고 상단 [전체 업데이트]를 눌러 주세요.",
             "",
             "주요 변경:",
             block};
  } else {
    lines = {"---",
             "ℹ️ PriceLoom 업데이트 알림 테스트 (TEST MODE)",
             "현재 설치: v" + cur + " / " + std::string(index_name) + " 최신: v" + lat,
             "개발 모드 강제 표시. 실제 릴리즈 시 아래와 같은 형태로 노출돼요.",
             "",
             "새 버전: v" + lat,
             "업데이트: Harborline Manager를 열고 상단 [전체 업데이트]를 눌러 주세요.",
             "주요 변경:",
             block};
  }
  return "\n\n" + pytext::join(lines, "\n");
}

}  // namespace priceloom::housekeeping::release_watch
