/*
 * Keeps the capability tables of adapter types by provider id, in a plain list searched from the
 * front. Both the constructor and later additions go through add, so an id appears once.
 */
#include "investor_flow/adapter.h"

#include <utility>

namespace priceloom::investor_flow {

EvidenceTableIndex::EvidenceTableIndex(std::vector<std::pair<std::string, EvidenceTables>> entries) {
  for (auto& [id, tables] : entries) add(std::move(id), tables);
}

void EvidenceTableIndex::add(std::string provider_id, EvidenceTables tables) {
  for (auto& entry : entries_) {
    if (entry.first == provider_id) {
      // The entry keeps its place, so ids() still lists ids in the order they were first added.
      entry.second = tables;
      return;
    }
  }
  entries_.emplace_back(std::move(provider_id), tables);
}

std::optional<EvidenceTables> EvidenceTableIndex::find(std::string_view provider_id) const {
  for (const auto& [id, tables] : entries_)
    if (id == provider_id) return tables;
  return std::nullopt;
}

std::vector<std::string> EvidenceTableIndex::ids() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& entry : entries_) out.push_back(entry.first);
  return out;
}

}  // namespace priceloom::investor_flow
