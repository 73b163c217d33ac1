#pragma once
// Preparation of one tool call: the call's arguments checked against fixed limits and turned into
// the extension request's parameters, or answered locally (snapshot diff, optimizer metrics).
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace corvane::bridge {

class SessionOptimizerRegistry;
class SnapshotBaselines;

// The shared state that two tools' local answers read; both may be null (no metrics are kept and
// no baseline is read or stored then).
struct PreparationState {
  SessionOptimizerRegistry* optimizerRegistry = nullptr;
  SnapshotBaselines* snapshotBaselines = nullptr;
};

// Parameters for the extension request (a JSON object owned by the caller).
struct PreparedParams {
  base::Json params;
};
// A value answered without the extension; written as one text item of compact JSON. Records sit in
// it as raw values, so their fields keep their declared order.
struct LocalResult {
  base::Json value;
};
using PreparedCall = std::variant<PreparedParams, LocalResult>;

// One outcome per call: parameters, a local result, or an error whose message is for the agent
// (a validation failure). arguments may be null (no arguments); it is never changed.
base::Result<PreparedCall> prepareToolExecution(const PreparationState& state, std::string_view toolName,
                                                const base::Json& arguments, const std::string& sessionID);

// Whether the tool's answer is made here (a local result), never by the extension.
bool toolAnswersLocally(std::string_view toolName);

// Tidies an error text for agents on the HTTP transport: stack-frame lines dropped, at most 500 bytes.
std::string normalizeToolError(std::string_view text);

// ---- Argument readers (arguments is an object or null) ----

// A navigate's "url" as its check reads it, whatever its type: a text as it stands, "<nil>" for none or
// null, else the value's plain text form (a list or an object as its JSON text). value may be null.
std::string urlArgText(const base::Json* value);

// The value must be a JSON text that passes ValidateStringArg.
base::Result<std::string> requiredStringArg(const base::Json& arguments, std::string_view name,
                                            std::size_t limit);
// Absent or not a text: none. A text must pass ValidateStringArg.
base::Result<std::optional<std::string>> optionalStringArg(const base::Json& arguments, std::string_view name,
                                                           std::size_t limit);
// The first of the names whose value is a JSON number, as a double.
std::optional<double> firstNumericArg(const base::Json& arguments,
                                      std::initializer_list<std::string_view> names);
// The "accept" flag of a dialog answer, from "action" or else "accept".
base::Result<bool> resolveDialogAccept(const base::Json& arguments);
// One path or a list of paths, each checked as an upload path; value may be null (absent).
base::Result<std::vector<std::string>> normalizeFileUploadFiles(const base::Json* value,
                                                                std::string_view name);

}  // namespace corvane::bridge
