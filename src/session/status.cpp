/*
 * Builds the popup's status JSON: a message and tone for a repair result, a yes-or-no readiness
 * test over a status object, and the placeholder status shown before checks report. Three helpers
 * read members with care. A missing key, a non-object container or a value of the wrong type reads
 * as absent, empty or false, so malformed input falls to a default answer.
 */
#include "session/status.hpp"

#include <string>

#include "session/health.hpp"

namespace corvane::session {
namespace {

// Returns null for a non-object or a missing key. The pointer refers into object and is valid only
// while that object lives unchanged.
const base::Json* member(const base::Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Any non-string value, including a number or null, gives an empty string, the same as a missing
// key or an empty text.
std::string nonEmptyText(const base::Json& object, std::string_view key) {
  const base::Json* v = member(object, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// Only a JSON boolean true counts; the string "true" or the number 1 gives false.
bool isTrue(const base::Json& object, std::string_view key) {
  const base::Json* v = member(object, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

}  // namespace

base::Json SummarizeRepairOutcome(const base::Json& result) {
  auto answer = [](std::string_view tone, std::string message) {
    return base::Json{{"message", std::move(message)}, {"tone", tone}};
  };
  // Also covers null, which the header names as the input when there is no result.
  if (!result.is_object()) {
    return answer("warning", "Repair completed with unknown state. Refresh checks to confirm readiness.");
  }
  // Checked before issues, so a resolved result reports success even when it also lists issues.
  if (isTrue(result, "resolved")) {
    return answer("good",
                  "One-click repair completed. Bridge health and native messaging checks are passing.");
  }
  const base::Json* issues = member(result, "issues");
  // Only the first issue is described: its nextAction is preferred, then its detail, then a fixed
  // hint. A first issue that is not an object gets the hint. Example: [{"detail":"port busy"}]
  // gives "Repair needs follow-up: port busy".
  if (issues != nullptr && issues->is_array() && !issues->empty()) {
    const base::Json& first = issues->front();
    std::string next = nonEmptyText(first, "nextAction");
    if (next.empty()) next = nonEmptyText(first, "detail");
    if (next.empty()) next = "Review local setup logs and rerun repair.";
    return answer("warning", "Repair needs follow-up: " + next);
  }
  // Reached for an object that is not resolved and has no non-empty issues array, including an
  // empty object.
  return answer("warning", "Repair ran, but checks are still pending. Refresh status and retry if needed.");
}

bool HasRuntimeHealthChecks(const base::Json& status) {
  const base::Json* settings = member(status, "settings");
  const base::Json* actions = member(status, "actions");
  const base::Json* bridge = member(status, "bridge");
  // All three conditions must hold. A missing settings, actions or bridge member, or a bridge
  // state other than the string "connected", gives false.
  return settings != nullptr && isTrue(*settings, "allowConnection") && actions != nullptr &&
         isTrue(*actions, "canOpenControlTab") && bridge != nullptr &&
         nonEmptyText(*bridge, "state") == "connected";
}

// Counts start at zero, timestamps and cloudTransport are null and every action is off until a
// real status replaces this one. Settings come from MergeSettings given null.
base::Json BuildInitialStatus() {
  return base::Json{
      {"actions", {{"canReconnect", false}, {"canDisconnect", false}, {"canOpenControlTab", false}}},
      {"bridge",
       {{"state", "connecting"},
        {"label", "Checking"},
        {"detail", "Waiting for the local Corvane bridge status flow."}}},
      {"checkedAt", nullptr},
      {"cloudTransport", nullptr},
      {"control",
       {{"controlledTabs", 0}, {"controlledWindows", 0}, {"controlTabs", 0}, {"controlGroups", 0}}},
      {"privacyNote", "Secrets such as the shared pairing secret are never shown in the extension."},
      {"session",
       {{"state", "checking"},
        {"tone", "muted"},
        {"title", "Checking runtime health..."},
        {"detail", "Waiting for the local bridge to report its status."},
        {"meta", "Session state comes from the local bridge health payload."},
        {"lastVerifiedAt", nullptr}}},
      {"settings", MergeSettings(nullptr)},
  };
}

}  // namespace corvane::session
