#pragma once
// The popup's repair outcome, its runtime health test and the status it shows before its first checks.
#include "base/json.hpp"

namespace corvane::session {

// {"message", "tone"} for the repair's result object (or null when there is none).
base::Json SummarizeRepairOutcome(const base::Json& result);
// Connection allowed, a control tab can be opened and the bridge is connected; any other shape is false.
bool HasRuntimeHealthChecks(const base::Json& status);
// The fixed status before the first checks answer; the same on every call.
base::Json BuildInitialStatus();

}  // namespace corvane::session
