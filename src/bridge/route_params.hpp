#pragma once
// Routing a tool call's parameters to the caller's current tab slot, just before they go to the
// extension.
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "bridge/slot_state.hpp"

namespace corvane::bridge {

// The key under which routing looks up the current slot: the trimmed owner key when not empty, else
// the trimmed session id when not empty, else "default".
// Not to be confused with ResolveSlotSessionKey of the guards (the extension's own slot key with
// its "owner:" / "session:" prefixes): the two give different keys for the same inputs.
std::string resolveSlotRoutingKey(std::string_view sessionID, std::string_view ownerKey);

// A copy of params (null counts as empty) with "sessionId" set to the trimmed session id and
// "ownerKey" to the trimmed owner key, each only when not blank.
base::Json withOptionalSessionRouting(const base::Json& params, std::string_view sessionID,
                                      std::string_view ownerKey);

// The parameters to send: the current slot's "tabId" and "windowId" added where params lack them,
// then withOptionalSessionRouting. A null slotState routes to no slot. params is never changed.
base::Json buildRoutedParams(const base::Json& params, std::string_view sessionID,
                             const BridgeManagedSlotState* slotState, std::string_view ownerKey);

}  // namespace corvane::bridge
