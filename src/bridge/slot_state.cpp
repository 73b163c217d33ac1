/*
 * Each operation holds the shared mutex for one lookup or one update: lookups take it shared and
 * hand back copies, so no caller keeps a reference into the maps once the lock drops.
 */
#include "bridge/slot_state.hpp"

#include <mutex>

namespace corvane::bridge {

std::optional<SlotEntry> BridgeManagedSlotState::GetSlot(const std::string& slotName) const {
  std::shared_lock lock(mu);
  auto it = slotsByName.find(slotName);
  if (it == slotsByName.end()) return std::nullopt;
  return it->second;
}

void BridgeManagedSlotState::RememberSlot(const std::string& routingKey, const std::string& slotName,
                                          std::int64_t tabID, std::int64_t windowID, std::int64_t groupID,
                                          const std::string& ownerKey) {
  if (slotName.empty()) return;
  // The entry is built before locking so the exclusive hold covers only the two map writes; an
  // existing entry under the same name is replaced whole, not merged.
  SlotEntry entry{tabID, windowID, groupID, ownerKey};
  std::unique_lock lock(mu);
  slotsByName.insert_or_assign(slotName, std::move(entry));
  if (!routingKey.empty()) currentSlotBySession.insert_or_assign(routingKey, slotName);
}

std::string BridgeManagedSlotState::GetCurrentSlot(const std::string& routingKey) const {
  std::shared_lock lock(mu);
  auto it = currentSlotBySession.find(routingKey);
  return it == currentSlotBySession.end() ? std::string() : it->second;
}

void BridgeManagedSlotState::ReleaseCurrentSlot(const std::string& routingKey) {
  std::unique_lock lock(mu);
  currentSlotBySession.erase(routingKey);
}

}  // namespace corvane::bridge
