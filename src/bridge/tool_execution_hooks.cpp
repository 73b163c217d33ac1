/*
 * Prepares one tool call by walking the fixed table kArgRules: every row whose tool matches the
 * call is applied in table order, each rule reading one argument (or the whole call) and writing
 * into a fresh parameter object, and the first failing row returns its error. Two rules end the
 * walk with a local answer (optimizer metrics, snapshot diff) instead of parameters. A tool with
 * no row at all is reported as unknown. The exported readers are the pieces applyRule is built
 * from, and normalizeToolError tidies error text on its own.
 */
#include "bridge/tool_execution_hooks.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "base/text.hpp"
#include "bridge/row_value_input.hpp"
#include "bridge/snapshot_diff.hpp"
#include "bridge/tool_optimizer.hpp"
#include "bridge/validation.hpp"

namespace corvane::bridge {

namespace {

using base::Json;

// How one argument (or the whole call) is prepared. Most tools are a few rows of shared rules.
enum class Rule : std::uint8_t {
  Session,           // "sessionId": the session id as passed
  RequiredText,      // required text within limit
  OptionalText,      // passed when a text; a blank or over-long one fails
  OptionalNumber,    // passed when a number within [lo, hi]
  NumberOrZero,      // as OptionalNumber, 0 when absent
  Timeout,           // "timeoutMs" from "timeoutMs" or "timeout", default 10000, capped at 30000
  TrueOnly,          // passed as true only when the argument is true
  Boolean,           // passed when a boolean
  BooleanOrTrue,     // the boolean, else true; always passed
  DialogPolicy,      // one of three policies, else "auto-accept"
  URL,               // the argument as text, validated as a URL
  Modifiers,         // text elements of a list, validated as key modifiers
  PassThrough,       // passed unchanged when the key is present
  RequiredAny,       // passed unchanged; the key must be present
  DialogAccept,      // "accept" from "action" or "accept"
  UploadFiles,       // "files" from "filePaths" or "files"
  RowValueProgram,   // the whole row-value resolver call
  OptimizerMetrics,  // local result
  SnapshotDiff,      // local result
  NoParams,          // an empty parameter object
};

// One table row: the tool, its rule, the argument name (also the output key for most rules), the
// length limit read by the text rules and the [lo, hi] range read by the number rules; fields a
// rule does not read stay zero.
struct ArgRule {
  std::string_view tool;
  Rule rule;
  std::string_view name = {};
  std::size_t limit = 0;
  double lo = 0;
  double hi = 0;
};

// Shared length limit for every selector argument in the table and for the row-value selectors.
constexpr std::size_t kSelectorLimit = 512;

// In the order the checks run; the first failing row ends the preparation.
constexpr ArgRule kArgRules[] = {
    {"corvane_ping", Rule::Session},
    {"corvane_screenshot", Rule::Session},
    {"corvane_navigate", Rule::URL, "url"},
    {"corvane_navigate", Rule::Session},
    {"corvane_navigate_back", Rule::Session},
    {"corvane_navigate_forward", Rule::Session},
    {"corvane_wait_for_navigation", Rule::Timeout, "timeoutMs"},
    {"corvane_wait_for_navigation", Rule::Session},
    {"corvane_list_tabs", Rule::NoParams},
    {"corvane_get_active_tab", Rule::Session},
    {"corvane_evaluate", Rule::RequiredText, "code", 65536},
    {"corvane_evaluate", Rule::Session},
    {"corvane_snapshot", Rule::OptionalNumber, "maxElements", 0, 1, 50000},
    {"corvane_snapshot", Rule::OptionalNumber, "maxTextLength", 0, 1, 10000},
    {"corvane_snapshot", Rule::TrueOnly, "compact"},
    {"corvane_snapshot", Rule::Session},
    {"corvane_press_key", Rule::RequiredText, "key", 32},
    {"corvane_press_key", Rule::OptionalText, "code", 32},
    {"corvane_press_key", Rule::OptionalNumber, "keyCode", 0, 0, 254},
    {"corvane_press_key", Rule::Modifiers, "modifiers"},
    {"corvane_press_key", Rule::OptionalText, "selector", kSelectorLimit},
    {"corvane_press_key", Rule::Session},
    {"corvane_type_text", Rule::RequiredText, "selector", kSelectorLimit},
    {"corvane_type_text", Rule::RequiredText, "text", 8192},
    {"corvane_type_text", Rule::Boolean, "clearFirst"},
    {"corvane_type_text", Rule::Session},
    {"corvane_write_form", Rule::RequiredAny, "fields"},
    {"corvane_write_form", Rule::Boolean, "clearFirst"},
    {"corvane_write_form", Rule::Boolean, "stopOnError"},
    {"corvane_write_form", Rule::Session},
    {"corvane_resolve_row_value_input", Rule::RowValueProgram},
    {"corvane_click", Rule::RequiredText, "selector", kSelectorLimit},
    {"corvane_click", Rule::DialogPolicy, "dialogPolicy"},
    {"corvane_click", Rule::Session},
    {"corvane_hover", Rule::RequiredText, "selector", kSelectorLimit},
    {"corvane_hover", Rule::Session},
    {"corvane_double_click", Rule::RequiredText, "selector", kSelectorLimit},
    {"corvane_double_click", Rule::DialogPolicy, "dialogPolicy"},
    {"corvane_double_click", Rule::Session},
    {"corvane_scroll", Rule::NumberOrZero, "x", 0, -16384, 16384},
    {"corvane_scroll", Rule::NumberOrZero, "y", 0, -16384, 16384},
    {"corvane_scroll", Rule::OptionalText, "selector", kSelectorLimit},
    {"corvane_scroll", Rule::Session},
    {"corvane_wait_for_element", Rule::RequiredText, "selector", kSelectorLimit},
    {"corvane_wait_for_element", Rule::Timeout, "timeoutMs"},
    {"corvane_wait_for_element", Rule::Session},
    {"corvane_set_device_metrics", Rule::OptionalNumber, "width", 0, 1, 16384},
    {"corvane_set_device_metrics", Rule::OptionalNumber, "height", 0, 1, 16384},
    {"corvane_set_device_metrics", Rule::OptionalNumber, "deviceScaleFactor", 0, 0.1, 10},
    {"corvane_set_device_metrics", Rule::BooleanOrTrue, "mobile"},
    {"corvane_set_device_metrics", Rule::Boolean, "reset"},
    {"corvane_set_device_metrics", Rule::Session},
    {"corvane_get_optimizer_metrics", Rule::OptimizerMetrics},
    {"corvane_create_slot", Rule::RequiredText, "slotName", 50},
    {"corvane_create_slot", Rule::Session},
    {"corvane_select_slot", Rule::RequiredText, "slotName", 50},
    {"corvane_select_slot", Rule::Session},
    {"corvane_list_slots", Rule::Session},
    {"corvane_select_option", Rule::RequiredText, "selector", kSelectorLimit},
    {"corvane_select_option", Rule::Session},
    {"corvane_select_option", Rule::OptionalText, "value", 1024},
    {"corvane_select_option", Rule::OptionalText, "label", 1024},
    {"corvane_select_option", Rule::OptionalNumber, "index", 0, 0, 10000},
    {"corvane_handle_dialog", Rule::DialogAccept, "accept"},
    {"corvane_handle_dialog", Rule::Session},
    {"corvane_handle_dialog", Rule::OptionalText, "promptText", 8192},
    {"corvane_file_upload", Rule::RequiredText, "selector", kSelectorLimit},
    {"corvane_file_upload", Rule::UploadFiles, "files"},
    {"corvane_file_upload", Rule::Session},
    {"corvane_drag_and_drop", Rule::RequiredText, "sourceSelector", kSelectorLimit},
    {"corvane_drag_and_drop", Rule::RequiredText, "targetSelector", kSelectorLimit},
    {"corvane_drag_and_drop", Rule::Session},
    {"corvane_drag_and_drop", Rule::PassThrough, "dataItems"},
    {"corvane_snapshot_diff", Rule::SnapshotDiff},
};

// Used by the Timeout rule when neither "timeoutMs" nor "timeout" holds a JSON number.
constexpr double kDefaultTimeoutMs = 10000;
constexpr double kMaxTimeoutMs = 30000;
// Cap on normalizeToolError's output, the three-byte "..." included.
constexpr std::size_t kMaxToolErrorBytes = 500;

// Null when arguments is not an object or the key is absent; a key present with JSON null gives a
// pointer to that null. The pointer points into arguments and lives as long as it does.
const Json* argValue(const Json& arguments, std::string_view name) {
  if (!arguments.is_object()) return nullptr;
  auto it = arguments.find(name);
  return it == arguments.end() ? nullptr : &*it;
}

// The blank message of ValidateStringArg, which is also the message for a value that is not text.
base::Error missingTextError(std::string_view name) { return ValidateStringArg("", name, 1).error(); }

// Returns a failure only from the text, number, URL, modifier, required, dialog, upload and
// row-value rules; out may then hold earlier rows' keys, but prepareToolExecution drops it on
// failure.
base::Status applyRule(const ArgRule& r, const Json& args, const std::string& sessionID, Json& out) {
  const std::string name(r.name);
  switch (r.rule) {
    case Rule::Session: out["sessionId"] = sessionID; return {};
    case Rule::RequiredText: {
      // Fails for an absent key, a non-text value or a text ValidateStringArg rejects (blank or
      // longer than r.limit).
      auto v = requiredStringArg(args, r.name, r.limit);
      if (!v) return base::Fail(v.error());
      out[name] = std::move(*v);
      return {};
    }
    case Rule::OptionalText: {
      auto v = optionalStringArg(args, r.name, r.limit);
      if (!v) return base::Fail(v.error());
      if (*v) out[name] = std::move(**v);
      return {};
    }
    case Rule::OptionalNumber:
    case Rule::NumberOrZero: {
      // A text such as "5" is not a JSON number and counts as absent. Example: scroll with no "x"
      // writes x = 0.0; snapshot with maxElements 0 fails against lo = 1.
      auto n = firstNumericArg(args, {r.name});
      if (!n) {
        if (r.rule == Rule::NumberOrZero) out[name] = 0.0;
        return {};
      }
      auto v = ValidateFiniteNumberArg(r.name, *n, r.lo, r.hi);
      if (!v) return base::Fail(v.error());
      out[name] = *v;
      return {};
    }
    case Rule::Timeout: {
      // Example: {"timeout": 60000} gives 30000; {"timeoutMs": "5", "timeout": 2000} skips the
      // text and gives 2000; neither gives 10000. Only the upper cap is applied, so 0 or a
      // negative number passes as given. The output key is the row's name, "timeoutMs" in both
      // rows.
      double t = firstNumericArg(args, {"timeoutMs", "timeout"}).value_or(kDefaultTimeoutMs);
      out[name] = t > kMaxTimeoutMs ? kMaxTimeoutMs : t;
      return {};
    }
    case Rule::TrueOnly:
      // Only a literal true is copied; false or a non-boolean writes nothing.
      if (const Json* v = argValue(args, r.name); v && v->is_boolean() && v->get<bool>()) out[name] = true;
      return {};
    case Rule::Boolean:
      if (const Json* v = argValue(args, r.name); v && v->is_boolean()) out[name] = v->get<bool>();
      return {};
    case Rule::BooleanOrTrue: {
      const Json* v = argValue(args, r.name);
      // A missing or non-boolean value gives true, so "mobile" is always in the parameters.
      out[name] = v && v->is_boolean() ? v->get<bool>() : true;
      return {};
    }
    case Rule::DialogPolicy: {
      std::string policy = "auto-accept";
      if (const Json* v = argValue(args, r.name); v && v->is_string()) {
        const auto& s = v->get_ref<const std::string&>();
        // Any other text, or a non-text value, silently keeps "auto-accept"; this rule never
        // fails.
        if (s == "auto-accept" || s == "reject" || s == "prompt") policy = s;
      }
      out[name] = std::move(policy);
      return {};
    }
    case Rule::URL: {
      // urlArgText turns any value into text first, so a non-text url is checked as text: 42 is
      // checked as "42", an absent key as "<nil>".
      auto v = ValidateURLArg(urlArgText(argValue(args, r.name)));
      if (!v) return base::Fail(v.error());
      out[name] = std::move(*v);
      return {};
    }
    case Rule::Modifiers: {
      const Json* v = argValue(args, r.name);
      // An absent or non-list value writes nothing and is not an error.
      if (v == nullptr || !v->is_array()) return {};
      std::vector<std::string> keys;
      for (const auto& e : *v)
        if (e.is_string()) keys.push_back(e.get<std::string>());
      // The optional holds a copy, so keys is still whole to be moved into out afterwards.
      auto checked = ValidateModifiersArg(std::optional<std::vector<std::string>>(keys));
      if (!checked) return base::Fail(checked.error());
      out[name] = std::move(keys);
      return {};
    }
    case Rule::PassThrough:
      // A key present with JSON null is copied as null.
      if (const Json* v = argValue(args, r.name)) out[name] = *v;
      return {};
    case Rule::RequiredAny: {
      const Json* v = argValue(args, r.name);
      // Only presence is checked here; the value is copied without any check of its type or size.
      if (v == nullptr)
        return base::Fail(fmt::format("{0} is required. Provide a non-empty array value for {0}.", r.name));
      out[name] = *v;
      return {};
    }
    case Rule::DialogAccept: {
      // Fails only when "action" is a text that fails its length or enum check.
      auto accept = resolveDialogAccept(args);
      if (!accept) return base::Fail(accept.error());
      out[name] = *accept;
      return {};
    }
    case Rule::UploadFiles: {
      // "filePaths" wins whenever the key is present, whatever its value.
      const Json* v = argValue(args, "filePaths");
      std::string_view source = "filePaths";
      if (v == nullptr) {
        v = argValue(args, r.name);
        source = r.name;
      }
      // With neither key present v is null and the result is an empty list, not an error.
      auto files = normalizeFileUploadFiles(v, source);
      if (!files) return base::Fail(files.error());
      out[name] = std::move(*files);
      return {};
    }
    case Rule::RowValueProgram: {
      // The row-value program needs "keyText", a text of at most 256 bytes; its failure is the
      // only way this rule fails.
      auto keyText = requiredStringArg(args, "keyText", 256);
      if (!keyText) return base::Fail(keyText.error());
      // A blank or over-long selector counts as absent, so the program uses its default.
      auto lenient = [&](std::string_view n) {
        auto v = optionalStringArg(args, n, kSelectorLimit);
        return v && *v ? std::move(**v) : std::string();
      };
      std::string row = lenient("rowSelector"), key = lenient("keySelector"),
                  value = lenient("valueSelector");
      // The three selectors go in as empty strings when absent, blank or too long; the generated
      // program is sent as "code" with the session id.
      out["code"] = BuildRowValueInputResolverCode(*keyText, row, key, value);
      out["sessionId"] = sessionID;
      return {};
    }
    case Rule::NoParams:
    // These write nothing: the two local rules return in prepareToolExecution before applyRule is
    // called, and NoParams leaves the parameter object empty.
    case Rule::OptimizerMetrics:
    case Rule::SnapshotDiff: return {};
  }
  // Reached only for a value outside the enum's cases.
  return {};
}

}  // namespace

// An absent key and a non-text value both get the blank-text message, so the agent sees one
// wording for both.
base::Result<std::string> requiredStringArg(const Json& arguments, std::string_view name, std::size_t limit) {
  const Json* v = argValue(arguments, name);
  if (v == nullptr || !v->is_string()) return base::Fail(missingTextError(name));
  return ValidateStringArg(v->get_ref<const std::string&>(), name, static_cast<std::int64_t>(limit));
}

base::Result<std::optional<std::string>> optionalStringArg(const Json& arguments, std::string_view name,
                                                           std::size_t limit) {
  const Json* v = argValue(arguments, name);
  // A non-text value is ignored rather than rejected: {"code": 5} yields none and success.
  if (v == nullptr || !v->is_string()) return std::optional<std::string>();
  auto checked = ValidateStringArg(v->get_ref<const std::string&>(), name, static_cast<std::int64_t>(limit));
  if (!checked) return std::unexpected(checked.error());
  return std::optional<std::string>(std::move(*checked));
}

// Names are tried in order and the first one holding a JSON number wins; a present non-number is
// skipped, not an error. Integers come back as double.
std::optional<double> firstNumericArg(const Json& arguments, std::initializer_list<std::string_view> names) {
  for (auto name : names) {
    if (const Json* v = argValue(arguments, name); v && v->is_number()) return v->get<double>();
  }
  return std::nullopt;
}

// A text "action" (at most 32 bytes, one of dialogActions) decides: every accepted action but
// "reject" means true. Without a text action, a boolean "accept" decides, else true. A non-text
// "action" falls through to "accept".
base::Result<bool> resolveDialogAccept(const Json& arguments) {
  auto action = optionalStringArg(arguments, "action", 32);
  if (!action) return std::unexpected(action.error());
  if (*action) {
    auto checked = ValidateEnumArg(**action, "action", dialogActions);
    if (!checked) return std::unexpected(checked.error());
    return **action != "reject";
  }
  const Json* accept = argValue(arguments, "accept");
  return accept && accept->is_boolean() ? accept->get<bool>() : true;
}

// Null, or a value neither text nor list, gives an empty list. List errors name the element:
// ["a.txt", 5] under "files" fails at "files[1]" with the blank-text message; the first bad
// element ends the scan.
base::Result<std::vector<std::string>> normalizeFileUploadFiles(const Json* value, std::string_view name) {
  std::vector<std::string> paths;
  if (value == nullptr) return paths;
  if (value->is_string()) {
    auto p = ValidateFilePathArg(value->get_ref<const std::string&>(), name);
    if (!p) return std::unexpected(p.error());
    paths.push_back(std::move(*p));
    return paths;
  }
  if (!value->is_array()) return paths;
  for (std::size_t i = 0; i < value->size(); ++i) {
    const std::string element = fmt::format("{}[{}]", name, i);
    const Json& e = (*value)[i];
    if (!e.is_string()) return base::Fail(missingTextError(element));
    auto p = ValidateFilePathArg(e.get_ref<const std::string&>(), element);
    if (!p) return std::unexpected(p.error());
    paths.push_back(std::move(*p));
  }
  return paths;
}

std::string urlArgText(const Json* v) {
  // An absent key and JSON null both become "<nil>".
  if (v == nullptr || v->is_null()) return "<nil>";
  if (v->is_string()) return v->get<std::string>();
  if (v->is_boolean()) return v->get<bool>() ? "true" : "false";
  if (v->is_number()) return base::FormatG(v->get<double>());
  auto text = base::Write(*v, {.escapeHTML = false});
  // A value that cannot be written out becomes an empty text.
  return text ? *text : std::string();
}

// Rows are scanned in table order; a local row returns at once, and in the table each local row is
// its tool's only row, so no parameters are lost. Non-object arguments, JSON null included, are
// read as an empty object.
base::Result<PreparedCall> prepareToolExecution(const PreparationState& state, std::string_view toolName,
                                                const Json& arguments, const std::string& sessionID) {
  // Static, so args can bind to it by reference for every call.
  static const Json kNoArguments = Json::object();
  const Json& args = arguments.is_object() ? arguments : kNoArguments;
  Json params = Json::object();
  bool known = false;
  for (const ArgRule& r : kArgRules) {
    if (r.tool != toolName) continue;
    known = true;
    if (r.rule == Rule::OptimizerMetrics)
      return PreparedCall(LocalResult{optimizerMetricsResult(state.optimizerRegistry, sessionID)});
    if (r.rule == Rule::SnapshotDiff) {
      // Without a baseline store the diff still compares the given snapshots; nothing is kept.
      SnapshotBaselines scratch;
      // The scratch store lives only for this call, so its baselines are dropped on return.
      SnapshotBaselines& store = state.snapshotBaselines ? *state.snapshotBaselines : scratch;
      auto diff = store.runSnapshotDiff(args, sessionID);
      if (!diff) return std::unexpected(diff.error());
      return PreparedCall(LocalResult{base::AsRaw(*diff)});
    }
    // The first failing row's error is the call's error; later rows are not run.
    if (auto st = applyRule(r, args, sessionID, params); !st) return std::unexpected(st.error());
  }
  // Example: "corvane_foo" matches no row and fails as "Unknown tool: corvane_foo".
  if (!known) return base::Fail(fmt::format("Unknown tool: {}", toolName));
  // A tool whose rows write nothing, such as corvane_list_tabs, gets an empty object.
  return PreparedCall(PreparedParams{std::move(params)});
}

// Linear scan of the table; in the table only corvane_get_optimizer_metrics and
// corvane_snapshot_diff have a local row, so only they return true.
bool toolAnswersLocally(std::string_view toolName) {
  for (const ArgRule& r : kArgRules) {
    if (r.tool == toolName && (r.rule == Rule::OptimizerMetrics || r.rule == Rule::SnapshotDiff)) return true;
  }
  return false;
}

// Trims, drops each line whose trimmed start is "at ", rejoins the rest with newlines, trims again
// and cuts by bytes. Example: a 620-byte result keeps its first 497 bytes plus "...", exactly 500.
std::string normalizeToolError(std::string_view text) {
  std::string_view trimmed = base::TrimSpace(text);
  // A blank text comes back empty without splitting.
  if (trimmed.empty()) return std::string(trimmed);
  // Our run time writes no task dumps into error texts, so only stack-frame lines are dropped.
  std::string kept;
  bool first = true;
  for (const auto& line : base::Split(trimmed, "\n")) {
    if (base::TrimSpace(line).starts_with("at ")) continue;
    // The newline goes before every kept line but the first, so dropped frames leave no blank
    // lines behind.
    if (!first) kept += '\n';
    kept += line;
    first = false;
  }
  std::string out(base::TrimSpace(kept));
  if (out.size() <= kMaxToolErrorBytes) return out;
  out.resize(kMaxToolErrorBytes - 3);
  return out + "...";
}

}  // namespace corvane::bridge
