#pragma once
// The fixed tool sets that other parts consult, the safe-mode keyword table and the submit/deploy
// pattern, with the "/api/guards/" endpoints that let the extension reach the same decisions.
#include <array>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/logger.hpp"

namespace corvane::bridge {

inline constexpr std::array<std::string_view, 5> mutationCapableTools = {
    "corvane_click", "corvane_double_click", "corvane_type_text", "corvane_press_key", "corvane_evaluate"};
inline constexpr std::array<std::string_view, 3> safeModeGuardedTools = {
    "corvane_click", "corvane_double_click", "corvane_evaluate"};
inline constexpr std::array<std::string_view, 3> editMutationTools = {"corvane_type_text", "corvane_click",
                                                                      "corvane_double_click"};
inline constexpr std::array<std::string_view, 14> slotRequiredTools = {"corvane_navigate",
                                                                       "corvane_click",
                                                                       "corvane_double_click",
                                                                       "corvane_hover",
                                                                       "corvane_type_text",
                                                                       "corvane_write_form",
                                                                       "corvane_scroll",
                                                                       "corvane_wait_for_element",
                                                                       "corvane_evaluate",
                                                                       "corvane_press_key",
                                                                       "corvane_screenshot",
                                                                       "corvane_snapshot",
                                                                       "corvane_set_device_metrics",
                                                                       "corvane_resolve_row_value_input"};

// Membership is exact, case-sensitive equality of the whole name.
bool IsMutationCapableTool(std::string_view tool);
bool IsSafeModeGuardedTool(std::string_view tool);
bool IsEditMutationTool(std::string_view tool);
bool IsSlotRequiredTool(std::string_view tool);

// The label ("Deploy", "Create Services", "Submit", "Sync") of the first denied keyword found in the
// selector, else in the code; empty when the tool is not guarded or nothing is denied.
std::string FindSafeModeDeniedKeyword(std::string_view tool, std::string_view selector,
                                      std::string_view code);
// False when either is empty; otherwise compares the SHA-256 digests in constant time.
bool HasMatchingSafeModeOverrideToken(std::string_view given, std::string_view expected);
// A click or double click whose selector names deploy, submit, create services or sync anywhere
// (also inside longer words).
bool IsSubmitDeployAction(std::string_view tool, std::string_view selector);
// The slot key the extension uses for a session and an owner key. Distinct from the core's own
// slot-routing key (slot_routing), which keys by owner key, else session id, else "default".
std::string ResolveSlotSessionKey(std::string_view sessionID, std::string_view slotOwnerKey);

// Runs on the tool-call road after the tool and its action are found and before preparation.
// Safe mode for click, double click and evaluate: a denied keyword in "selector" or "code" needs the
// operator's CORVANE_SAFE_MODE_OVERRIDE_TOKEN (read anew each time) as "overrideToken". Tools that
// act on a tab get a log line noting the slot requirement. `arguments` is the call's argument
// object, or null/non-object when the call has none. The error text goes to the agent unchanged.
base::Status preflightToolGuards(base::Logger& logger, std::string_view toolName,
                                 const base::Json& arguments);

struct SubmitDeployRequest {
  std::string toolName;
  std::string selector;
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("toolName", &SubmitDeployRequest::toolName),
                      base::Field("selector", &SubmitDeployRequest::selector)};
  }
};
struct SubmitDeployAnswer {
  bool result = false;
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("result", &SubmitDeployAnswer::result)};
  }
};

struct SafeModeDeniedRequest {
  std::string toolName;
  std::string selector;
  std::string code;
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("toolName", &SafeModeDeniedRequest::toolName),
                      base::Field("selector", &SafeModeDeniedRequest::selector),
                      base::Field("code", &SafeModeDeniedRequest::code)};
  }
};
struct SafeModeDeniedAnswer {
  std::string label;
  bool blocked = false;
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("label", &SafeModeDeniedAnswer::label),
                      base::Field("blocked", &SafeModeDeniedAnswer::blocked)};
  }
};

struct ResolveSlotKeyRequest {
  std::string sessionId;
  std::string slotOwnerKey;
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("sessionId", &ResolveSlotKeyRequest::sessionId),
                      base::Field("slotOwnerKey", &ResolveSlotKeyRequest::slotOwnerKey)};
  }
};
struct ResolveSlotKeyAnswer {
  std::string key;
  static constexpr auto jsonFields() { return std::tuple{base::Field("key", &ResolveSlotKeyAnswer::key)}; }
};

struct SlotRequiredRequest {
  std::string toolName;
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("toolName", &SlotRequiredRequest::toolName)};
  }
};
struct SlotRequiredAnswer {
  bool required = false;
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("required", &SlotRequiredAnswer::required)};
  }
};

SubmitDeployAnswer handleIsSubmitDeploy(const SubmitDeployRequest& request);
SafeModeDeniedAnswer handleFindSafeModeDenied(const SafeModeDeniedRequest& request);
ResolveSlotKeyAnswer handleResolveSlotKey(const ResolveSlotKeyRequest& request);
SlotRequiredAnswer handleIsSlotRequired(const SlotRequiredRequest& request);

}  // namespace corvane::bridge
