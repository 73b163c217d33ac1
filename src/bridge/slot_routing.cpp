/*
 * Helpers for bridge-managed slots and tool results. They add optional session routing to a
 * payload, wrap a screenshot data URL as an image-plus-text content array, detect an extension's
 * unknown-action error, and flatten slot state into a snapshot. The handle* functions adapt
 * decoded request records to these helpers one to one. The snapshot and the denormalize route both
 * use DenormalizeSlotSessionKey, so they strip the same prefix.
 */
#include "bridge/slot_routing.hpp"

#include <re2/re2.h>

#include "base/text.hpp"

namespace corvane::bridge {

namespace {
constexpr std::string_view kPNGDataURLPrefix = "data:image/png;base64,";
constexpr std::string_view kSessionKeyPrefix = "session:";

// Built once on first use. The match is case-insensitive and anchored at the start, so "unknown
// ACTION: x" matches but "Error: Unknown action: x" does not.
const RE2& unknownActionPattern() {
  static const RE2 pattern("(?i)^Unknown action:");
  return pattern;
}

// Returns null both for a value that is not an object and for a missing key, so each snapshot
// entry carries every copied key.
base::Json valueOrNull(const base::Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? base::Json(nullptr) : *it;
}
}  // namespace

base::Json WithOptionalSessionRouting(const base::Json& payload, std::string_view sessionID,
                                      std::string_view ownerKey) {
  // A payload that is not an object is replaced by an empty object, so its content is not kept.
  base::Json out = payload.is_object() ? payload : base::Json::object();
  // Blank input adds nothing. A non-blank sessionID is written as given, while ownerKey is written
  // trimmed.
  if (!base::TrimSpace(sessionID).empty()) out["sessionId"] = std::string(sessionID);
  if (auto k = base::TrimSpace(ownerKey); !k.empty()) out["ownerKey"] = std::string(k);
  return out;
}

base::Json BuildScreenshotContent(std::string_view dataURL, std::string_view tabTitle,
                                  std::string_view tabURL) {
  std::string_view data = dataURL;
  // Only the PNG data-URL prefix is stripped; any other text goes into data whole, still labelled
  // image/png.
  if (data.starts_with(kPNGDataURLPrefix)) data.remove_prefix(kPNGDataURLPrefix.size());
  std::string text = "Tab: ";
  // An empty title or URL prints as "unknown", so an empty title gives "Tab: unknown" on the first
  // line.
  text += tabTitle.empty() ? std::string_view("unknown") : tabTitle;
  text += "\nURL: ";
  text += tabURL.empty() ? std::string_view("unknown") : tabURL;
  return base::Json::array({
      {{"type", "image"}, {"data", std::string(data)}, {"mimeType", "image/png"}},
      {{"type", "text"}, {"text", std::move(text)}},
  });
}

bool IsUnknownActionResult(const base::Json& result) {
  if (!result.is_object()) return false;
  auto it = result.find("error");
  if (it == result.end() || !it->is_string()) return false;
  return RE2::PartialMatch(it->get_ref<const std::string&>(), unknownActionPattern());
}

base::Json BuildBridgeManagedSlotsSnapshot(const std::map<std::string, base::JsonObject>& slotsByName,
                                           const std::map<std::string, std::string>& currentSlotBySession) {
  // Each slot entry gets its name and these seven keys, null where the slot lacks one. Slots come
  // out in name order because the map is sorted.
  static constexpr const char* kCopiedKeys[] = {"tabId",     "windowId",     "groupId",       "createdAt",
                                                "sessionId", "slotOwnerKey", "slotSessionKey"};
  base::Json slots = base::Json::array();
  for (const auto& [name, slot] : slotsByName) {
    base::Json entry = {{"name", name}};
    for (const char* key : kCopiedKeys) entry[key] = valueOrNull(slot.value, key);
    slots.push_back(std::move(entry));
  }
  base::Json current = base::Json::object();
  // Keys that denormalize alike collapse: "a" and "session:a" both become "a", and because
  // "session:a" sorts later, its slot name is the one kept.
  for (const auto& [key, slotName] : currentSlotBySession) current[DenormalizeSlotSessionKey(key)] = slotName;
  return {{"slots", std::move(slots)}, {"currentSlots", std::move(current)}};
}

std::string DenormalizeSlotSessionKey(std::string_view key) {
  // Strips only one leading "session:", so "session:session:x" gives "session:x" and "owner:k" is
  // unchanged.
  if (key.starts_with(kSessionKeyPrefix)) key.remove_prefix(kSessionKeyPrefix.size());
  return std::string(key);
}

base::Json handleSlotBuildScreenshot(const SlotBuildScreenshotRequest& req) {
  return BuildScreenshotContent(req.dataUrl, req.tabTitle, req.tabUrl);
}

base::Json handleSlotRouteParams(const SlotRouteParamsRequest& req) {
  return WithOptionalSessionRouting(req.payload.value, req.sessionId, req.slotOwnerKey);
}

base::Json handleSlotSlotsSnapshot(const SlotSlotsSnapshotRequest& req) {
  return BuildBridgeManagedSlotsSnapshot(req.slotsByName, req.currentSlotBySession);
}

base::Json handleSlotDenormalizeKey(const SlotDenormalizeKeyRequest& req) {
  return {{"result", DenormalizeSlotSessionKey(req.key)}};
}

base::Json handleSlotIsUnknownAction(const SlotIsUnknownActionRequest& req) {
  return {{"isUnknown", IsUnknownActionResult(req.result.value)}};
}

}  // namespace corvane::bridge
