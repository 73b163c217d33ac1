/*
 * Routes a tool call's parameters: buildRoutedParams looks up the caller's current slot by routing
 * key, copies that slot's tab and window in, and then withOptionalSessionRouting stamps the
 * session and owner fields.
 */
#include "bridge/route_params.hpp"

#include "base/text.hpp"

namespace corvane::bridge {

std::string resolveSlotRoutingKey(std::string_view sessionID, std::string_view ownerKey) {
  // The owner key outranks the session id. For example, owner "  " with session " s1 " gives "s1".
  if (auto k = base::TrimSpace(ownerKey); !k.empty()) return std::string(k);
  if (auto s = base::TrimSpace(sessionID); !s.empty()) return std::string(s);
  return "default";
}

base::Json withOptionalSessionRouting(const base::Json& params, std::string_view sessionID,
                                      std::string_view ownerKey) {
  // Any non-object params start from an empty object, not just null ones.
  base::Json out = params.is_object() ? params : base::Json::object();
  if (auto s = base::TrimSpace(sessionID); !s.empty()) out["sessionId"] = std::string(s);
  if (auto k = base::TrimSpace(ownerKey); !k.empty()) out["ownerKey"] = std::string(k);
  return out;
}

base::Json buildRoutedParams(const base::Json& params, std::string_view sessionID,
                             const BridgeManagedSlotState* slotState, std::string_view ownerKey) {
  base::Json routed = params.is_object() ? params : base::Json::object();
  if (slotState != nullptr) {
    // Two separate lookups: a slot remembered in between may or may not be seen.
    std::string current = slotState->GetCurrentSlot(resolveSlotRoutingKey(sessionID, ownerKey));
    if (!current.empty()) {
      // A slot whose TabID is 0 adds nothing.
      if (auto entry = slotState->GetSlot(current); entry && entry->TabID != 0) {
        if (!routed.contains("tabId")) routed["tabId"] = entry->TabID;
        if (!routed.contains("windowId")) routed["windowId"] = entry->WindowID;
      }
    }
  }
  // This runs last, so sessionId and ownerKey replace any values the caller sent. A tabId or
  // windowId the caller sent is kept.
  return withOptionalSessionRouting(routed, sessionID, ownerKey);
}

}  // namespace corvane::bridge
