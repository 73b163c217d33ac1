#pragma once
// Checks that run on the tool-call road after the tool and its action are found and before the
// call is prepared.
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/logger.hpp"

namespace corvane::bridge {

// Safe mode for click, double click and evaluate: a denied keyword in "selector" or "code" needs
// the operator's CORVANE_SAFE_MODE_OVERRIDE_TOKEN (read anew each time) as "overrideToken". Tools
// that act on a tab get a log line noting the slot requirement. `arguments` is the call's argument
// object, or null/non-object when the call has none. The error text goes to the agent unchanged.
base::Status preflightToolGuards(base::Logger& logger, std::string_view toolName, const base::Json& arguments);

}  // namespace corvane::bridge
