/*
 * Tells the user that a newer version of a package is out and carries such notices inside tool
 * results. Bulletin::update_notice takes the latest version from a cache file in the home folder,
 * else from the package index, and compares it with the current one through version_key. A
 * Bulletin remembers under its mutex which packages have had their notice, and the free
 * update_notice shares one Bulletin across the process. deliver cleans the notices with
 * notice_lines and puts them under "_meta" of a JSON object or at the end of a text. A failed
 * look-up gives no notice, not an error.
 */
#include "housekeeping/bulletin.h"

#include <algorithm>
#include <charconv>
#include <memory>

#include "housekeeping/notice_cache.h"
#include "housekeeping/versions.h"
#include "platform/files.h"
#include "platform/pyjson.h"
#include "platform/pytext.h"
#include "platform/settings.h"

namespace priceloom::housekeeping::bulletin {

// Trailing slashes are dropped because fetch_latest joins the parts with its own "/".
Options default_options() {
  Options o;
  o.index_base = settings::endpoint("PACKAGE_INDEX", "");
  while (!o.index_base.empty() && o.index_base.back() == '/') o.index_base.pop_back();
  return o;
}

Bulletin::Bulletin(Options options) : options_(std::move(options)) {}

const Clock& Bulletin::clock() const { return options_.clock ? *options_.clock : priceloom::clock(); }

std::string Bulletin::update_notice(std::string_view label, std::string_view package, std::string_view current_in,
                                    const std::filesystem::path& home) {
  // without the package index's address the notice is off: no cache is read either
  if (options_.index_base.empty()) return "";
  try {
    auto env = options_.env ? options_.env : [](std::string_view n) { return settings::env(n); };
    // Only the exact value "1" forces. Forcing passes over both the already-issued check and the
    // version comparison, but a latest version must still come from the cache or the index.
    const bool forcing = env("HARBORLINE_FORCE_UPDATE_NOTICE") == std::optional<std::string>("1");
    std::string current(current_in);
    if (auto v = env("HARBORLINE_TEST_CURRENT_VERSION"); v && !v->empty()) current = *v;
    {
      // The lock is released before the file and network work below, so a slow index does not hold
      // up other callers.
      std::lock_guard lock(mu_);
      if (auto it = issued_.find(package); it != issued_.end() && it->second && !forcing) return "";
    }
    const auto cache = home / "update_notice.json";
    auto latest = cached_latest(cache);
    if (!latest) {
      latest = fetch_latest(package);
      if (!latest) return "";
      // Recorded only after a successful fetch: a failed one leaves the cache as it was, and the
      // next call asks the index again.
      Json record = Json::object();
      record["checked_at"] = notice_cache::local_stamp(clock());
      record["latest"] = *latest;
      notice_cache::write_quietly(cache, pyjson::dumps(record));
    }
    if (!forcing && !newer(*latest, current)) return "";
    {
      // The mark is set only when a notice really goes out; a package found up to date stays
      // unmarked and is checked again at the next call.
      std::lock_guard lock(mu_);
      issued_[std::string(package)] = true;
    }
    return std::string(label) + " 새 버전(v" + *latest +
           ")이 나왔어요. Harborline Manager에서 상단 [전체 업데이트]를 눌러 주세요 (지금 v" + current + ")";
  } catch (const std::exception&) {
    return "";
  }
}

// A missing, malformed or stale record all come back as nullopt, which sends update_notice on to
// the index.
std::optional<std::string> Bulletin::cached_latest(const std::filesystem::path& cache) const {
  try {
    // written by rename, never a link
    auto bytes = files::read_file(cache, {1024 * 1024, false});
    if (!bytes) return std::nullopt;
    Json record = pyjson::loads(*bytes);
    if (!record.is_object() || !record.contains("checked_at") || !record["checked_at"].is_string()) return std::nullopt;
    auto checked = notice_cache::parse_local_stamp(record["checked_at"].get<std::string>());
    if (!checked || !notice_cache::fresh(*checked, clock())) return std::nullopt;
    const Json latest = record.contains("latest") ? record["latest"] : Json();
    if (!pytext::truthy(latest)) return std::nullopt;
    std::string text = pytext::py_str(latest);
    // the line is copied by the assistant word for word: only a plain version text is shown
    if (!looks_like_published_version(text)) return std::nullopt;
    return text;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> Bulletin::fetch_latest(std::string_view package) const {
  if (options_.index_base.empty()) return std::nullopt;
  try {
    http::Transport& transport = options_.transport ? *options_.transport : http::transport();
    const auto url = options_.index_base + "/" + http::path_segment(package) + "/json";
    const http::Response response = transport.send(notice_cache::lookup_request(url));
    if (response.status_code != 200) return std::nullopt;
    Json body = pyjson::loads(response.content);
    if (!body.is_object()) return std::nullopt;
    Json info = body.contains("info") ? body["info"] : Json();
    // A missing or empty "info" becomes an empty object and ends at the version check below; any
    // other value that is not an object is refused here.
    if (!pytext::truthy(info)) info = Json::object();
    if (!info.is_object()) return std::nullopt;
    const Json version = info.contains("version") ? info["version"] : Json();
    if (!pytext::truthy(version)) return std::nullopt;
    std::string text = pytext::py_str(version);
    // The same test as in cached_latest, so a version stored in the cache is one that the next
    // read accepts.
    if (!looks_like_published_version(text)) return std::nullopt;
    return text;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

namespace {
std::mutex g_process_mu;
std::shared_ptr<Bulletin> g_process_bulletin;
}  // namespace

std::string update_notice(std::string_view label, std::string_view package, std::string_view current,
                          const std::filesystem::path& home) {
  // The copied pointer keeps the Bulletin alive for this call even if reset_process_bulletin drops
  // the shared one meanwhile; g_process_mu guards the pointer, not the look-up.
  std::shared_ptr<Bulletin> bulletin;
  {
    std::lock_guard lock(g_process_mu);
    if (!g_process_bulletin) g_process_bulletin = std::make_shared<Bulletin>(default_options());
    bulletin = g_process_bulletin;
  }
  return bulletin->update_notice(label, package, current, home);
}

namespace testing {
void reset_process_bulletin() {
  std::lock_guard lock(g_process_mu);
  g_process_bulletin.reset();
}
}  // namespace testing

std::vector<std::string> notice_lines(const std::vector<std::string>& notices) {
  std::vector<std::string> lines;
  for (const auto& notice : notices) {
    std::string line = pytext::join(pytext::split(notice), " ");
    if (!line.empty()) lines.push_back(std::move(line));
  }
  return lines;
}

void attach_to_meta(Json& result, const std::vector<std::string>& lines) {
  if (lines.empty() || !result.is_object()) return;
  // Other members of an existing "_meta" object are kept; only the two notice members are set.
  if (!result.contains("_meta") || !result["_meta"].is_object()) result["_meta"] = Json::object();
  Json& meta = result["_meta"];
  meta["user_notice"] = std::string(PREFIX) + pytext::join(lines, " / ");
  meta["user_notice_rule"] = std::string(RELAY_RULE);
}

std::string deliver(std::string_view result, const std::vector<std::string>& notices) {
  const std::vector<std::string> lines = notice_lines(notices);
  if (lines.empty()) return std::string(result);

  // A text that opens like an object but does not parse is returned untouched, since closing lines
  // added to it would damage it further.
  if (pytext::starts_with(pytext::lstrip(result), "{")) {
    Json doc;
    try {
      doc = pyjson::loads(result);
    } catch (const std::exception&) {
      return std::string(result);
    }
    if (!doc.is_object()) return std::string(result);
    attach_to_meta(doc, lines);
    pyjson::DumpOptions compact;
    compact.ensure_ascii = false;
    compact.item_separator = ",";
    compact.key_separator = ":";
    return pyjson::dumps(doc, compact);
  }
  std::string out(result);
  // Each line becomes a paragraph of its own, while the rule follows once, in parentheses, after
  // the last.
  for (const auto& line : lines) out += "\n\n" + std::string(PREFIX) + line;
  out += "\n(" + std::string(RELAY_RULE) + ")";
  return out;
}

// Every non-digit separates: "v1.10.2" gives {1, 10, 2}, and "1.2.3.4.5" gives {1, 2, 3, 4}
// because reading stops at four. A run that overflows 64 bits voids the whole key.
std::optional<std::vector<std::uint64_t>> version_key(std::string_view v) {
  std::vector<std::uint64_t> key;
  std::size_t i = 0;
  while (i < v.size() && key.size() < 4) {
    if (v[i] < '0' || v[i] > '9') {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < v.size() && v[j] >= '0' && v[j] <= '9') ++j;
    std::uint64_t n = 0;
    auto [ptr, ec] = std::from_chars(v.data() + i, v.data() + j, n);
    if (ec != std::errc()) return std::nullopt;  // too long to be a version number
    key.push_back(n);
    i = j;
  }
  if (key.empty()) return std::nullopt;
  return key;
}

// Compares number by number, not as text: for "1.10.0" against "1.9.3", {1, 9, 3} sorts before {1,
// 10, 0}, so the answer is true. If either text has no key the answer is false and no notice
// follows.
bool newer(std::string_view latest, std::string_view current) {
  auto a = version_key(latest);
  auto b = version_key(current);
  if (!a || !b) return false;
  return std::lexicographical_compare(b->begin(), b->end(), a->begin(), a->end());
}

}  // namespace priceloom::housekeeping::bulletin
