#include "server/reply.h"

#include "platform/error.h"

namespace priceloom::server {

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
  return mcp::ToolResult::json(data);
}

mcp::ToolResult text_reply(std::string_view text, const ReplyMeta& meta) {
  return mcp::ToolResult::text(surface::append_meta(text, reply_envelope(meta)));
}

}  // namespace priceloom::server
