#pragma once
// What the core has seen of the extension's tab slots: for every slot name its tab, window and
// group, and for every routing key the name of its current slot.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

namespace corvane::bridge {

struct SlotEntry {
  std::int64_t TabID = 0;     // 0: none recorded
  std::int64_t WindowID = 0;  // 0: none recorded
  std::int64_t GroupID = 0;   // 0: none recorded
  std::string SlotOwnerKey;
  bool operator==(const SlotEntry&) const = default;
};

// Shared by every tool-call task; each method takes the lock for one lookup or one update only.
// Entries are replaced whole; a routing key's current slot goes with its session.
class BridgeManagedSlotState {
 public:
  // A copy of the stored entry, or none.
  std::optional<SlotEntry> GetSlot(const std::string& slotName) const;
  // Stores a new entry under slotName (nothing when the name is empty) and, when routingKey is not
  // empty, makes it that key's current slot. Trims nothing.
  void RememberSlot(const std::string& routingKey, const std::string& slotName, std::int64_t tabID,
                    std::int64_t windowID, std::int64_t groupID, const std::string& ownerKey);
  // The key's current slot name, or the empty text.
  std::string GetCurrentSlot(const std::string& routingKey) const;
  // Forgets the key's current slot (its session is over). The slot itself stays: it is named, not
  // owned by a session, and other keys may have it as theirs.
  void ReleaseCurrentSlot(const std::string& routingKey);

 private:
  mutable std::shared_mutex mu;
  std::map<std::string, SlotEntry> slotsByName;
  std::map<std::string, std::string> currentSlotBySession;
};

// An empty state (the server makes one and keeps it for the life of the process).
inline std::unique_ptr<BridgeManagedSlotState> NewBridgeManagedSlotState() {
  return std::make_unique<BridgeManagedSlotState>();
}

}  // namespace corvane::bridge
