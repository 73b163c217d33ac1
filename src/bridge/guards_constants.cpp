/*
 * Decides whether a tool call may go ahead. Fixed name sets say which tools are guarded or need a
 * slot. A table of compiled RE2 patterns finds denied words in a call's selector or code, and an
 * override token from the environment can lift the block. preflightToolGuards ties these checks
 * together for the tool-call path. The handle* functions expose the same checks as request/answer
 * records.
 */
#include "bridge/guards_constants.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/crypto.hpp"
#include "base/text.hpp"
#include "platform/platform.hpp"

namespace corvane::bridge {
namespace {

template <std::size_t N>
bool In(const std::array<std::string_view, N>& set, std::string_view name) {
  return std::find(set.begin(), set.end(), name) != set.end();
}

// One row of the denied-keyword table: the label reported to the caller and the RE2 pattern that
// finds it.
struct KeywordRow {
  std::string_view label;
  std::string_view pattern;
};
// Tried in this order on each candidate text.
constexpr KeywordRow kSafeModeDeniedKeywords[] = {
    {"Deploy", R"((?i)\bdeploy\b)"},
    {"Create Services", R"((?i)create[\s_\-]*services)"},
    {"Submit", R"((?i)\bsubmit\b)"},
    {"Sync", R"((?i)\bsync\b)"},
};
// Unlike the table, this pattern has no word boundaries, so "resubmit" or "syncing" match here.
// Only blanks may separate create and services here, where the table also accepts "_" and "-".
constexpr std::string_view kSubmitDeployPattern = R"((?i)(deploy|submit|create\s*services|sync))";

struct CompiledKeyword {
  std::string_view label;
  std::unique_ptr<RE2> re;
};

const std::vector<CompiledKeyword>& SafeModeDeniedKeywords() {
  // Compiled once, on the first call, as a function-local static. The unique_ptr keeps each RE2 in
  // place while the vector grows.
  static const auto table = [] {
    std::vector<CompiledKeyword> out;
    for (const auto& row : kSafeModeDeniedKeywords)
      out.push_back({row.label, std::make_unique<RE2>(row.pattern)});
    return out;
  }();
  return table;
}

std::string_view TextArg(const base::Json& arguments, const char* key) {
  // A non-object argument value, a missing key and a non-string value all read as empty, which
  // callers treat as nothing to check. The view points into arguments and is valid only while they
  // live.
  if (!arguments.is_object()) return {};
  auto it = arguments.find(key);
  if (it == arguments.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

const RE2& SubmitDeployPattern() {
  static const RE2 re(kSubmitDeployPattern);
  return re;
}

}  // namespace

bool IsMutationCapableTool(std::string_view tool) { return In(mutationCapableTools, tool); }
bool IsSafeModeGuardedTool(std::string_view tool) { return In(safeModeGuardedTools, tool); }
bool IsEditMutationTool(std::string_view tool) { return In(editMutationTools, tool); }
bool IsSlotRequiredTool(std::string_view tool) { return In(slotRequiredTools, tool); }

std::string FindSafeModeDeniedKeyword(std::string_view tool, std::string_view selector,
                                      std::string_view code) {
  if (!IsSafeModeGuardedTool(tool)) return {};
  // The selector is tried against every keyword before the code is looked at, and within one text
  // the table order decides. For "#sync-submit", Submit is tried before Sync, so "Submit" is
  // returned.
  for (std::string_view candidate : {selector, code}) {
    if (candidate.empty()) continue;
    for (const auto& row : SafeModeDeniedKeywords()) {
      if (RE2::PartialMatch(candidate, *row.re)) return std::string(row.label);
    }
  }
  return {};
}

bool HasMatchingSafeModeOverrideToken(std::string_view given, std::string_view expected) {
  if (given.empty() || expected.empty()) return false;
  // Digests have equal length, so the comparison's time says nothing about the token.
  auto a = base::Sha256(given);
  auto b = base::Sha256(expected);
  return base::ConstantTimeEquals(std::string_view(reinterpret_cast<const char*>(a.data()), a.size()),
                                  std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

bool IsSubmitDeployAction(std::string_view tool, std::string_view selector) {
  // Only these two tool names count, so evaluate is never a submit/deploy action here even though
  // safe mode guards it.
  if (tool != "corvane_click" && tool != "corvane_double_click") return false;
  return RE2::PartialMatch(selector, SubmitDeployPattern());
}

std::string ResolveSlotSessionKey(std::string_view sessionID, std::string_view slotOwnerKey) {
  std::string_view session = base::TrimSpace(sessionID);
  std::string_view owner = base::TrimSpace(slotOwnerKey);
  // Both keys are trimmed first. Owner "a" with session "b" gives "owner:a". An owner equal to the
  // session, or an empty owner, gives "session:" plus the session. Both empty give the fixed
  // default key.
  if (!owner.empty() && owner != session) return "owner:" + std::string(owner);
  if (owner.empty() && session.empty()) return "__bridge_default_slot_session__";
  return "session:" + std::string(session);
}

base::Status preflightToolGuards(base::Logger& logger, std::string_view toolName,
                                 const base::Json& arguments) {
  if (IsSafeModeGuardedTool(toolName)) {
    std::string label =
        FindSafeModeDeniedKeyword(toolName, TextArg(arguments, "selector"), TextArg(arguments, "code"));
    if (!label.empty()) {
      // Never stored, logged or returned: compared and dropped.
      std::string expected = base::Trim(platform::GetEnv("CORVANE_SAFE_MODE_OVERRIDE_TOKEN").value_or(""));
      // With no token configured, a denied keyword cannot be overridden at all, and the message
      // names the variable to set.
      if (expected.empty()) {
        return base::Fail(
            fmt::format("safe mode blocked a potential {} action. Set CORVANE_SAFE_MODE_OVERRIDE_TOKEN and "
                        "pass overrideToken to "
                        "proceed.",
                        label));
      }
      std::string_view given = base::TrimSpace(TextArg(arguments, "overrideToken"));
      if (!HasMatchingSafeModeOverrideToken(given, expected)) {
        return base::Fail(fmt::format(
            "safe mode blocked a potential {} action. Provide a valid overrideToken to proceed.", label));
      }
    }
  }
  // Reached only when safe mode let the call through; the slot requirement is only logged here,
  // never refused.
  if (IsSlotRequiredTool(toolName)) {
    logger.log(fmt::format("preflight: tool {} requires slot selection (enforcement deferred to extension)",
                           toolName));
  }
  return {};
}

SubmitDeployAnswer handleIsSubmitDeploy(const SubmitDeployRequest& request) {
  return {IsSubmitDeployAction(request.toolName, request.selector)};
}

SafeModeDeniedAnswer handleFindSafeModeDenied(const SafeModeDeniedRequest& request) {
  std::string label = FindSafeModeDeniedKeyword(request.toolName, request.selector, request.code);
  // blocked follows from the label, so an unguarded tool always answers an empty label and false.
  bool blocked = !label.empty();
  return {std::move(label), blocked};
}

ResolveSlotKeyAnswer handleResolveSlotKey(const ResolveSlotKeyRequest& request) {
  return {ResolveSlotSessionKey(request.sessionId, request.slotOwnerKey)};
}

SlotRequiredAnswer handleIsSlotRequired(const SlotRequiredRequest& request) {
  return {IsSlotRequiredTool(request.toolName)};
}

}  // namespace corvane::bridge
