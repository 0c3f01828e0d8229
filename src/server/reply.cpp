#include "server/reply.h"

#include "housekeeping/bulletin.h"
#include "housekeeping/release_watch.h"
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

Notices current_notices() {
  // both look-ups at once: during an outage a call waits for one time-out, not two. They are no
  // part of the call's work: neither counted in its progress nor cut by its deadline.
  CallScope outside_the_call(nullptr);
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

mcp::ToolResult json_reply(Json data, const ReplyMeta& meta) {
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
  mcp::ToolResult result = mcp::ToolResult::json(data);
  // kept beside its text: a long result is paged from the value, not from the text read back
  result.value = std::make_shared<Json>(std::move(data));
  // the JSON stays one document: the product notice follows as a text of its own
  if (!notices.product.empty()) result.content.push_back(Json{{"type", "text"}, {"text", notices.product}});
  return result;
}

mcp::ToolResult text_reply(std::string_view text, const ReplyMeta& meta) {
  const Notices notices = current_notices();
  const std::string body = surface::append_meta(text, reply_envelope(meta)) + notices.product;
  return mcp::ToolResult::text(bulletin::deliver(body, notices.suite_lines));
}

}  // namespace priceloom::server
