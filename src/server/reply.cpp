#include "server/reply.h"

#include "housekeeping/bulletin.h"
#include "housekeeping/release_watch.h"
#include <condition_variable>
#include <mutex>

#include "platform/background.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/parallel.h"
#include "platform/settings.h"

namespace priceloom::server {

namespace {

namespace bulletin = housekeeping::bulletin;
namespace release_watch = housekeeping::release_watch;

// The new-version notices a result carries: the product's own notice with release notes (once
// per process) and the suite's line (until it has been given). A notice never fails a call.
struct Notices {
  std::string product;
  std::vector<std::string> suite_lines;
};

Notices look_up_notices() {
  // both look-ups at once: during an outage a check takes one time-out, not two. They run on a
  // background task, under its context: no call's progress or deadline, and cut off when the
  // process ends.
  const std::vector<int> which{0, 1};
  const auto found = parallel_map(
      which,
      [](int i) -> std::string {
        if (i == 0) return release_watch::get_update_notice();
        return bulletin::update_notice(LOOM, release_watch::kPackageName, settings::product_version(),
                                       files::product_home());
      },
      2);
  Notices n;
  if (found[0].ok()) n.product = *found[0].value;
  if (found[1].ok()) n.suite_lines = bulletin::notice_lines({*found[1].value});
  return n;
}

// The look-ups run as background work, so a slow or hung package index never delays a result:
// a result carries what the last finished check found, and starts the next check when none is
// running. Each notice found is handed out once. At the process's end the check under way is
// stopped with the rest of the background work.
class NoticeChecks {
 public:
  Notices take() {
    std::unique_lock lock(mu_);
    // Forced notices (testing) are on every result, the first one too: the result waits for a
    // check (the one under way, or one started now). Otherwise a result never waits.
    if (forced() && notices_on()) {
      if (found_.product.empty() && found_.suite_lines.empty()) start_locked();
      idle_.wait(lock, [&] { return !running_; });
    }
    Notices found = std::move(found_);
    found_ = Notices{};
    start_locked();
    return found;
  }

  // A check starts now, when none is running (the server's first moments: an early result can carry it).
  void start() {
    std::lock_guard lock(mu_);
    start_locked();
  }

  // without the package index both notices are off: no thread for them
  static bool notices_on() {
    try {
      return !settings::endpoint("PACKAGE_INDEX", "").empty();
    } catch (const std::exception&) {
      return false;
    }
  }

  static bool forced() {
    for (const char* name : {"PRICELOOM_FORCE_UPDATE_NOTICE", "HARBORLINE_FORCE_UPDATE_NOTICE"})
      if (settings::env(name) == std::optional<std::string>("1")) return true;
    return false;
  }

  void wait_idle(bool forget) {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return !running_; });
    if (forget) found_ = Notices{};
  }

 private:
  void start_locked() {
    if (running_ || !notices_on()) return;
    running_ = true;
    // not started (the process is ending, or no thread): no notice this time, nothing held up
    if (!background::start("update-notice", [this](const background::Stop&) { run(); })) running_ = false;
  }

  void run() {
    Notices n;
    try {
      n = look_up_notices();
    } catch (...) {
      // no notice this time; the check is over all the same
    }
    std::lock_guard lock(mu_);
    if (!n.product.empty()) found_.product = std::move(n.product);
    for (auto& line : n.suite_lines) found_.suite_lines.push_back(std::move(line));
    running_ = false;
    idle_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable idle_;
  bool running_ = false;
  Notices found_;
};

NoticeChecks& notice_checks() {
  // never destroyed: a check may still be winding down while the process leaves
  static NoticeChecks& checks = *new NoticeChecks;
  return checks;
}

Notices current_notices() { return notice_checks().take(); }

}  // namespace

Json reply_envelope(const ReplyMeta& meta) {
  surface::MetaArgs args;
  args.loom = std::string(LOOM);
  args.data_basis = meta.data_basis;
  args.data_as_of = meta.data_as_of;
  args.data_period = meta.data_period;
  args.market = meta.market;
  args.session = meta.session;
  args.price_session = meta.price_session;
  args.is_delayed = meta.is_delayed;
  args.data_completeness = meta.data_completeness;
  args.coverage = meta.coverage;
  args.entity_info = surface::entity(meta.entity);
  args.warnings = meta.warnings;
  Json envelope = surface::build_meta(args);
  if (meta.provider) {
    const Json fields = surface::provider_extension(*meta.provider);
    for (auto it = fields.begin(); it != fields.end(); ++it) envelope[it.key()] = it.value();
  }
  if (!meta.extra.is_object()) throw InvalidValueError("응답 메타의 추가 필드는 객체여야 합니다.");
  for (auto it = meta.extra.begin(); it != meta.extra.end(); ++it) {
    // a tool's own field must never silently replace a field of the shared convention
    if (envelope.contains(it.key())) throw InvalidValueError("응답 메타의 표준 필드는 덮어쓸 수 없습니다: " + it.key());
    envelope[it.key()] = it.value();
  }
  return envelope;
}

mcp::ToolResult json_reply(Json&& data_in, const ReplyMeta& meta) {
  Json data = std::move(data_in);
  Json envelope = reply_envelope(meta);
  if (!data.is_object()) {
    Json wrapped = Json::object();
    wrapped["data"] = std::move(data);
    data = std::move(wrapped);
  }
  auto existing = data.find("_meta");
  if (existing != data.end() && existing->is_object()) {
    for (auto it = envelope.begin(); it != envelope.end(); ++it) (*existing)[it.key()] = it.value();
  } else {
    data["_meta"] = std::move(envelope);
  }
  const Notices notices = current_notices();
  bulletin::attach_to_meta(data, notices.suite_lines);
  // kept beside its text: a long result is paged from the value, not from the text read back,
  // and only the page sent is written
  mcp::ToolResult result = mcp::ToolResult::json_value(std::move(data));
  // the JSON stays one document: the product notice follows as a text of its own
  if (!notices.product.empty()) result.content.push_back(Json{{"type", "text"}, {"text", notices.product}});
  return result;
}

mcp::ToolResult text_reply(std::string_view text, const ReplyMeta& meta) {
  const Notices notices = current_notices();
  const std::string body = surface::append_meta(text, reply_envelope(meta)) + notices.product;
  return mcp::ToolResult::text(bulletin::deliver(body, notices.suite_lines));
}

void start_notice_checks() { notice_checks().start(); }

namespace testing {
void wait_for_notice_checks() { notice_checks().wait_idle(false); }
void forget_notice_checks() { notice_checks().wait_idle(true); }
}  // namespace testing

}  // namespace priceloom::server
