#include "bridge/tool_execution_hooks.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "bridge/guards_constants.hpp"
#include "platform/platform.hpp"

namespace corvane::bridge {
namespace {

std::string_view TextArg(const base::Json& arguments, const char* key) {
  if (!arguments.is_object()) return {};
  auto it = arguments.find(key);
  if (it == arguments.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

}  // namespace

base::Status preflightToolGuards(base::Logger& logger, std::string_view toolName, const base::Json& arguments) {
  if (IsSafeModeGuardedTool(toolName)) {
    std::string label = FindSafeModeDeniedKeyword(toolName, TextArg(arguments, "selector"), TextArg(arguments, "code"));
    if (!label.empty()) {
      // Never stored, logged or returned: compared and dropped.
      std::string expected = base::Trim(platform::Getenv("CORVANE_SAFE_MODE_OVERRIDE_TOKEN"));
      if (expected.empty()) {
        return base::Fail(fmt::format(
            "safe mode blocked a potential {} action. Set CORVANE_SAFE_MODE_OVERRIDE_TOKEN and pass overrideToken to "
            "proceed.",
            label));
      }
      std::string_view given = base::TrimSpace(TextArg(arguments, "overrideToken"));
      if (!HasMatchingSafeModeOverrideToken(given, expected)) {
        return base::Fail(
            fmt::format("safe mode blocked a potential {} action. Provide a valid overrideToken to proceed.", label));
      }
    }
  }
  if (IsSlotRequiredTool(toolName)) {
    logger.log(fmt::format("preflight: tool {} requires slot selection (enforcement deferred to extension)", toolName));
  }
  return {};
}

}  // namespace corvane::bridge
