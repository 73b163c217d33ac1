/*
 * Builds the page scripts and the step lists for clicking, double-clicking and writing into a page
 * element picked by a selector. Each script comes from an embedded template: its trailing line
 * breaks are trimmed, then its one selector placeholder is replaced with the selector as a JSON
 * string literal. The plans mix "evaluate" steps that run such a script and file its result under
 * a return key with "cdp" steps that send Input events at given coordinates, in the order they
 * must be run.
 */
#include "dispatch/interaction.hpp"

#include <utility>

namespace corvane::embedded {
extern const std::string_view element_coordinates_js;
extern const std::string_view element_activation_state_js;
extern const std::string_view element_focus_js;
extern const std::string_view element_keyboard_activation_js;
extern const std::string_view element_blur_readback_js;
extern const std::string_view selector_telemetry_js;
}  // namespace corvane::embedded

namespace corvane::dispatch {

namespace {

// Must occur exactly once in a template; FillTemplate turns any other count into a throwing
// script.
constexpr std::string_view kSelectorPlaceholder = "__SELECTOR__";

// The selector goes in JSON-encoded, so its quotes and backslashes stay inside a string literal
// instead of becoming script code.
std::string Expression(std::string_view embedded, std::string_view selector) {
  return FillTemplate(ScriptText(embedded), kSelectorPlaceholder, JsonLiteral(selector));
}

// Only Type, Expression and ReturnKey are set; every other field keeps its default.
InteractionStep Evaluate(std::string expression, std::string returnKey) {
  InteractionStep s;
  s.Type = "evaluate";
  s.Expression = std::move(expression);
  s.ReturnKey = std::move(returnKey);
  return s;
}

InteractionStep Cdp(std::string method, std::map<std::string, base::Json> params) {
  InteractionStep s;
  s.Type = "cdp";
  s.Method = std::move(method);
  s.Params = std::move(params);
  return s;
}

InteractionStep MouseMove(std::int64_t x, std::int64_t y) {
  return Cdp("Input.dispatchMouseEvent", {{"type", "mouseMoved"}, {"x", x}, {"y", y}});
}

// Always the left button; x and y are the same point the preceding move used.
InteractionStep MouseButton(std::string_view type, std::int64_t x, std::int64_t y, int clickCount) {
  return Cdp(
      "Input.dispatchMouseEvent",
      {{"type", std::string(type)}, {"x", x}, {"y", y}, {"button", "left"}, {"clickCount", clickCount}});
}

// A press and its release at the point; clickCount 2 makes the second half of a double click.
void AppendClick(std::vector<InteractionStep>& steps, std::int64_t x, std::int64_t y, int clickCount) {
  steps.push_back(MouseButton("mousePressed", x, y, clickCount));
  steps.push_back(MouseButton("mouseReleased", x, y, clickCount));
}

// One Input.dispatchKeyEvent call's parameters; virtualKey is sent as windowsVirtualKeyCode, and
// modifiers 2 is the Control that the table's comment names.
struct KeyEvent {
  std::string_view type, key, code;
  int virtualKey;
  int modifiers;  // 0: no "modifiers" key at all
};

// Select-all with Control held, then Delete.
constexpr KeyEvent kClearFieldKeys[] = {
    {"keyDown", "a", "KeyA", 65, 2},
    {"keyUp", "a", "KeyA", 65, 2},
    {"keyDown", "Delete", "Delete", 46, 0},
    {"keyUp", "Delete", "Delete", 46, 0},
};

}  // namespace

std::string JsonLiteral(std::string_view text) {
  auto encoded = base::Encode(text);
  // A text always encodes (bad UTF-8 becomes U+FFFD); the fallback keeps the code inert anyway.
  return encoded ? std::move(*encoded) : std::string("\"\"");
}

// Splices literal in place of the one occurrence of placeholder; with zero or several occurrences
// it returns a script that throws when evaluated. Example: script f(__SELECTOR__) with literal
// "#a" gives f("#a").
std::string FillTemplate(std::string_view script, std::string_view placeholder, std::string_view literal) {
  auto at = script.find(placeholder);
  if (at == std::string_view::npos ||
      script.find(placeholder, at + placeholder.size()) != std::string_view::npos) {
    return "(function () { throw new Error(\"page script template is malformed\"); })()";
  }
  std::string out;
  // An upper bound: the placeholder's length is counted although it is dropped.
  out.reserve(script.size() + literal.size());
  out.append(script.substr(0, at));
  out.append(literal);
  out.append(script.substr(at + placeholder.size()));
  return out;
}

// Strips any number of trailing \n and \r only; other whitespace and the rest of the text are
// untouched, and an empty text stays empty.
std::string_view ScriptText(std::string_view embedded) {
  while (!embedded.empty() && (embedded.back() == '\n' || embedded.back() == '\r')) embedded.remove_suffix(1);
  return embedded;
}

std::string CoordinateExpression(std::string_view selector) {
  return Expression(embedded::element_coordinates_js, selector);
}
std::string ActivationStateExpression(std::string_view selector) {
  return Expression(embedded::element_activation_state_js, selector);
}
std::string FocusExpression(std::string_view selector) {
  return Expression(embedded::element_focus_js, selector);
}
std::string KeyboardActivationExpression(std::string_view selector) {
  return Expression(embedded::element_keyboard_activation_js, selector);
}
std::string BlurReadbackExpression(std::string_view selector) {
  return Expression(embedded::element_blur_readback_js, selector);
}
std::string SelectorTelemetryExpression(std::string_view selector) {
  return Expression(embedded::selector_telemetry_js, selector);
}

// Filled by position, so this order has to follow InteractionExpressionSet's member order.
InteractionExpressionSet BuildExpressionSet(std::string_view selector) {
  return {CoordinateExpression(selector),   ActivationStateExpression(selector),
          FocusExpression(selector),        KeyboardActivationExpression(selector),
          BlurReadbackExpression(selector), SelectorTelemetryExpression(selector)};
}

// Five steps: focus script, move, press and release with clickCount 1, then the activation state
// read back as "afterState".
std::vector<InteractionStep> BuildClickPlan(std::string_view selector, std::int64_t x, std::int64_t y) {
  std::vector<InteractionStep> steps;
  steps.push_back(Evaluate(FocusExpression(selector), "focusState"));
  steps.push_back(MouseMove(x, y));
  AppendClick(steps, x, y, 1);
  steps.push_back(Evaluate(ActivationStateExpression(selector), "afterState"));
  return steps;
}

std::vector<InteractionStep> BuildDoubleClickPlan(std::string_view selector, std::int64_t x, std::int64_t y) {
  std::vector<InteractionStep> steps;
  steps.push_back(Evaluate(FocusExpression(selector), "focusState"));
  steps.push_back(MouseMove(x, y));
  AppendClick(steps, x, y, 1);
  // The second pair carries clickCount 2, giving seven steps with the focus and state scripts.
  AppendClick(steps, x, y, 2);
  steps.push_back(Evaluate(ActivationStateExpression(selector), "afterState"));
  return steps;
}

std::vector<InteractionStep> ClearFieldSteps() {
  std::vector<InteractionStep> steps;
  for (const auto& k : kClearFieldKeys) {
    std::map<std::string, base::Json> params{{"type", std::string(k.type)},
                                             {"key", std::string(k.key)},
                                             {"code", std::string(k.code)},
                                             {"windowsVirtualKeyCode", k.virtualKey}};
    // A zero leaves the key out, so only the two "a" events carry Control.
    if (k.modifiers != 0) params["modifiers"] = k.modifiers;
    steps.push_back(Cdp("Input.dispatchKeyEvent", std::move(params)));
  }
  return steps;
}

std::vector<InteractionStep> BuildWriteFieldPlan(std::string_view selector, std::string_view text,
                                                 std::int64_t x, std::int64_t y, bool clearFirst) {
  std::vector<InteractionStep> steps;
  steps.push_back(MouseMove(x, y));
  AppendClick(steps, x, y, 1);
  // The click before it puts the caret in the field, so the select-all and Delete act on that
  // field's content.
  if (clearFirst) {
    for (auto& s : ClearFieldSteps()) steps.push_back(std::move(s));
  }
  // The whole text goes in one insertText call, not key by key; the blur script then reads the
  // field back under "readback".
  steps.push_back(Cdp("Input.insertText", {{"text", std::string(text)}}));
  steps.push_back(Evaluate(BlurReadbackExpression(selector), "readback"));
  return steps;
}

}  // namespace corvane::dispatch
